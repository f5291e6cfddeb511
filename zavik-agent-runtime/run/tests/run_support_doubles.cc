/*
 * Test doubles for the run loop: a scripted model provider and a scripted tool executor answer
 * calls from FIFO scripts and record what they were sent, and a recording event sink keeps emitted
 * events. A scripted call can block inside the call or, for the provider, before a given stream
 * item. It stays blocked until the step token is cancelled or, for a stream, until the wake token
 * fires. BlockSignal counts the blocking points reached, so a test thread can wait for one before
 * steering.
 */
#include "run_doubles.h"

#include <memory>
#include <utility>

namespace zavik::runtime::testing {

void BlockSignal::reached() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++reached_;
  cv_.notify_all();
}

// Counts add up across all blocks, so a second blocking point is awaited with count 2; false means
// the timeout passed first.
bool BlockSignal::wait(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return reached_ >= count; });
}

// Joins the two tokens into one local token that either cancellation fires, holding both callbacks
// in locals until the wait returns. It waits with no deadline and returns true only if the step
// token was cancelled, so callers can tell a steer from a wake.
bool wait_for_either(const base::CancellationToken& step, const base::CancellationToken* wake) {
  base::CancellationToken either;
  auto on_step = step.on_cancel([&] { either.cancel(); });
  base::CancelCallback on_wake;
  if (wake != nullptr) on_wake = wake->on_cancel([&] { either.cancel(); });
  either.wait_until(base::kNoDeadline);
  return step.is_cancelled();
}

namespace {

class ScriptedStream final : public ProviderEventStream {
 public:
  ScriptedStream(ScriptedCall call, base::CancellationToken step, BlockSignal& blocked)
      : call_(std::move(call)), step_(std::move(step)), blocked_(blocked) {}

  std::expected<StreamItem, StreamStop> next(const base::CancellationToken& wake) override {
    if (ended_) return std::unexpected(StreamStop::End);
    // With items {"Hel"} and block index 1, the first call returns "Hel" and the second blocks
    // here.
    if (call_.block == ScriptedCall::Block::BeforeItem && next_ == call_.block_before_item) {
      // Signals only once, so a caller that is woken and calls again does not raise the count
      // twice.
      if (!signalled_) {
        signalled_ = true;
        blocked_.reached();
      }
      // A wake leaves next_ and ended_ unchanged, so the next call blocks again at the same place.
      if (!wait_for_either(step_, &wake)) return std::unexpected(StreamStop::Woken);
      ended_ = true;
      return StreamItem(ProviderError::cancelled());
    }
    if (next_ >= call_.items.size()) {
      ended_ = true;
      return std::unexpected(StreamStop::End);
    }
    return call_.items[next_++];
  }

 private:
  ScriptedCall call_;
  base::CancellationToken step_;
  // Refers to the provider's signal, so a stream must not outlive its provider.
  BlockSignal& blocked_;
  std::size_t next_ = 0;
  bool signalled_ = false;
  bool ended_ = false;
};

}  // namespace

ScriptedModelProvider::ScriptedModelProvider(ModelProfile profile) : profile_(std::move(profile)) {}

void ScriptedModelProvider::script(ScriptedCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(call));
}

bool ScriptedModelProvider::wait_blocked(std::size_t count, std::chrono::milliseconds timeout) {
  return blocked_.wait(count, timeout);
}

std::size_t ScriptedModelProvider::calls_made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

std::vector<std::vector<RuntimeMessage>> ScriptedModelProvider::seen_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<ModelCallRequest> ScriptedModelProvider::seen_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

ThinkingMode ScriptedModelProvider::effective_thinking_mode(ThinkingMode requested) const {
  return runtime::effective_thinking_mode(profile_, requested);
}

std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> ScriptedModelProvider::stream_completion(
    std::span<const RuntimeMessage> messages, const ModelCallRequest& request,
    const base::CancellationToken& step) const {
  std::optional<ScriptedCall> call;
  {
    // The request is recorded even when no script is left. The lock is released before any
    // blocking, so tests can script or inspect while a call waits.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(messages.begin(), messages.end());
    requests_.push_back(request);
    if (!script_.empty()) {
      call = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (!call) return std::unexpected(ProviderError::no_captured_response());
  if (call->block == ScriptedCall::Block::InCall) {
    blocked_.reached();
    // With no wake token, this returns only once the step is cancelled, so the cancelled error
    // always follows a real cancellation.
    wait_for_either(step, nullptr);
    return std::unexpected(ProviderError::cancelled());
  }
  if (call->call_error) return std::unexpected(*call->call_error);
  return std::make_unique<ScriptedStream>(std::move(*call), step, blocked_);
}

void ScriptedToolExecutor::set_classes(std::string tool_name, ToolClasses classes) {
  std::lock_guard<std::mutex> lock(mutex_);
  classes_[std::move(tool_name)] = classes;
}

void ScriptedToolExecutor::script(ScriptedToolCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(call));
}

bool ScriptedToolExecutor::wait_blocked(std::size_t count, std::chrono::milliseconds timeout) {
  return blocked_.wait(count, timeout);
}

std::vector<ToolCall> ScriptedToolExecutor::seen_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<ToolCallContext> ScriptedToolExecutor::seen_contexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contexts_;
}

std::optional<ToolClasses> ScriptedToolExecutor::tool_classes(std::string_view tool_name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = classes_.find(tool_name);
  if (it == classes_.end()) return std::nullopt;
  return it->second;
}

std::expected<ToolOutput, ToolError> ScriptedToolExecutor::execute(const ToolCall& call,
                                                                   const ToolCallContext& context,
                                                                   const base::CancellationToken& step) const {
  std::optional<ScriptedToolCall> scripted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    contexts_.push_back(context);
    if (!script_.empty()) {
      scripted = std::move(script_.front());
      script_.pop_front();
    }
  }
  // Without a scripted answer, the tool counts as unavailable under its name.
  if (!scripted) return std::unexpected(ToolError::unavailable(call.tool_name));
  if (scripted->block) {
    blocked_.reached();
    wait_for_either(step, nullptr);
    return std::unexpected(ToolError::cancelled());
  }
  return std::move(scripted->result);
}

void RecordingEventSink::emit(RuntimeEvent event) {
  std::function<void(const RuntimeEvent&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hook is copied under the lock and called outside it, so it may call events() or
    // set_hook() without deadlocking. It runs before the event is recorded.
    hook = hook_;
  }
  if (hook) hook(event);
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<RuntimeEvent> RecordingEventSink::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void RecordingEventSink::set_hook(std::function<void(const RuntimeEvent&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace zavik::runtime::testing
