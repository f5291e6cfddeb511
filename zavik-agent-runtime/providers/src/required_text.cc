/*
 * Returns the string at a JSON pointer, or a malformed-response error "missing <pointer>" when the
 * pointer finds nothing or finds a non-string.
 */
#include "zavik/runtime/required_text.h"

#include "json/pointer.h"

namespace zavik::runtime {

std::expected<std::string, ProviderError> required_text_at(const json::Value& value, std::string_view pointer) {
  const json::Value* found = json::find_pointer(value, pointer);
  if (found == nullptr || !found->is_string()) {
    return std::unexpected(ProviderError::malformed_response("missing " + std::string(pointer)));
  }
  return found->as_string();
}

}  // namespace zavik::runtime
