/*
 * Converts a ContextCompaction record to a JSON value with the shared codec.
 */
#include "zavik/runtime/context_compaction.h"

namespace zavik::runtime {

json::Value context_compaction_value(const ContextCompaction& accounting) {
  return json::to_value(accounting);
}

}  // namespace zavik::runtime
