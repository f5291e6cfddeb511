/*
 * Moves a JSON value into a SessionContextVersions record, or turns such a record back into a JSON
 * value.
 */
#include "zavik/runtime/session_context_versions.h"

#include <utility>

namespace zavik::runtime {

json::ReadResult<SessionContextVersions> context_versions_from_value(json::Value value) {
  return json::from_value<SessionContextVersions>(std::move(value));
}

json::Value context_versions_value(const SessionContextVersions& versions) {
  return json::to_value(versions);
}

}  // namespace zavik::runtime
