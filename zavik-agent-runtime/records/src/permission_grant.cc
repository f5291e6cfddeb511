/*
 * Reads a PermissionGrant or a GrantSource from a JSON value taken by move, returning the record
 * or the codec's first error.
 */
#include "zavik/runtime/permission_grant.h"

#include <utility>

namespace zavik::runtime {

json::ReadResult<PermissionGrant> read_permission_grant(json::Value value) {
  return json::from_value<PermissionGrant>(std::move(value));
}

json::ReadResult<GrantSource> read_grant_source(json::Value value) {
  return json::from_value<GrantSource>(std::move(value));
}

}  // namespace zavik::runtime
