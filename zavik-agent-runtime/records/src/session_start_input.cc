/*
 * Reads a SessionStartInput from a parsed JSON value or from raw text, and writes one to text. The
 * two readers give different error texts, and only the text path adds positions.
 */
#include "zavik/runtime/session_start_input.h"

#include <utility>

namespace zavik::runtime {

json::ReadResult<SessionStartInput> read_session_start_input(json::Value params) {
  return json::from_value<SessionStartInput>(std::move(params));
}

std::string write_session_start_input(const SessionStartInput& input) {
  return json::to_text(input);
}

json::ReadResult<SessionStartInput> parse_session_start_input(std::string_view text) {
  return json::from_text<SessionStartInput>(text);
}

}  // namespace zavik::runtime
