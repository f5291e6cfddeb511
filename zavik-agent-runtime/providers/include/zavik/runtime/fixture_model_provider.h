// FixtureModelProvider: the model the worker runs without a model configuration. It calls no
// network and needs no credential: from the last compiled message it derives a fixed answer, so
// a session run (tool call included) can be driven end to end without a model endpoint.
//
//   last message with role tool      -> TextDelta "tool result: " + its content, StreamDone 3/3
//   content holding "use tool"       -> the fixed "fixture_read" tool call, StreamDone 3/1
//   anything else                    -> TextDelta "captured: " + its content, StreamDone 3/3
//
// Also here: the descriptor of the fixture tool "fixture_read", the placeholder tool list the
// HTTP providers start from, and its input schema.
//
// Thread-safety: stateless; one instance serves every run at once. The shared profile is built
// once, on first use, also when several threads ask at the same moment. A stream never blocks
// and never reads its `wake` token; the step token is looked at only when the call starts.
#pragma once

#include <expected>
#include <memory>
#include <span>

#include "json/value.h"
#include "zavik/runtime/model_provider.h"
#include "zavik/runtime/tool_call.h"
#include "zavik/runtime/tool_descriptor.h"

namespace zavik::runtime {

class FixtureModelProvider final : public ModelProvider {
 public:
  const ModelProfile& profile() const override;
  ThinkingMode effective_thinking_mode(ThinkingMode requested) const override;
  std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> stream_completion(
      std::span<const RuntimeMessage> messages, const ModelCallRequest& request,
      const base::CancellationToken& step) const override;
};

// The tool call the fixture model makes: {"toolCallId": "toolcall_fixture_01", "toolName":
// "fixture_read", "arguments": {"text": "fixture evidence"}}.
ToolCall fixture_tool_call();

// The descriptor of "fixture_read": version "1.0.0", input schema fixture_tool_input_schema(),
// output schema {"type":"object"}, read_only, intrinsic, retry_same_key, cooperative, routine,
// 30000 ms, no concurrency group, credential scope or compensation.
ToolDescriptor fixture_tool_descriptor();

// {"additionalProperties":false,"properties":{"fail":{"type":"boolean"},"text":{"maxLength":4096,
// "type":"string"}},"required":["text"],"type":"object"}
json::Value fixture_tool_input_schema();

}  // namespace zavik::runtime
