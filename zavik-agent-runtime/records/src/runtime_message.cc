/*
 * Parses JSON text into a list of runtime messages and writes such a list back to JSON text.
 */
#include "zavik/runtime/runtime_message.h"

namespace zavik::runtime {

json::ReadResult<std::vector<RuntimeMessage>> parse_message_list(std::string_view text) {
  return json::from_text<std::vector<RuntimeMessage>>(text);
}

std::string write_message_list(const std::vector<RuntimeMessage>& messages) {
  return json::to_text(messages);
}

}  // namespace zavik::runtime
