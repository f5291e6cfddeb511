/*
 * Maps each authorization failure to the fixed sentence reported to callers, by looking it up in a
 * table whose entries follow the enumerators' order.
 */
#include "zavik/tools/authorization_error.h"

#include <array>

namespace zavik::tools {

std::string_view authorization_error_text(AuthorizationError error) {
  // Indexed by AuthorizationError.
  static constexpr std::array<std::string_view, 5> kTexts = {
      "immutable worker boundary rejected the tool request",
      "permission grant is invalid or expired",
      "permission grant denies the tool",
      "approval token is invalid, expired, or does not bind this call",
      "child permission grant would widen its parent",
  };
  return kTexts[static_cast<std::size_t>(error)];
}

}  // namespace zavik::tools
