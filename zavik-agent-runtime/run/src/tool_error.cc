/*
 * Turns a ToolError into one line of text. The kind picks a fixed message from a table, and only
 * the unavailable, invalid-arguments and authorization kinds get the error's detail appended after
 * their colon.
 */
#include "zavik/runtime/tool_error.h"

#include <array>
#include <string_view>

namespace zavik::runtime {
namespace {

// Indexed by ToolErrorKind; the kinds with a detail end in ": ".
constexpr std::array<std::string_view, 6> kToolErrorTexts = {
    "tool is unavailable: ",
    "tool arguments are invalid: ",
    "tool execution was cancelled",
    "tool authorization failed: ",
    "tool requires an exact approval",
    "tool execution timed out",
};

bool carries_detail(ToolErrorKind kind) {
  return kind == ToolErrorKind::Unavailable || kind == ToolErrorKind::InvalidArguments ||
         kind == ToolErrorKind::Authorization;
}

}  // namespace

std::string format_tool_error(const ToolError& error) {
  // The kind's numeric value is the table index, so the ToolErrorKind enumerators must stay in the
  // same order as the six texts.
  std::string text(kToolErrorTexts[static_cast<std::size_t>(error.kind)]);
  if (carries_detail(error.kind)) text += error.detail;
  return text;
}

}  // namespace zavik::runtime
