// Test doubles for the run loop's seams: a scripted model provider, a scripted tool executor
// and a recording event sink. Each is thread-safe, so a test can drive a run on one thread and
// steer, cancel or inspect from another.
//
// ScriptedModelProvider: one ScriptedCall per stream_completion, in order (none left: the call
// fails with "captured provider has no remaining response"). A call may block inside
// stream_completion or before a chosen stream item; it then tells the test (wait_blocked) and
// waits for its step token, ending with the cancelled kind, from the call or as the stream's
// last item. A stream blocked that way also returns Woken as soon as the `wake` token given to
// next() fires.
//
// ScriptedToolExecutor: classes per tool name; one ScriptedToolCall per execute, in order (none
// left: "tool is unavailable: <name>"). A blocking call tells the test and waits for its step
// token, then ends with "tool execution was cancelled".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavik/runtime/event_sink.h"
#include "zavik/runtime/model_provider.h"
#include "zavik/runtime/tool_executor.h"

namespace zavik::runtime::testing {

// Counts block points reached and lets a test wait for them.
class BlockSignal {
 public:
  void reached();
  // True once `count` block points have been reached; false after `timeout`.
  bool wait(std::size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t reached_ = 0;
};

// Blocks until `step` or (when given) `wake` is cancelled; true when `step` was.
bool wait_for_either(const base::CancellationToken& step, const base::CancellationToken* wake);

struct ScriptedCall {
  enum class Block { Nowhere, InCall, BeforeItem };

  std::vector<StreamItem> items;
  std::optional<ProviderError> call_error;  // stream_completion fails with it
  Block block = Block::Nowhere;
  std::size_t block_before_item = 0;  // with Block::BeforeItem: items handed out before blocking

  static ScriptedCall answer(std::vector<StreamItem> items) {
    ScriptedCall call;
    call.items = std::move(items);
    return call;
  }
  static ScriptedCall failing(ProviderError error) {
    ScriptedCall call;
    call.call_error = std::move(error);
    return call;
  }
  static ScriptedCall blocking_call() {
    ScriptedCall call;
    call.block = Block::InCall;
    return call;
  }
  static ScriptedCall blocking_stream(std::vector<StreamItem> items, std::size_t before_item) {
    ScriptedCall call;
    call.items = std::move(items);
    call.block = Block::BeforeItem;
    call.block_before_item = before_item;
    return call;
  }
};

class ScriptedModelProvider final : public ModelProvider {
 public:
  explicit ScriptedModelProvider(ModelProfile profile);

  void script(ScriptedCall call);
  bool wait_blocked(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t calls_made() const;
  std::vector<std::vector<RuntimeMessage>> seen_messages() const;
  std::vector<ModelCallRequest> seen_requests() const;

  const ModelProfile& profile() const override { return profile_; }
  ThinkingMode effective_thinking_mode(ThinkingMode requested) const override;
  std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> stream_completion(
      std::span<const RuntimeMessage> messages, const ModelCallRequest& request,
      const base::CancellationToken& step) const override;

 private:
  const ModelProfile profile_;
  mutable std::mutex mutex_;
  mutable std::deque<ScriptedCall> script_;
  mutable std::vector<std::vector<RuntimeMessage>> messages_;
  mutable std::vector<ModelCallRequest> requests_;
  mutable BlockSignal blocked_;
};

struct ScriptedToolCall {
  std::expected<ToolOutput, ToolError> result;
  bool block = false;  // wait for the step token, then end with the cancelled kind

  static ScriptedToolCall output(std::string content, bool is_error = false) {
    ToolOutput out;
    out.content = std::move(content);
    out.is_error = is_error;
    return ScriptedToolCall{std::move(out)};
  }
  static ScriptedToolCall error(ToolError e) { return ScriptedToolCall{std::unexpected(std::move(e))}; }
  static ScriptedToolCall blocking() { return ScriptedToolCall{ToolOutput{}, true}; }
};

class ScriptedToolExecutor final : public ToolExecutor {
 public:
  void set_classes(std::string tool_name, ToolClasses classes);
  void script(ScriptedToolCall call);
  bool wait_blocked(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<ToolCall> seen_calls() const;
  std::vector<ToolCallContext> seen_contexts() const;

  std::optional<ToolClasses> tool_classes(std::string_view tool_name) const override;
  std::expected<ToolOutput, ToolError> execute(const ToolCall& call, const ToolCallContext& context,
                                               const base::CancellationToken& step) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ToolClasses, std::less<>> classes_;
  mutable std::deque<ScriptedToolCall> script_;
  mutable std::vector<ToolCall> calls_;
  mutable std::vector<ToolCallContext> contexts_;
  mutable BlockSignal blocked_;
};

// Keeps every emitted event, in emit order. An optional hook runs inside emit first (on the
// emitting thread), e.g. to check that the event is already committed.
class RecordingEventSink final : public EventSink {
 public:
  void emit(RuntimeEvent event) override;
  std::vector<RuntimeEvent> events() const;
  void set_hook(std::function<void(const RuntimeEvent&)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<RuntimeEvent> events_;
  std::function<void(const RuntimeEvent&)> hook_;
};

}  // namespace zavik::runtime::testing
