/*
 * Reads a SessionRecoveryInput from a text reader, through either the optional codec or the plain
 * one. Converts the record, or a SessionRecoveryMode on its own, to a JSON value with the shared
 * codec.
 */
#include "zavik/runtime/session_recovery_input.h"

namespace zavik::runtime {

json::ReadResult<std::optional<SessionRecoveryInput>> deserialize_session_recovery_input(
    json::Reader& reader) {
  return json::Codec<std::optional<SessionRecoveryInput>>::read_text(reader);
}

json::ReadResult<SessionRecoveryInput> decode_session_recovery_input(json::Reader& reader) {
  return json::Codec<SessionRecoveryInput>::read_text(reader);
}

json::Value session_recovery_input_value(const SessionRecoveryInput& recovery) {
  return json::to_value(recovery);
}

json::Value recovery_mode_value(SessionRecoveryMode mode) { return json::to_value(mode); }

}  // namespace zavik::runtime
