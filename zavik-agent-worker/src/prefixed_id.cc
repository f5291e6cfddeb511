/*
 * Joins a prefix to a fresh UUIDv7 with its hyphens dropped, reserving room for 32 digits.
 */
#include "prefixed_id.h"

#include "base/uuid.h"

namespace zavik::worker {

std::string prefixed_uuid(std::string_view prefix) {
  const std::string uuid = base::uuid_v7();
  std::string id;
  id.reserve(prefix.size() + 32);
  id.append(prefix);
  for (char c : uuid) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

}  // namespace zavik::worker
