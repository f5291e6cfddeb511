/*
 * Keeps the registry of a project's active sessions in a locked map of entries with parent links
 * and per-parent child counts. The map is capped by max_active_sessions overall and by
 * max_children per parent. Registration runs all its checks before changing anything.
 * Unregistering removes the entry and lowers its parent's count.
 */
#include "zavik/runtime/session_tree.h"

#include <utility>

namespace zavik::runtime {

RegisterOutcome register_session(SessionTree& tree, std::string_view project_id, std::string_view session_id,
                                 std::optional<std::string_view> parent_session_id) {
  // The project is compared before the lock is taken, so a mismatch never touches the map.
  if (project_id != tree.project_id) return RegisterOutcome::ProjectMismatch;
  auto sessions = tree.sessions.lock();
  if (!sessions) return RegisterOutcome::LockPoisoned;
  auto& map = **sessions;
  // Capacity is checked before duplicates, so a full map reports CapacityExhausted even for an id
  // that is already registered.
  if (map.size() >= tree.max_active_sessions) return RegisterOutcome::CapacityExhausted;
  if (map.contains(session_id)) return RegisterOutcome::AlreadyRegistered;
  SessionTreeEntry entry;
  if (parent_session_id) {
    auto parent = map.find(*parent_session_id);
    if (parent == map.end()) return RegisterOutcome::ParentNotActive;
    if (parent->second.child_count >= tree.max_children) return RegisterOutcome::CapacityExhausted;
    entry.parent_session_id = std::string(*parent_session_id);
    // Both changes happen after the last check, so a refusal leaves the tree as it was.
    ++parent->second.child_count;
  }
  map.emplace(std::string(session_id), std::move(entry));
  return RegisterOutcome::Registered;
}

void unregister_session(SessionTree& tree, std::string_view session_id) {
  auto sessions = tree.sessions.lock();
  if (!sessions) return;
  auto& map = **sessions;
  auto it = map.find(session_id);
  if (it == map.end()) return;
  std::optional<std::string> parent = std::move(it->second.parent_session_id);
  map.erase(it);
  if (!parent) return;
  // The parent may already be gone; the count is never lowered below zero. Children of a removed
  // session keep their parent link.
  if (auto p = map.find(*parent); p != map.end() && p->second.child_count > 0) --p->second.child_count;
}

// A lock that cannot be taken reads as inactive.
bool is_session_active(SessionTree& tree, std::string_view session_id) {
  auto sessions = tree.sessions.lock();
  return sessions && (*sessions)->contains(session_id);
}

}  // namespace zavik::runtime
