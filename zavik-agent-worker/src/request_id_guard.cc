#include "zavik/worker/request_id_guard.h"

namespace zavik::worker {
namespace {

void drop_oldest(RequestIdGuard& g) {
  auto& [t, id] = g.order.front();
  // An id recorded again later keeps its newer entry.
  if (auto it = g.seen.find(id); it != g.seen.end() && it->second == t) g.seen.erase(it);
  g.order.pop_front();
}

}  // namespace

bool check_duplicate_request(RequestIdGuard& g, std::string_view request_id,
                             std::uint64_t now_ms) {
  // Elapsed time saturates at 0, so a clock stepping back never makes an entry look older.
  while (!g.order.empty()) {
    std::uint64_t t = g.order.front().first;
    std::uint64_t elapsed = now_ms > t ? now_ms - t : 0;
    if (elapsed <= g.window_ms) break;
    drop_oldest(g);
  }
  const base::Digest id = base::sha256(request_id);
  if (g.seen.contains(id)) return false;
  g.seen.emplace(id, now_ms);
  g.order.emplace_back(now_ms, id);
  while (g.seen.size() > g.max_ids) drop_oldest(g);
  return true;
}

}  // namespace zavik::worker
