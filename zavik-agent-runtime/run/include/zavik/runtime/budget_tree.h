// BudgetTree: how much budget running sessions may hold together. A root node holds the
// project's worker budget; every running session holds a node under the root or under its
// parent session's node, reserved from that parent; releasing a node gives what it held back to
// its parent. Amounts are only moved, never spent, inside the tree. Nothing of it is stored.
//
// Thread-safety: every operation may be called from any thread; each takes the tree's one
// mutex once and holds it for the whole operation. check_budget_child and reserve_budget_node
// are separate lock periods, so another start may reserve from the same parent in between; the
// fit is decided at reservation. A poisoned mutex makes every operation answer LockPoisoned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "zavik/runtime/session_budget.h"

namespace zavik::runtime {

// The worker's root node and the project's budget it holds.
inline constexpr std::string_view kProjectWorkerBudgetNodeId = "__project_worker_budget__";
inline constexpr SessionBudget kProjectWorkerBudget{
    .tokens = 10000000, .cost_microusd = 100000000, .wall_ms = 86400000, .tool_calls = 100000};

enum class BudgetTreeOutcome : std::uint8_t {
  Done,
  NoSuchParent,
  ChildExists,
  NoSuchChild,
  DoesNotFit,
  NotReleased,
  LockPoisoned,
};

struct BudgetNode {
  std::optional<std::string> parent_node_id;  // none only for the root
  SessionBudget amount;                        // what the node may still hand to new children
};

struct BudgetTree {
  BudgetTree(std::string root_node_id, SessionBudget root_amount);

  base::Guarded<std::map<std::string, BudgetNode, std::less<>>> nodes;
};

// A tree holding only the root node.
BudgetTree new_budget_tree(std::string root_node_id, SessionBudget root_amount);

// Adds an empty child node under an existing parent: Done, NoSuchParent, ChildExists (under any
// parent) or LockPoisoned.
BudgetTreeOutcome check_budget_child(BudgetTree& tree, std::string_view parent_node_id, std::string child_node_id);

// Moves `amount` from the parent to its child: Done, NoSuchChild (missing, or under another
// parent), DoesNotFit (the parent lacks any of the four quantities) or LockPoisoned. A second
// reservation for one child moves the amount again.
BudgetTreeOutcome reserve_budget_node(BudgetTree& tree, std::string_view parent_node_id,
                                      std::string_view child_node_id, const SessionBudget& amount);

// Removes a child without children of its own and gives its amount back to the parent: Done,
// NotReleased or LockPoisoned. The root is never released.
BudgetTreeOutcome release_budget_node(BudgetTree& tree, std::string_view parent_node_id,
                                      std::string_view child_node_id);

}  // namespace zavik::runtime
