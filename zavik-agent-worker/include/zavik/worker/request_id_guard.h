// The request-id window: remembers the request ids of the last 900000 ms, at most 4096 of
// them, so that a request the host sends twice is carried out once. No timer: expiry happens
// during checks, looking only at the oldest entries.
//
// Thread-safety: none of its own; the worker state keeps it behind one mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zavik::worker {

struct RequestIdGuard {
  static constexpr std::uint64_t kMaxIds = 4096;
  static constexpr std::uint64_t kWindowMs = 900000;

  std::deque<std::pair<std::uint64_t, std::string>> order;  // (recorded-at, id), oldest first
  std::unordered_map<std::string, std::uint64_t> seen;      // id -> recorded-at
  std::uint64_t max_ids = kMaxIds;
  std::uint64_t window_ms = kWindowMs;
};

// True when the id is fresh (it is now recorded); false when it was seen within the window.
bool check_duplicate_request(RequestIdGuard& guard, std::string_view request_id,
                             std::uint64_t now_ms);

}  // namespace zavik::worker
