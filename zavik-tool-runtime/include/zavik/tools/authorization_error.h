// AuthorizationError: why a grant or an approval did not authorise a tool call. Each variant
// renders as one fixed sentence; the registry wraps it as the ToolError "tool authorization
// failed: " + that sentence.
//
// A plain enum and a pure function: any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zavik::tools {

enum class AuthorizationError : std::uint8_t {
  BoundaryRejected,
  GrantInvalid,
  GrantDenied,
  ApprovalInvalid,
  ChildGrantWidens,
};

std::string_view authorization_error_text(AuthorizationError error);

}  // namespace zavik::tools
