// The session tree and the budget tree: what each refuses, in which order, and that a refusal
// changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zavik/runtime/budget_tree.h"
#include "zavik/runtime/session_tree.h"

namespace zavik::runtime {
namespace {

constexpr std::string_view kProject = "project_alpha";

// Numbered ids: id("s", 7) gives "s7".
std::string id(std::string_view prefix, int i) { return std::string(prefix) + std::to_string(i); }

// Leaves the guard poisoned: the throw escapes `with` in the middle of its section, and the catch
// only keeps the exception from ending the test.
template <class T>
void poison(base::Guarded<T>& guarded) {
  try {
    (void)guarded.with([](T&) { throw std::runtime_error("left half-way"); });
  } catch (const std::runtime_error&) {
  }
}

// Copies the whole session map under the lock so states can be compared; `value()` assumes the
// lock is not poisoned, so this must not be used after `poison`.
std::map<std::string, SessionTreeEntry, std::less<>> snapshot(SessionTree& tree) {
  return tree.sessions.with([](const auto& m) { return m; }).value();
}

// The child count recorded for a session, or 0 when the session is not registered.
std::uint64_t children(SessionTree& tree, std::string_view session) {
  auto all = snapshot(tree);
  auto it = all.find(session);
  return it == all.end() ? 0 : it->second.child_count;
}

// Seven roots leave one active slot free, so the steps below meet first a tree with room and then,
// after the eighth registration, a full one.
TEST(SessionTreeTest, RegistrationChecksInOrder) {
  SessionTree tree(std::string(kProject), kWorkerMaxActiveSessions, kWorkerMaxChildren);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(register_session(tree, kProject, id("s", i), std::nullopt), RegisterOutcome::Registered);
  struct Step {
    std::string name;
    std::string project, session;
    std::optional<std::string> parent;
    RegisterOutcome outcome;
  };
  // Read in order, the steps show the order of the checks: project first, then capacity, then
  // duplicate id, then parent. A duplicate with a missing parent is still AlreadyRegistered, and a
  // full tree reports CapacityExhausted even for an id it already holds.
  const std::vector<Step> steps = {
      {"another project", "project_beta", "x", std::nullopt, RegisterOutcome::ProjectMismatch},
      {"a duplicate with room left", std::string(kProject), "s0", std::nullopt, RegisterOutcome::AlreadyRegistered},
      {"a duplicate before a missing parent", std::string(kProject), "s0", "ghost", RegisterOutcome::AlreadyRegistered},
      {"parent not registered", std::string(kProject), "x", "ghost", RegisterOutcome::ParentNotActive},
      {"the eighth, as a child of s0", std::string(kProject), "s7", "s0", RegisterOutcome::Registered},
      {"a ninth", std::string(kProject), "s8", std::nullopt, RegisterOutcome::CapacityExhausted},
      {"capacity before a duplicate", std::string(kProject), "s0", std::nullopt, RegisterOutcome::CapacityExhausted},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto before = snapshot(tree);
    const auto parent = s.parent ? std::optional<std::string_view>(*s.parent) : std::nullopt;
    EXPECT_EQ(register_session(tree, s.project, s.session, parent), s.outcome);
    // A refusal must leave the map exactly as it was, child counts included.
    if (s.outcome != RegisterOutcome::Registered) {
      EXPECT_EQ(snapshot(tree), before);
    }
  }
  // Only the eighth registration named s0 as its parent, so s0 has one child, and s8 was refused
  // for capacity.
  EXPECT_EQ(children(tree, "s0"), 1u);
  EXPECT_TRUE(is_session_active(tree, "s7"));
  EXPECT_FALSE(is_session_active(tree, "s8"));
}

TEST(SessionTreeTest, ChildLimitPerParent) {
  // Twenty active slots but eight children per parent, so the child limit is reached first.
  SessionTree roomy(std::string(kProject), 20, 8);
  ASSERT_EQ(register_session(roomy, kProject, "p", std::nullopt), RegisterOutcome::Registered);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(register_session(roomy, kProject, id("c", i), "p"), RegisterOutcome::Registered);
  // The ninth child hits the per-parent limit, which reports the same CapacityExhausted outcome as
  // the total limit.
  EXPECT_EQ(register_session(roomy, kProject, "c8", "p"), RegisterOutcome::CapacityExhausted);
  EXPECT_FALSE(is_session_active(roomy, "c8"));
  EXPECT_EQ(children(roomy, "p"), 8u);
  // Ending a child lowers its parent's count, which frees the place c8 then takes.
  unregister_session(roomy, "c3");
  EXPECT_EQ(children(roomy, "p"), 7u);
  EXPECT_EQ(register_session(roomy, kProject, "c8", "p"), RegisterOutcome::Registered);

  // In the worker's tree the parent counts among the eight sessions: seven children at most.
  SessionTree worker(std::string(kProject), kWorkerMaxActiveSessions, kWorkerMaxChildren);
  ASSERT_EQ(register_session(worker, kProject, "p", std::nullopt), RegisterOutcome::Registered);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(register_session(worker, kProject, id("c", i), "p"), RegisterOutcome::Registered);
  // p and seven children already fill the eight active slots.
  EXPECT_EQ(register_session(worker, kProject, "c7", "p"), RegisterOutcome::CapacityExhausted);
}

TEST(SessionTreeTest, UnregisteringLeavesChildrenAndNeverUnderflows) {
  SessionTree tree(std::string(kProject), 8, 8);
  ASSERT_EQ(register_session(tree, kProject, "p", std::nullopt), RegisterOutcome::Registered);
  ASSERT_EQ(register_session(tree, kProject, "c", "p"), RegisterOutcome::Registered);
  // An unknown id is ignored and the map keeps both sessions.
  unregister_session(tree, "unknown");
  EXPECT_EQ(snapshot(tree).size(), 2u);

  // Ending a parent leaves its child registered.
  unregister_session(tree, "p");
  EXPECT_TRUE(is_session_active(tree, "c"));
  // The parent's id comes back as a new session; the old child's end must not touch its count.
  ASSERT_EQ(register_session(tree, kProject, "p", std::nullopt), RegisterOutcome::Registered);
  // c still names the earlier p as its parent; its end leaves the new p's count at 0 rather than
  // taking it below zero.
  unregister_session(tree, "c");
  EXPECT_EQ(children(tree, "p"), 0u);
  EXPECT_EQ(snapshot(tree).size(), 1u);
}

TEST(SessionTreeTest, APoisonedLockRefusesEverything) {
  SessionTree tree(std::string(kProject), 8, 8);
  ASSERT_EQ(register_session(tree, kProject, "s", std::nullopt), RegisterOutcome::Registered);
  poison(tree.sessions);
  // The project check still answers while the lock is poisoned, so it runs without taking the
  // lock; everything behind the lock reports LockPoisoned or false.
  EXPECT_EQ(register_session(tree, "project_beta", "x", std::nullopt), RegisterOutcome::ProjectMismatch);
  EXPECT_EQ(register_session(tree, kProject, "x", std::nullopt), RegisterOutcome::LockPoisoned);
  EXPECT_FALSE(is_session_active(tree, "s"));
  unregister_session(tree, "s");  // does nothing, and does not crash
}

// Reads one node's amount; the node must exist, because the result of `find` is dereferenced
// directly.
SessionBudget amount(BudgetTree& tree, std::string_view node) {
  return tree.nodes.with([&](const auto& m) { return m.find(node)->second.amount; }).value();
}

std::size_t node_count(BudgetTree& tree) {
  return tree.nodes.with([](const auto& m) { return m.size(); }).value();
}

const std::string kRoot(kProjectWorkerBudgetNodeId);

TEST(BudgetTreeTest, ReservingAndReleasingMovesExactAmounts) {
  BudgetTree tree = new_budget_tree(kRoot, kProjectWorkerBudget);
  // check_budget_child creates the child under its parent with an empty amount; only
  // reserve_budget_node moves anything into it.
  ASSERT_EQ(check_budget_child(tree, kRoot, "n1"), BudgetTreeOutcome::Done);
  EXPECT_EQ(amount(tree, "n1"), SessionBudget{});
  ASSERT_EQ(reserve_budget_node(tree, kRoot, "n1", kDefaultSessionBudget), BudgetTreeOutcome::Done);
  // The root loses exactly the default session amount. Because ten such reservations later leave 0
  // micro-USD, each one moves 10000000 micro-USD, and the root starts with 100000000.
  EXPECT_EQ(amount(tree, kRoot), (SessionBudget{.tokens = 9872000, .cost_microusd = 90000000,
                                                .wall_ms = 85800000, .tool_calls = 99936}));
  EXPECT_EQ(amount(tree, "n1"), kDefaultSessionBudget);

  // A child session's node lends from its parent's node, and at most what that holds.
  ASSERT_EQ(check_budget_child(tree, "n1", "n2"), BudgetTreeOutcome::Done);
  SessionBudget more = kDefaultSessionBudget;
  more.tool_calls += 1;
  // One tool call more than n1 holds is refused, even though every other quantity fits.
  EXPECT_EQ(reserve_budget_node(tree, "n1", "n2", more), BudgetTreeOutcome::DoesNotFit);
  ASSERT_EQ(reserve_budget_node(tree, "n1", "n2", kDefaultSessionBudget), BudgetTreeOutcome::Done);
  EXPECT_EQ(amount(tree, "n1"), SessionBudget{});

  // Children first: a node with a child is not released.
  EXPECT_EQ(release_budget_node(tree, kRoot, "n1"), BudgetTreeOutcome::NotReleased);
  EXPECT_EQ(node_count(tree), 3u);
  EXPECT_EQ(release_budget_node(tree, "n1", "n2"), BudgetTreeOutcome::Done);
  // Each release hands the child's amount back to its parent, so the root ends alone and holds its
  // full starting budget.
  EXPECT_EQ(release_budget_node(tree, kRoot, "n1"), BudgetTreeOutcome::Done);
  EXPECT_EQ(amount(tree, kRoot), kProjectWorkerBudget);
  EXPECT_EQ(node_count(tree), 1u);
}

TEST(BudgetTreeTest, EveryQuantityMustFit) {
  BudgetTree tree = new_budget_tree(kRoot, kProjectWorkerBudget);
  // Ten default reservations take 10 × 10000000 = 100000000 micro-USD, which is all the root
  // holds.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(check_budget_child(tree, kRoot, id("n", i)), BudgetTreeOutcome::Done);
    ASSERT_EQ(reserve_budget_node(tree, kRoot, id("n", i), kDefaultSessionBudget), BudgetTreeOutcome::Done);
  }
  // Tokens, time and tool calls would fit; the micro-USD do not.
  ASSERT_EQ(check_budget_child(tree, kRoot, "n10"), BudgetTreeOutcome::Done);
  // One quantity short is enough to refuse the whole reservation.
  EXPECT_EQ(reserve_budget_node(tree, kRoot, "n10", kDefaultSessionBudget), BudgetTreeOutcome::DoesNotFit);
  EXPECT_EQ(amount(tree, kRoot).cost_microusd, 0u);
  // A session without a cost limit takes no micro-USD.
  SessionBudget no_cost = kDefaultSessionBudget;
  no_cost.cost_microusd = 0;
  // With cost 0 the same reservation fits, because the other quantities still have room.
  EXPECT_EQ(reserve_budget_node(tree, kRoot, "n10", no_cost), BudgetTreeOutcome::Done);

