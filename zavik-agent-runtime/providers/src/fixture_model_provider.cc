/*
 * Supplies a provider that answers without any network, choosing canned events from the last
 * message. A tool result is echoed back, a message containing the marker yields a call to the
 * fixture_read tool, and anything else is echoed as captured text. Each answer becomes a
 * FixtureEventStream that hands out its events in order and then reports End.
 * fixture_tool_descriptor and fixture_tool_call describe that tool and a call whose arguments fit
 * its input schema.
 */
#include "zavik/runtime/fixture_model_provider.h"

#include <deque>
#include <utility>

namespace zavik::runtime {
namespace {

// Matched as a case-sensitive substring anywhere in the content: "please use tool now" matches,
// "Use tool" does not.
constexpr std::string_view kUseToolMarker = "use tool";

// The events of one answer, handed out in order; nothing here ever waits.
class FixtureEventStream final : public ProviderEventStream {
 public:
  explicit FixtureEventStream(std::deque<ProviderStreamEvent> events) : events_(std::move(events)) {}

  // The wake token is ignored because every event is ready; once the queue is empty, each later
  // call answers End.
  std::expected<StreamItem, StreamStop> next(const base::CancellationToken& /*wake*/) override {
    if (events_.empty()) return std::unexpected(StreamStop::End);
    StreamItem item(std::move(events_.front()));
    events_.pop_front();
    return item;
  }

 private:
  std::deque<ProviderStreamEvent> events_;
};

}  // namespace

const ModelProfile& FixtureModelProvider::profile() const {
  // A function-local static is initialised exactly once, even when threads race to it.
  static const ModelProfile shared = captured_model_profile();
  return shared;
}

ThinkingMode FixtureModelProvider::effective_thinking_mode(ThinkingMode requested) const {
  return runtime::effective_thinking_mode(profile(), requested);
}

std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> FixtureModelProvider::stream_completion(
    std::span<const RuntimeMessage> messages, const ModelCallRequest& /*request*/,
    const base::CancellationToken& step) const {
  // Cancellation is checked only here, before any event is built; the returned stream does not
  // look at it.
  if (step.is_cancelled()) return std::unexpected(ProviderError::cancelled());
  if (messages.empty()) return std::unexpected(ProviderError::malformed_response("messages are empty"));
  const RuntimeMessage& last = messages.back();
  std::deque<ProviderStreamEvent> events;
  // The tool role is tested first, so a tool result containing the marker is still echoed rather
  // than answered with another call.
  if (last.role == MessageRole::Tool) {
    events.emplace_back(TextDelta{"tool result: " + last.content});
    events.emplace_back(StreamDone{3, 3, 0});
  } else if (last.content.find(kUseToolMarker) != std::string::npos) {
    events.emplace_back(ToolCallEvent{fixture_tool_call()});
    // The counts are fixed: 3 input tokens, with 1 output token for the tool call against 3 for
    // text.
    events.emplace_back(StreamDone{3, 1, 0});
  } else {
    events.emplace_back(TextDelta{"captured: " + last.content});
    events.emplace_back(StreamDone{3, 3, 0});
  }
  return std::make_unique<FixtureEventStream>(std::move(events));
}

ToolCall fixture_tool_call() {
  json::Object arguments;
  arguments.insert("text", json::Value("fixture evidence"));
  // These arguments satisfy fixture_tool_input_schema: text is the only required field, and fail
  // is left out.
  return ToolCall{"toolcall_fixture_01", "fixture_read", json::Value(std::move(arguments))};
}

json::Value fixture_tool_input_schema() {
  json::Object fail;
  fail.insert("type", json::Value("boolean"));
  json::Object text;
  text.insert("maxLength", json::Value::from_u64(4096));
  text.insert("type", json::Value("string"));
  json::Object properties;
  properties.insert("fail", json::Value(std::move(fail)));
  properties.insert("text", json::Value(std::move(text)));
  json::Object schema;
  // With additionalProperties false, only text and fail are admitted; text is required and capped
  // at 4096 characters.
  schema.insert("additionalProperties", json::Value(false));
  schema.insert("properties", json::Value(std::move(properties)));
  schema.insert("required", json::Value(json::Array{json::Value("text")}));
  schema.insert("type", json::Value("object"));
  return json::Value(std::move(schema));
}

ToolDescriptor fixture_tool_descriptor() {
  ToolDescriptor descriptor;
  descriptor.tool_id = "fixture_read";
  descriptor.version = "1.0.0";
  descriptor.input_schema = fixture_tool_input_schema();
  json::Object output;
  output.insert("type", json::Value("object"));
  descriptor.output_schema = json::Value(std::move(output));
  descriptor.side_effect = ToolSideEffect::ReadOnly;
  descriptor.idempotency = ToolIdempotency::Intrinsic;
  descriptor.recovery = ToolRecovery::RetrySameKey;
  descriptor.cancellation = ToolCancellation::Cooperative;
  descriptor.approval_class = ToolApprovalClass::Routine;
  descriptor.timeout_ms = 30000;
  return descriptor;
}

}  // namespace zavik::runtime
