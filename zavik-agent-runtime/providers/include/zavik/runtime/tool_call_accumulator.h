// ToolCallAccumulator: a tool call a model streams in pieces (id, name and argument text, each
// appended as it arrives), and the step that turns a finished one into a ToolCall: the name must
// be one of the offered tool ids, byte for byte (an empty list refuses every name), and the
// argument text, "{}" when empty, must be one JSON document of any kind.
//
// Plain values and a pure function: any thread.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "zavik/runtime/provider_error.h"
#include "zavik/runtime/tool_call.h"

namespace zavik::runtime {

struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};

// The finished call, or MalformedResponse "model requested a tool that was not offered", or
// MalformedResponse with the JSON reader's rendered error for arguments that are not JSON.
std::expected<ToolCall, ProviderError> finish_tool_call(ToolCallAccumulator call,
                                                        std::span<const std::string> offered_tool_ids);

}  // namespace zavik::runtime
