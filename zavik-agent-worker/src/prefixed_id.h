// Identifiers the worker makes: a kind prefix ("grant_", "approval_", "nonce_", "leaf_",
// "credential_") followed by a fresh UUIDv7 as 32 lowercase hexadecimal digits, no hyphens.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zavik::worker {

std::string prefixed_uuid(std::string_view prefix);

}  // namespace zavik::worker
