#include "base/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/clock.h"

namespace base {
namespace {

std::mutex g_mutex;
std::uint64_t g_last_ms = 0;
std::uint64_t g_counter = 0;  // 12-bit rand_a used as a monotonic counter within a millisecond

}  // namespace

std::string uuid_v7_at(std::uint64_t epoch_ms) {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  std::uint64_t ms;
  std::uint64_t counter;
  {
    // Monotonic: a clock that steps back or a burst within one millisecond keeps the last
    // timestamp and advances the counter, carrying into the timestamp when it overflows.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (epoch_ms > g_last_ms) {
      g_last_ms = epoch_ms;
      g_counter = ((static_cast<std::uint64_t>(b[6]) << 8) | b[7]) & 0x3ff;  // leave headroom
    } else if (++g_counter > 0xfff) {
      ++g_last_ms;
      g_counter = 0;
    }
    ms = g_last_ms;
    counter = g_counter;
  }
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | ((counter >> 8) & 0x0f));
  b[7] = static_cast<unsigned char>(counter & 0xff);
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string uuid_v7() { return uuid_v7_at(now_epoch_ms()); }

}  // namespace base