  // Everything the parent holds fits, and leaves it at zero.
  BudgetTree exact = new_budget_tree("root", kDefaultSessionBudget);
  ASSERT_EQ(check_budget_child(exact, "root", "all"), BudgetTreeOutcome::Done);
  EXPECT_EQ(reserve_budget_node(exact, "root", "all", kDefaultSessionBudget), BudgetTreeOutcome::Done);
  EXPECT_EQ(amount(exact, "root"), SessionBudget{});
  // A second reservation for one child moves the amount again (here: nothing left to move).
  EXPECT_EQ(reserve_budget_node(exact, "root", "all", SessionBudget{.tokens = 1}), BudgetTreeOutcome::DoesNotFit);
  EXPECT_EQ(reserve_budget_node(exact, "root", "all", SessionBudget{}), BudgetTreeOutcome::Done);
}

TEST(BudgetTreeTest, RefusalsInOrderLeaveTheTreeUnchanged) {
  // The root holds the default amount, with the chain root → a → b; every refusal below must leave
  // three nodes and the root's amount untouched.
  BudgetTree tree = new_budget_tree(kRoot, kDefaultSessionBudget);
  ASSERT_EQ(check_budget_child(tree, kRoot, "a"), BudgetTreeOutcome::Done);
  ASSERT_EQ(check_budget_child(tree, "a", "b"), BudgetTreeOutcome::Done);
  const SessionBudget too_much{.tokens = kDefaultSessionBudget.tokens + 1};
  struct Step {
    std::string name;
    std::function<BudgetTreeOutcome(BudgetTree&)> op;
    BudgetTreeOutcome outcome;
  };
  // The outcomes show the order of the checks. A missing parent is reported first, and any
  // existing id, the root included, is ChildExists. A reservation under the wrong parent is
  // NoSuchChild before its size is looked at.
  const std::vector<Step> steps = {
      {"check under a missing parent",
       [](BudgetTree& t) { return check_budget_child(t, "ghost", "c"); }, BudgetTreeOutcome::NoSuchParent},
      {"check a child that exists under another parent",
       [](BudgetTree& t) { return check_budget_child(t, kRoot, "b"); }, BudgetTreeOutcome::ChildExists},
      {"check the root as a child", [](BudgetTree& t) { return check_budget_child(t, "a", kRoot); },
       BudgetTreeOutcome::ChildExists},
      {"reserve under the wrong parent, even when it would not fit",
       [&](BudgetTree& t) { return reserve_budget_node(t, kRoot, "b", too_much); }, BudgetTreeOutcome::NoSuchChild},
      {"reserve for a missing child",
       [](BudgetTree& t) { return reserve_budget_node(t, kRoot, "ghost", SessionBudget{}); },
       BudgetTreeOutcome::NoSuchChild},
      {"reserve more than the parent holds",
       [&](BudgetTree& t) { return reserve_budget_node(t, kRoot, "a", too_much); }, BudgetTreeOutcome::DoesNotFit},
      {"release under the wrong parent", [](BudgetTree& t) { return release_budget_node(t, kRoot, "b"); },
       BudgetTreeOutcome::NotReleased},
      {"release a node with a child", [](BudgetTree& t) { return release_budget_node(t, kRoot, "a"); },
       BudgetTreeOutcome::NotReleased},
      {"release the root", [](BudgetTree& t) { return release_budget_node(t, "", kRoot); },
       BudgetTreeOutcome::NotReleased},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.op(tree), s.outcome);
    EXPECT_EQ(node_count(tree), 3u);
    EXPECT_EQ(amount(tree, kRoot), kDefaultSessionBudget);
  }
  // Once the lock is poisoned, all three operations report LockPoisoned, even calls that would
  // otherwise succeed.
  poison(tree.nodes);
  EXPECT_EQ(check_budget_child(tree, kRoot, "c"), BudgetTreeOutcome::LockPoisoned);
  EXPECT_EQ(reserve_budget_node(tree, kRoot, "a", SessionBudget{}), BudgetTreeOutcome::LockPoisoned);
  EXPECT_EQ(release_budget_node(tree, "a", "b"), BudgetTreeOutcome::LockPoisoned);
}

