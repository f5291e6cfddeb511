/*
 * Converts a RecoveryView record to a JSON value with the shared codec.
 */
#include "zavik/runtime/recovery_view.h"

namespace zavik::runtime {

json::Value recovery_view_value(const RecoveryView& view) { return json::to_value(view); }

}  // namespace zavik::runtime
