// SessionTree: which sessions run at the moment and which one started which. It refuses a new
// session when the worker already runs `max_active_sessions`, or when its parent already has
// `max_children` registered children. Nothing of it is stored: after a restart it starts empty.
//
// Thread-safety: every operation may be called from any thread; each takes the tree's one
// mutex once and holds it for the whole operation, never calling out while holding it. A
// poisoned mutex makes register_session answer LockPoisoned, is_session_active false and
// unregister_session do nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace zavik::runtime {

// The worker's limits: 8 sessions at once, 8 children per session.
inline constexpr std::uint64_t kWorkerMaxActiveSessions = 8;
inline constexpr std::uint64_t kWorkerMaxChildren = 8;

enum class RegisterOutcome : std::uint8_t {
  Registered,
  ProjectMismatch,
  CapacityExhausted,
  AlreadyRegistered,
  ParentNotActive,
  LockPoisoned,
};

struct SessionTreeEntry {
  std::optional<std::string> parent_session_id;
  std::uint64_t child_count = 0;  // registered sessions naming this one as parent

  bool operator==(const SessionTreeEntry&) const = default;
};

struct SessionTree {
  SessionTree(std::string project, std::uint64_t max_active, std::uint64_t max_child)
      : project_id(std::move(project)), max_active_sessions(max_active), max_children(max_child) {}

  const std::string project_id;
  const std::uint64_t max_active_sessions;
  const std::uint64_t max_children;
  base::Guarded<std::map<std::string, SessionTreeEntry, std::less<>>> sessions;
};

// Checks, in order: the project id (without the lock), the lock, capacity, a duplicate id, the
// parent (registered, with room for a child). Every refusal leaves the tree unchanged.
RegisterOutcome register_session(SessionTree& tree, std::string_view project_id, std::string_view session_id,
                                 std::optional<std::string_view> parent_session_id);

// Removes the session and lowers its still registered parent's child count. Its own registered
// children stay registered.
void unregister_session(SessionTree& tree, std::string_view session_id);

bool is_session_active(SessionTree& tree, std::string_view session_id);

}  // namespace zavik::runtime
