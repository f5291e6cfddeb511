/*
 * Keeps budget nodes in one map behind a mutex, each with a parent id (none for the root) and the
 * SessionBudget it holds. check_budget_child attaches an empty child, reserve_budget_node moves
 * amounts from parent to child, and release_budget_node returns the child's whole amount and
 * removes it. Each operation locks once; a poisoned lock gives LockPoisoned.
 */
#include "zavik/runtime/budget_tree.h"

#include <utility>

namespace zavik::runtime {
namespace {

// All four measures must fit. Parent tokens 100 and wanted 100 fit, but one tool call short
// refuses the whole reservation.
bool fits(const SessionBudget& held, const SessionBudget& wanted) {
  return held.tokens >= wanted.tokens && held.cost_microusd >= wanted.cost_microusd &&
         held.wall_ms >= wanted.wall_ms && held.tool_calls >= wanted.tool_calls;
}

// Adding back what a child held cannot exceed what the tree started with, but a repeated
// reservation for one child could in principle stack up; saturate rather than wrap.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void add_to(SessionBudget& into, const SessionBudget& amount) {
  into.tokens = add(into.tokens, amount.tokens);
  into.cost_microusd = add(into.cost_microusd, amount.cost_microusd);
  into.wall_ms = add(into.wall_ms, amount.wall_ms);
  into.tool_calls = add(into.tool_calls, amount.tool_calls);
}

}  // namespace

BudgetTree::BudgetTree(std::string root_node_id, SessionBudget root_amount) {
  // The lock is fresh, so it cannot be poisoned.
  (void)nodes.with([&](auto& map) { map.emplace(std::move(root_node_id), BudgetNode{std::nullopt, root_amount}); });
}

BudgetTree new_budget_tree(std::string root_node_id, SessionBudget root_amount) {
  return BudgetTree(std::move(root_node_id), root_amount);
}

BudgetTreeOutcome check_budget_child(BudgetTree& tree, std::string_view parent_node_id, std::string child_node_id) {
  auto nodes = tree.nodes.lock();
  if (!nodes) return BudgetTreeOutcome::LockPoisoned;
  auto& map = **nodes;
  if (!map.contains(parent_node_id)) return BudgetTreeOutcome::NoSuchParent;
  if (map.contains(child_node_id)) return BudgetTreeOutcome::ChildExists;
  // A new child holds nothing until a reservation moves budget into it.
  map.emplace(std::move(child_node_id), BudgetNode{std::string(parent_node_id), SessionBudget{}});
  return BudgetTreeOutcome::Done;
}

BudgetTreeOutcome reserve_budget_node(BudgetTree& tree, std::string_view parent_node_id,
                                      std::string_view child_node_id, const SessionBudget& amount) {
  auto nodes = tree.nodes.lock();
  if (!nodes) return BudgetTreeOutcome::LockPoisoned;
  auto& map = **nodes;
  auto child = map.find(child_node_id);
  // The child must be registered under exactly this parent; the root has no parent, so it is never
  // a child here.
  if (child == map.end() || child->second.parent_node_id != parent_node_id) return BudgetTreeOutcome::NoSuchChild;
  auto parent = map.find(parent_node_id);
  if (parent == map.end() || !fits(parent->second.amount, amount)) return BudgetTreeOutcome::DoesNotFit;
  SessionBudget& from = parent->second.amount;
  // These subtractions cannot wrap because fits was checked first; parent tokens 100 less 30 leave
  // 70.
  from.tokens -= amount.tokens;
  from.cost_microusd -= amount.cost_microusd;
  from.wall_ms -= amount.wall_ms;
  from.tool_calls -= amount.tool_calls;
  // Repeated reservations add up in the child: 30 tokens and then 20 tokens leave it holding 50.
  add_to(child->second.amount, amount);
  return BudgetTreeOutcome::Done;
}

BudgetTreeOutcome release_budget_node(BudgetTree& tree, std::string_view parent_node_id,
                                      std::string_view child_node_id) {
  auto nodes = tree.nodes.lock();
  if (!nodes) return BudgetTreeOutcome::LockPoisoned;
  auto& map = **nodes;
  auto child = map.find(child_node_id);
  if (child == map.end() || child->second.parent_node_id != parent_node_id) return BudgetTreeOutcome::NotReleased;
  // A child that still has children of its own is not released, so their budgets keep a parent to
  // return to.
  for (const auto& [id, node] : map) {
    if (node.parent_node_id == child_node_id) return BudgetTreeOutcome::NotReleased;
  }
  auto parent = map.find(parent_node_id);
  // A child is attached under an existing node and a node with children is never removed, so
  // the parent is still there.
  if (parent == map.end()) return BudgetTreeOutcome::NotReleased;
  // A parent at 70 tokens and a child at 30 bring the parent back to 100; the child's id is then
  // free again.
  add_to(parent->second.amount, child->second.amount);
  map.erase(child);
  return BudgetTreeOutcome::Done;
}

}  // namespace zavik::runtime