// Session starts and run ends from many threads: every start that fits gets its amount, and
// once all have ended the root holds exactly what it started with.
TEST(BudgetTreeTest, ConcurrentStartsAndEndsBalance) {
  // Each reservation takes 300 of every quantity from a root of 1000, so at most three nodes can
  // hold an amount at once and the other starts are refused.
  BudgetTree tree = new_budget_tree(kRoot, SessionBudget{.tokens = 1000, .cost_microusd = 1000, .wall_ms = 1000,
                                                          .tool_calls = 1000});
  const SessionBudget each{.tokens = 300, .cost_microusd = 300, .wall_ms = 300, .tool_calls = 300};
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Ids such as t2_17 are unique across threads, so no check meets ChildExists.
        const std::string node = id("t" + std::to_string(t) + "_", i);
        ASSERT_EQ(check_budget_child(tree, kRoot, node), BudgetTreeOutcome::Done);
        // A refused reservation leaves its node empty, and the release still succeeds and removes
        // it.
        if (reserve_budget_node(tree, kRoot, node, each) != BudgetTreeOutcome::Done) ++refused;
        ASSERT_EQ(release_budget_node(tree, kRoot, node), BudgetTreeOutcome::Done);
      }
    });
  }
  for (auto& th : threads) th.join();
  // After every release the root is back at its starting amount, so nothing was lost or created
  // under contention.
  EXPECT_EQ(amount(tree, kRoot), (SessionBudget{.tokens = 1000, .cost_microusd = 1000, .wall_ms = 1000,
                                                .tool_calls = 1000}));
  EXPECT_EQ(node_count(tree), 1u);
}

}  // namespace
}  // namespace zavik::runtime
