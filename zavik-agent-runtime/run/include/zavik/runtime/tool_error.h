// ToolError: why a tool call produced no ToolOutput. Six kinds, each rendering as one fixed
// sentence; three end with a detail text. It lives beside the ToolExecutor interface that
// returns it; the tool runtime builds it.
//
// The run loop tells one kind apart, `Cancelled`; every other error becomes the call's tool
// result with the error flag set and format_tool_error's text as content.
//
// A plain value: copy it and use it from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zavik::runtime {

enum class ToolErrorKind : std::uint8_t {
  Unavailable,            // "tool is unavailable: " + detail
  InvalidArguments,       // "tool arguments are invalid: " + detail
  Cancelled,              // "tool execution was cancelled"
  Authorization,          // "tool authorization failed: " + detail
  ExactApprovalRequired,  // "tool requires an exact approval"
  TimedOut,               // "tool execution timed out"
};

struct ToolError {
  ToolErrorKind kind = ToolErrorKind::Unavailable;
  std::string detail;  // Unavailable, InvalidArguments and Authorization only

  static ToolError unavailable(std::string detail) { return {ToolErrorKind::Unavailable, std::move(detail)}; }
  static ToolError invalid_arguments(std::string detail) {
    return {ToolErrorKind::InvalidArguments, std::move(detail)};
  }
  static ToolError cancelled() { return {ToolErrorKind::Cancelled, {}}; }
  static ToolError authorization(std::string detail) { return {ToolErrorKind::Authorization, std::move(detail)}; }
  static ToolError exact_approval_required() { return {ToolErrorKind::ExactApprovalRequired, {}}; }
  static ToolError timed_out() { return {ToolErrorKind::TimedOut, {}}; }

  bool is_cancelled() const { return kind == ToolErrorKind::Cancelled; }
  bool operator==(const ToolError&) const = default;
};

// The display text: the kind's sentence, followed by the detail for the kinds that carry one.
std::string format_tool_error(const ToolError& error);

}  // namespace zavik::runtime
