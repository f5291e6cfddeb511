// The request-id window: remembers the request ids of the last 900000 ms, at most 4096 of
// them, so that a request the host sends twice is carried out once. No timer: expiry happens
// during checks, looking only at the oldest entries.
//
// Each id is kept once, as its SHA-256 digest: an id may be as long as a whole request line,
// and the window must stay bounded in bytes (4096 digests), not just in count. Ids are still
// told apart exactly as their texts are, barring a SHA-256 collision.
//
// Thread-safety: none of its own; the worker state keeps it behind one mutex.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/crypto.h"

namespace zavik::worker {

struct RequestIdGuard {
  static constexpr std::uint64_t kMaxIds = 4096;
  static constexpr std::uint64_t kWindowMs = 900000;

  // A digest is uniformly distributed already: its first bytes serve as the hash.
  struct DigestHash {
    std::size_t operator()(const base::Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  std::deque<std::pair<std::uint64_t, base::Digest>> order;        // (recorded-at, id digest), oldest first
  std::unordered_map<base::Digest, std::uint64_t, DigestHash> seen;  // id digest -> recorded-at
  std::uint64_t max_ids = kMaxIds;
  std::uint64_t window_ms = kWindowMs;
};

// True when the id is fresh (it is now recorded); false when it was seen within the window.
bool check_duplicate_request(RequestIdGuard& guard, std::string_view request_id,
                             std::uint64_t now_ms);

}  // namespace zavik::worker
