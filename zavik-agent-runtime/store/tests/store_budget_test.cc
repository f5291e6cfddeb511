// Session budgets, as one table of scripted cases. Each case starts from a store with session
// "s" and run input "r" in state "active", runs its steps in order, and after every step
// compares the outcome and the stored row ("remaining tokens/cost/tool calls/deadline/state
// input=<run input state>", or "none" when there is no budget row).
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "store_support.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime::test {
namespace {

// 2^63 is the first value that does not fit a signed 64-bit integer. Cases pass it, or reach it as
// now plus wall time, to expect a binding error.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;

using Outcome = std::expected<std::string, StoreError>;  // a rendered result, or the error

// One scripted call. The name labels failures, run calls the store and renders its result, and
// both strings are checked after the call.
struct Step {
  std::string what;
  std::function<Outcome(SessionStore&)> run;
  std::string expect;  // the rendered result, "" for nothing, or "error: <kind word>"
  std::string row;     // the row after the step
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Maps each error kind to the short word used in "error: <word>" expectations; "?" covers values
// outside the listed kinds.
std::string kind_word(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::Sqlite: return "sqlite";
    case StoreErrorKind::Json: return "json";
    case StoreErrorKind::BindingMismatch: return "binding";
    case StoreErrorKind::MutexPoisoned: return "poisoned";
    case StoreErrorKind::IntegrityFailed: return "integrity";
    case StoreErrorKind::SessionMissing: return "missing";
    case StoreErrorKind::BudgetUnavailable: return "budget";
  }
  return "?";
}

// Renders a success through show and passes any error through unchanged, so the caller can turn it
// into "error: <word>".
template <class T>
Outcome render(const std::expected<T, StoreError>& r, std::function<std::string(const T&)> show) {
  if (!r) return std::unexpected(r.error());
  return show(*r);
}
// The void overload renders success as the empty string, matching an expect of "".
Outcome render(const std::expected<void, StoreError>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string();
}

// The SessionBudget order here is tokens, cost, wall, tools, while the row string reads
// tokens/cost/tools/deadline. The stored deadline is now plus wall: 1000 + 60000 gives 61000.
Step create(std::uint64_t tokens, std::uint64_t cost, std::uint64_t wall, std::uint64_t tools, std::uint64_t now,
            std::string expect, std::string row) {
  return {"create", [=](SessionStore& s) {
            return render(s.create_session_budget("s", "r", SessionBudget{tokens, cost, wall, tools}, now));
          },
          std::move(expect), std::move(row)};
}
Step reserve(std::uint64_t tokens, std::uint64_t cost, std::uint64_t now, std::string expect, std::string row) {
  return {"reserve", [=](SessionStore& s) {
            return render<ReservedBudget>(s.reserve_model_budget("s", "r", tokens, cost, now), [](const ReservedBudget& b) {
              return std::to_string(b.tokens) + "/" + std::to_string(b.cost_microusd);
            });
          },
          std::move(expect), std::move(row)};
}
// Traced from "credit returns the unused part only": 800 reserved and 300 used gives 500 back,
// taking 200 to 700. Reporting 900 used against an 800 reservation is refused and leaves 200.
Step credit(std::uint64_t reserved_tokens, std::uint64_t reserved_cost, std::uint64_t used_tokens,
            std::uint64_t used_cost, std::uint64_t now, std::string expect, std::string row) {
  return {"credit", [=](SessionStore& s) {
            return render(s.credit_model_budget("s", "r", reserved_tokens, reserved_cost, used_tokens, used_cost, now));
          },
          std::move(expect), std::move(row)};
}
Step tool(std::uint64_t now, std::string expect, std::string row) {
  return {"tool call", [=](SessionStore& s) { return render(s.consume_tool_call_budget("s", "r", now)); },
          std::move(expect), std::move(row)};
}
// The word becomes the state. Once the state is not active, a further end still reports success
// but leaves the row as it is, so settled followed by failed stays settled.
Step end(std::string word, std::uint64_t now, std::string expect, std::string row) {
  return {"end " + word, [=](SessionStore& s) { return render(s.set_budget_state("s", "r", word, now)); },
          std::move(expect), std::move(row)};
}
// Renders the budget handed on as tokens/cost/wall/tool calls, where wall is the deadline minus
// now. With deadline 10000, recovering at 5000 gives 5000 and at 4 gives 9996.
Step recover(std::uint64_t now, std::string expect, std::string row) {
  return {"recover", [=](SessionStore& s) {
            return render<SessionBudget>(s.mark_run_recovered("s", "r", now), [](const SessionBudget& b) {
              return std::to_string(b.tokens) + "/" + std::to_string(b.cost_microusd) + "/" + std::to_string(b.wall_ms) +
                     "/" + std::to_string(b.tool_calls);
            });
          },
          std::move(expect), std::move(row)};
}
// Refused on an active row. From recovered, it sets both the budget state and the run input state
// back to active.
Step reactivate(std::uint64_t now, std::string expect, std::string row) {
  return {"reactivate", [=](SessionStore& s) { return render(s.reactivate_run("s", "r", now)); }, std::move(expect),
          std::move(row)};
}

// Opens a separate raw connection on every call, so it shows what is committed to the file. Each
// missing part reads "none".
std::string row_of(const std::filesystem::path& path) {
  auto db = raw_db(path);
  auto budget = query_text(db,
                           "SELECT remaining_tokens || '/' || remaining_cost_microusd || '/' || remaining_tool_calls || "
                           "'/' || wall_deadline_ms || '/' || state FROM session_budgets WHERE session_id = 's' AND "
                           "run_id = 'r'");
  auto input = query_text(db, "SELECT state FROM session_run_inputs WHERE session_id = 's' AND run_id = 'r'");
  return budget.value_or("none") + " input=" + input.value_or("none");
}

// Suffixes for the run input state column, which only recovery and reactivation change.
const std::string A = " input=active";
const std::string R = " input=recovered";

TEST(StoreBudget, Operations) {
  // Worked examples from the table. With cost limit 0, a reserve of 999999999 cost is granted as 0
  // and never charged; tokens go 1000 - 500 = 500, then the credit of 500 - 100 gives 900. With a
  // cost limit of 1000, reserving all 1000 leaves 0, and crediting 400 used returns 600. Created
  // at 1000 with 60000 wall, the deadline is 61000: a reserve at 60999 passes, but one at 61000 is
  // refused. A missing row gives sqlite errors for reserve and recover, budget errors for credit,
  // tool call and reactivate, and a silent success for end.
  const std::vector<Case> cases = {
      {"create is idempotent only for the very same row",
       {create(1000, 0, 60000, 5, 1000, "", "1000/0/5/61000/active" + A),
        create(1000, 0, 60000, 5, 1000, "", "1000/0/5/61000/active" + A),
        create(1000, 0, 60000, 5, 1001, "error: budget", "1000/0/5/61000/active" + A),
        create(999, 0, 60000, 5, 1000, "error: budget", "1000/0/5/61000/active" + A)}},
      {"zero grants are refused before anything is written",
       {create(1000, 0, 60000, 0, 1000, "error: budget", "none" + A),
        create(0, 0, 60000, 5, 1000, "error: budget", "none" + A),
        create(1000, 0, 0, 5, 1000, "error: budget", "none" + A)}},
      {"a deadline that does not fit is a binding error",
       {create(1000, 0, k2p63 - 1000, 5, 1000, "error: binding", "none" + A),
        create(1000, 0, std::numeric_limits<std::uint64_t>::max(), 5, 1000, "error: binding", "none" + A),
        create(k2p63, 0, 60000, 5, 1000, "error: binding", "none" + A)}},
      {"no cost limit: cost is never charged nor refused",
       {create(1000, 0, 60000, 5, 1000, "", "1000/0/5/61000/active" + A),
        reserve(500, 999999999, 2000, "500/0", "500/0/5/61000/active" + A),
        credit(500, 0, 100, 7, 2001, "", "900/0/5/61000/active" + A)}},
      {"cost limit: exactly what remains, then nothing",
       {create(1000, 1000, 60000, 5, 0, "", "1000/1000/5/60000/active" + A),
        reserve(10, 1000, 1, "10/1000", "990/0/5/60000/active" + A),
        reserve(1, 1, 2, "error: budget", "990/0/5/60000/active" + A),
        credit(10, 1000, 10, 400, 3, "", "990/600/5/60000/active" + A)}},
      {"tokens: exactly what remains, then nothing",
       {create(100, 0, 60000, 5, 0, "", "100/0/5/60000/active" + A),
        reserve(101, 0, 1, "error: budget", "100/0/5/60000/active" + A),
        reserve(100, 0, 1, "100/0", "0/0/5/60000/active" + A),
        reserve(1, 0, 2, "error: budget", "0/0/5/60000/active" + A)}},
      {"the deadline millisecond is too late",
       {create(1000, 0, 60000, 5, 1000, "", "1000/0/5/61000/active" + A),
        reserve(1, 0, 61000, "error: budget", "1000/0/5/61000/active" + A),
        reserve(1, 0, 60999, "1/0", "999/0/5/61000/active" + A),
        reserve(1, 0, k2p63, "error: binding", "999/0/5/61000/active" + A)}},
      {"credit returns the unused part only",
       {create(1000, 0, 60000, 5, 0, "", "1000/0/5/60000/active" + A),
        reserve(800, 0, 1, "800/0", "200/0/5/60000/active" + A),
        credit(800, 0, 900, 0, 2, "error: budget", "200/0/5/60000/active" + A),
        credit(800, 0, 300, 0, 2, "", "700/0/5/60000/active" + A)}},
      {"nothing is credited once the run has ended",
       {create(1000, 0, 60000, 5, 0, "", "1000/0/5/60000/active" + A),
        reserve(800, 0, 1, "800/0", "200/0/5/60000/active" + A),
        end("settled", 2, "", "200/0/5/60000/settled" + A),
        credit(800, 0, 0, 0, 3, "error: budget", "200/0/5/60000/settled" + A),
        reserve(1, 0, 4, "error: budget", "200/0/5/60000/settled" + A),
        end("failed", 5, "", "200/0/5/60000/settled" + A)}},
      {"tool calls run out",
       {create(1000, 0, 60000, 1, 0, "", "1000/0/1/60000/active" + A), tool(1, "", "1000/0/0/60000/active" + A),
        tool(2, "error: budget", "1000/0/0/60000/active" + A)}},
      {"tool calls stop at the deadline",
       {create(1000, 0, 60000, 2, 0, "", "1000/0/2/60000/active" + A),
        tool(60000, "error: budget", "1000/0/2/60000/active" + A),
        tool(k2p63, "error: binding", "1000/0/2/60000/active" + A)}},
      {"a missing row",
       {reserve(1, 0, 1, "error: sqlite", "none" + A), credit(1, 0, 0, 0, 1, "error: budget", "none" + A),
        tool(1, "error: budget", "none" + A), end("settled", 1, "", "none" + A),
        recover(1, "error: sqlite", "none" + A), reactivate(1, "error: budget", "none" + A)}},
      {"only the four end words are accepted",
       {create(1000, 0, 60000, 5, 0, "", "1000/0/5/60000/active" + A),
        end("active", 1, "error: budget", "1000/0/5/60000/active" + A),
        end("recovered", 1, "error: budget", "1000/0/5/60000/active" + A),
        end("Settled", 1, "error: budget", "1000/0/5/60000/active" + A),
        end("needs_attention", k2p63, "error: binding", "1000/0/5/60000/active" + A),
        end("needs_attention", 1, "", "1000/0/5/60000/needs_attention" + A)}},
      {"recovery hands on what remains, then reactivation takes it back",
       {create(100, 0, 10000, 5, 0, "", "100/0/5/10000/active" + A), reserve(60, 0, 1, "60/0", "40/0/5/10000/active" + A),
        tool(2, "", "40/0/4/10000/active" + A), tool(3, "", "40/0/3/10000/active" + A),
        reactivate(4, "error: budget", "40/0/3/10000/active" + A),
        recover(5000, "40/0/5000/3", "40/0/3/10000/recovered" + R),
        end("settled", 5001, "", "40/0/3/10000/recovered" + R),
        reserve(1, 0, 5002, "error: budget", "40/0/3/10000/recovered" + R),
        recover(5003, "error: budget", "40/0/3/10000/recovered" + R),
        reactivate(5004, "", "40/0/3/10000/active" + A)}},
      {"recovery needs a tool call, a token and time left",
       {create(100, 0, 10000, 1, 0, "", "100/0/1/10000/active" + A), recover(10000, "error: budget", "100/0/1/10000/active" + A),
        tool(1, "", "100/0/0/10000/active" + A), recover(2, "error: budget", "100/0/0/10000/active" + A)}},
      {"recovery with a cost limit and no cost left",
       {create(100, 1000, 10000, 1, 0, "", "100/1000/1/10000/active" + A),
        reserve(10, 1000, 1, "10/1000", "90/0/1/10000/active" + A),
        recover(2, "error: budget", "90/0/1/10000/active" + A),
        credit(10, 1000, 10, 999, 3, "", "90/1/1/10000/active" + A),
        recover(4, "90/1/9996/1", "90/1/1/10000/recovered" + R)}},
      {"recovery with no tokens left",
       {create(100, 0, 10000, 1, 0, "", "100/0/1/10000/active" + A), reserve(100, 0, 1, "100/0", "0/0/1/10000/active" + A),
        recover(2, "error: budget", "0/0/1/10000/active" + A)}},
  };

  // Each case gets a fresh store in its own folder, so no rows leak between cases. The run input
  // saved at time 0 gives the "active" input state that A expects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open_store(dir / "sessions.db");
    ASSERT_NE(store, nullptr);
    SessionStartInput input;
    input.project_id = std::string(kProject);
    input.session_id = "s";
    input.run_id = "r";
    input.content = "go";
    ASSERT_TRUE(store->save_run_input(input, 0).has_value());
    int n = 0;
    for (const auto& step : c.steps) {
      // Numbers the steps so a failure names both the case and the step.
      SCOPED_TRACE("step " + std::to_string(++n) + ": " + step.what);
      auto outcome = step.run(*store);
      EXPECT_EQ(outcome ? *outcome : "error: " + kind_word(outcome.error().kind()), step.expect);
      // The row is compared after every step, including refused ones, so a failing call must leave
      // the stored row unchanged.
      EXPECT_EQ(row_of(dir / "sessions.db"), step.row);
    }
  }
}

// load_budget_limits is static and takes the Db handed in by with_connection, so the limits are
// read on the same connection the caller holds. It returns the granted limits rather than what
// remains.
TEST(StoreBudget, LimitsAreReadUnderTheCallersLock) {
  TempDir dir;
  auto store = open_store(dir / "sessions.db");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->ensure_session_row("s").has_value());
  ASSERT_TRUE(store->create_session_budget("s", "r", SessionBudget{10, 20, 30, 40}, 5).has_value());
  auto limits = store->with_connection([](sqlite::Db& db) { return SessionStore::load_budget_limits(db, "s", "r"); });
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->token_limit, 10);
  EXPECT_EQ(limits->cost_limit_microusd, 20);
  EXPECT_EQ(limits->tool_limit, 40);
  // The deadline is the creation time plus the wall grant: 5 + 30 gives 35.
  EXPECT_EQ(limits->wall_deadline_ms, 35);
  EXPECT_EQ(limits->state, "active");
}

}  // namespace
}  // namespace zavik::runtime::test
