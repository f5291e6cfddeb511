/*
 * Turns a session recovery input, or a recovery mode on its own, into JSON values through
 * json::to_value.
 */
#include "zavik/runtime/session_recovery_input.h"

namespace zavik::runtime {

json::Value session_recovery_input_value(const SessionRecoveryInput& recovery) {
  return json::to_value(recovery);
}

json::Value recovery_mode_value(SessionRecoveryMode mode) { return json::to_value(mode); }

}  // namespace zavik::runtime
