// Wall-clock time as the system stores and sends it: unsigned milliseconds since the Unix
// epoch. Stateless; any thread may call it.
#pragma once

#include <cstdint>

namespace base {

// Milliseconds since the Unix epoch; 0 if the clock reads before the epoch.
std::uint64_t now_epoch_ms();

}  // namespace base
