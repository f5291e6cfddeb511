/*
 * Turns accumulated tool-call text into a ToolCall. The name must be non-empty and among the
 * offered ids, and the arguments text is parsed as JSON, with empty text giving an empty object. A
 * failed check or a failed parse yields a malformed-response error.
 */
#include "zavik/runtime/tool_call_accumulator.h"

#include <algorithm>
#include <utility>

#include "json/parse.h"

namespace zavik::runtime {
namespace {

constexpr std::string_view kToolNotOffered = "model requested a tool that was not offered";

}  // namespace

std::expected<ToolCall, ProviderError> finish_tool_call(ToolCallAccumulator call,
                                                        std::span<const std::string> offered_tool_ids) {
  if (call.name.empty() || std::ranges::find(offered_tool_ids, call.name) == offered_tool_ids.end()) {
    return std::unexpected(ProviderError::malformed_response(std::string(kToolNotOffered)));
  }
  json::Value arguments{json::Object{}};
  if (!call.arguments.empty()) {
    auto parsed = json::parse(call.arguments);
    if (!parsed) return std::unexpected(ProviderError::malformed_response(parsed.error().render()));
    arguments = std::move(*parsed);
  }
  return ToolCall{std::move(call.id), std::move(call.name), std::move(arguments)};
}


}  // namespace zavik::runtime
