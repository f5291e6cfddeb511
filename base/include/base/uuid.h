// UUID version 7 (RFC 9562): 48-bit Unix millisecond timestamp, version and variant bits, the
// rest random from the operating system's generator. Ids made within one process are strictly
// increasing in their text form, also within one millisecond. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Canonical lowercase text form, 8-4-4-4-12 hexadecimal digits.
std::string uuid_v7();
// Same, with the timestamp taken from the argument (tests).
std::string uuid_v7_at(std::uint64_t epoch_ms);

}  // namespace base
