// Per-run budgets: creation, model-call reservations and credits, tool calls, end states,
// recovery marking and reactivation. The checks and the writes happen in the store, so a budget
// holds across restarts and recoveries of the worker.
#include <limits>
#include <utility>

#include "zavik/runtime/session_store.h"

namespace zavik::runtime {
namespace {

// Cap used when now plus the wall time would wrap past the unsigned range.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Reads one integer column and casts it to T; a failed read becomes a store error.
template <class T>
std::expected<T, StoreError> read_integer(const sqlite::Statement& row, int column) {
  auto v = row.integer(column);
  if (!v) return std::unexpected(store_error(std::move(v.error())));
  return static_cast<T>(*v);
}

}  // namespace

// Reads the four limits and the state word of one budget row. It takes an already open db so it
// can run inside the caller's connection, as create_session_budget does.
std::expected<BudgetLimits, StoreError> SessionStore::load_budget_limits(sqlite::Db& db, std::string_view session_id,
                                                                         std::string_view run_id) {
  auto row = db.query_row(
      "SELECT token_limit, cost_limit_microusd, tool_limit, wall_deadline_ms, state FROM session_budgets WHERE "
      "session_id = ?1 AND run_id = ?2",
      session_id, run_id);
  if (!row) return std::unexpected(store_error(std::move(row.error())));
  BudgetLimits limits;
  // The pointer table follows the SELECT list, so column i fills the i-th limit.
  std::int64_t* numbers[] = {&limits.token_limit, &limits.cost_limit_microusd, &limits.tool_limit,
                             &limits.wall_deadline_ms};
  for (int i = 0; i < 4; ++i) {
    auto v = read_integer<std::int64_t>(*row, i);
    if (!v) return std::unexpected(std::move(v.error()));
    *numbers[i] = *v;
  }
  auto state = row->text(4);
  if (!state) return std::unexpected(store_error(std::move(state.error())));
  limits.state = std::move(*state);
  return limits;
}

// Creates a budget whose remaining amounts start equal to its limits, with the wall time turned
// into an absolute deadline in the same milliseconds as now.
std::expected<void, StoreError> SessionStore::create_session_budget(std::string_view session_id,
                                                                    std::string_view run_id,
                                                                    const SessionBudget& budget, std::uint64_t now) {
  // A zero token, wall or tool allowance is refused. A zero cost allowance is accepted and means
  // the run has no cost limit.
  if (budget.tokens == 0 || budget.wall_ms == 0 || budget.tool_calls == 0) {
    return std::unexpected(StoreError::budget_unavailable());
  }
  // The deadline saturates instead of wrapping. For example, now 1000 with wall_ms 500 gives 1500.
  // A wall_ms above kMaxU64 minus now gives kMaxU64, which to_stored_int then rejects with
  // binding_mismatch, as it does any deadline above 2^63 - 1.
  const std::uint64_t deadline = budget.wall_ms > kMaxU64 - now ? kMaxU64 : now + budget.wall_ms;
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    std::int64_t values[5];
    const std::uint64_t inputs[5] = {budget.tokens, budget.cost_microusd, budget.tool_calls, deadline, now};
    // Every value goes through to_stored_int, so a single one above the signed 64-bit range fails
    // the whole call before anything is written.
    for (int i = 0; i < 5; ++i) {
      auto v = to_stored_int(inputs[i]);
      if (!v) return std::unexpected(std::move(v.error()));
      values[i] = *v;
    }
    const auto [tokens, cost, tools, stored_deadline, stored_now] = values;
    auto r = db.execute(
        "INSERT INTO session_budgets(session_id, run_id, token_limit, cost_limit_microusd, tool_limit, "
        "wall_deadline_ms, remaining_tokens, remaining_cost_microusd, remaining_tool_calls, state, updated_at_ms) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?3, ?4, ?5, 'active', ?7) ON CONFLICT(session_id, run_id) DO NOTHING",
        session_id, run_id, tokens, cost, tools, stored_deadline, stored_now);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    // The row is read back after a fresh insert too, so both paths meet the same comparison. Only
    // limits and state are compared, so a repeat still succeeds after part of the budget has been
    // reserved.
    auto stored = load_budget_limits(db, session_id, run_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A repeated create succeeds only for the very same active row; an earlier row is never
    // overwritten.
    if (stored->token_limit != tokens || stored->cost_limit_microusd != cost || stored->tool_limit != tools ||
        stored->wall_deadline_ms != stored_deadline || stored->state != "active") {
      return std::unexpected(StoreError::budget_unavailable());
    }
    return {};
  });
}

// Takes tokens and cost out of an active, unexpired budget inside one transaction, so the read,
// the checks and the subtraction cannot interleave with another reservation on the same row.
std::expected<ReservedBudget, StoreError> SessionStore::reserve_model_budget(std::string_view session_id,
                                                                             std::string_view run_id,
                                                                             std::uint64_t tokens,
                                                                             std::uint64_t cost_microusd,
                                                                             std::uint64_t now) {
  return with_transaction([&](sqlite::Db& db) -> std::expected<ReservedBudget, StoreError> {
    std::int64_t remaining_tokens = 0, remaining_cost = 0, deadline = 0;
    std::string state;
    {
      auto row = db.query_row(
          "SELECT remaining_tokens, remaining_cost_microusd, wall_deadline_ms, state FROM session_budgets WHERE "
          "session_id = ?1 AND run_id = ?2",
          session_id, run_id);
      if (!row) return std::unexpected(store_error(std::move(row.error())));
      auto t = read_integer<std::int64_t>(*row, 0);
      auto c = read_integer<std::int64_t>(*row, 1);
      auto d = read_integer<std::int64_t>(*row, 2);
      auto s = row->text(3);
      if (!t) return std::unexpected(std::move(t.error()));
      if (!c) return std::unexpected(std::move(c.error()));
      if (!d) return std::unexpected(std::move(d.error()));
      if (!s) return std::unexpected(store_error(std::move(s.error())));
      remaining_tokens = *t;
      remaining_cost = *c;
      deadline = *d;
      state = std::move(*s);
    }
    // The request is brought into the stored range before it is compared with the stored remaining
    // amounts.
    auto requested_tokens = to_stored_int(tokens);
    if (!requested_tokens) return std::unexpected(std::move(requested_tokens.error()));
    auto requested_cost = to_stored_int(cost_microusd);
    if (!requested_cost) return std::unexpected(std::move(requested_cost.error()));
    // A cost limit of 0 marks an unlimited budget. Its remaining cost is never checked and the
    // update keeps it at 0.
    bool no_cost_limit = false;
    {
      auto row = db.query_row("SELECT cost_limit_microusd = 0 FROM session_budgets WHERE session_id = ?1 AND run_id = ?2",
                              session_id, run_id);
      if (!row) return std::unexpected(store_error(std::move(row.error())));
      auto flag = read_integer<std::int64_t>(*row, 0);
      if (!flag) return std::unexpected(std::move(flag.error()));
      no_cost_limit = *flag != 0;
    }
    // Checks run state first, then deadline, then amounts. Each failure gives the same
    // budget_unavailable and writes nothing.
    if (state != "active") return std::unexpected(StoreError::budget_unavailable());
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    // The deadline is exclusive: with wall_deadline_ms 1500, a call at now 1499 may reserve and
    // one at 1500 may not.
    if (*stored_now >= deadline) return std::unexpected(StoreError::budget_unavailable());
    // Example: with 1000 tokens and 5000 micro-USD remaining, a request of 400 and 2000 leaves 600
    // and 3000. A request of 1200 tokens is refused even when the cost fits.
    if (remaining_tokens < *requested_tokens || (!no_cost_limit && remaining_cost < *requested_cost)) {
      return std::unexpected(StoreError::budget_unavailable());
    }
    auto r = db.execute(
        "UPDATE session_budgets SET remaining_tokens = remaining_tokens - ?1, remaining_cost_microusd = CASE WHEN "
        "cost_limit_microusd = 0 THEN 0 ELSE remaining_cost_microusd - ?2 END, updated_at_ms = ?3 WHERE session_id "
        "= ?4 AND run_id = ?5 AND state = 'active'",
        *requested_tokens, *requested_cost, *stored_now, session_id, run_id);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    // An unlimited budget reports a cost reservation of 0, which is what lets credit_model_budget
    // accept any used cost for it.
    return ReservedBudget{tokens, no_cost_limit ? 0 : cost_microusd};
  });
}

// Returns the unused part of a reservation. The caller passes back the amounts
// reserve_model_budget reported and what the model call actually used.
std::expected<void, StoreError> SessionStore::credit_model_budget(std::string_view session_id,
                                                                  std::string_view run_id,
                                                                  std::uint64_t reserved_tokens,
                                                                  std::uint64_t reserved_cost_microusd,
                                                                  std::uint64_t used_tokens,
                                                                  std::uint64_t used_cost_microusd,
                                                                  std::uint64_t now) {
  // Using more tokens than reserved is refused. A cost overrun is refused only when a nonzero cost
  // was reserved: reserved 50 with 70 used fails, while reserved 0 with 70 used passes.
  if (used_tokens > reserved_tokens || (reserved_cost_microusd != 0 && used_cost_microusd > reserved_cost_microusd)) {
    return std::unexpected(StoreError::budget_unavailable());
  }
  // Example: 100 tokens reserved and 60 used credit 40 back.
  const std::uint64_t token_credit = reserved_tokens - used_tokens;
  // Only a reservation of 0 micro-USD (no cost limit) can be "overspent"; it credits nothing.
  const std::uint64_t cost_credit =
      used_cost_microusd > reserved_cost_microusd ? 0 : reserved_cost_microusd - used_cost_microusd;
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto stored_tokens = to_stored_int(token_credit);
    if (!stored_tokens) return std::unexpected(std::move(stored_tokens.error()));
    auto stored_cost = to_stored_int(cost_credit);
    if (!stored_cost) return std::unexpected(std::move(stored_cost.error()));
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    // Only an active row is credited. A budget already ended or marked recovered leaves 0 rows
    // changed, so the call fails and the unused amount is not returned.
    auto changed = db.execute(
        "UPDATE session_budgets SET remaining_tokens = remaining_tokens + ?1, remaining_cost_microusd = CASE WHEN "
        "cost_limit_microusd = 0 THEN 0 ELSE remaining_cost_microusd + ?2 END, updated_at_ms = ?3 WHERE session_id "
        "= ?4 AND run_id = ?5 AND state = 'active'",
        *stored_tokens, *stored_cost, *stored_now, session_id, run_id);
    if (!changed) return std::unexpected(store_error(std::move(changed.error())));
    if (*changed != 1) return std::unexpected(StoreError::budget_unavailable());
    return {};
  });
}

// Spends one tool call in a single conditional update, with no separate read. A missing row, a
// non-active state, no calls left or a reached deadline all leave 0 rows changed and give
// budget_unavailable. With 1 call left, the first call succeeds and the next fails.
std::expected<void, StoreError> SessionStore::consume_tool_call_budget(std::string_view session_id,
                                                                       std::string_view run_id, std::uint64_t now) {
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    auto changed = db.execute(
        "UPDATE session_budgets SET remaining_tool_calls = remaining_tool_calls - 1, updated_at_ms = ?1 WHERE "
        "session_id = ?2 AND run_id = ?3 AND state = 'active' AND remaining_tool_calls > 0 AND wall_deadline_ms > ?1",
        *stored_now, session_id, run_id);
    if (!changed) return std::unexpected(store_error(std::move(changed.error())));
    if (*changed != 1) return std::unexpected(StoreError::budget_unavailable());
    return {};
  });
}

// Moves an active budget to one of the four end words and refuses any other word. Only an 'active'
// row changes and the count is not checked, so a missing or already ended row still returns
// success and keeps its state.
std::expected<void, StoreError> SessionStore::set_budget_state(std::string_view session_id, std::string_view run_id,
                                                               std::string_view state, std::uint64_t now) {
  if (state != "failed" && state != "settled" && state != "cancelled" && state != "needs_attention") {
    return std::unexpected(StoreError::budget_unavailable());
  }
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    auto r = db.execute(
        "UPDATE session_budgets SET state = ?1, updated_at_ms = ?2 WHERE session_id = ?3 AND run_id = ?4 AND state = "
        "'active'",
        state, *stored_now, session_id, run_id);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    return {};
  });
}

// Hands a live budget to a recovering run. In one transaction it checks the budget is still
// usable, moves both the budget and the run input from 'active' to 'recovered', and returns what
// is left, with the deadline turned back into a wall time.
std::expected<SessionBudget, StoreError> SessionStore::mark_run_recovered(std::string_view session_id,
                                                                          std::string_view run_id,
                                                                          std::uint64_t now) {
  return with_transaction([&](sqlite::Db& db) -> std::expected<SessionBudget, StoreError> {
    std::int64_t stored[4] = {};  // remaining tokens, cost, tool calls; deadline
    std::string state;
    {
      auto row = db.query_row(
          "SELECT remaining_tokens, remaining_cost_microusd, remaining_tool_calls, wall_deadline_ms, state FROM "
          "session_budgets WHERE session_id = ?1 AND run_id = ?2",
          session_id, run_id);
      if (!row) return std::unexpected(store_error(std::move(row.error())));
      for (int i = 0; i < 4; ++i) {
        auto v = read_integer<std::int64_t>(*row, i);
        if (!v) return std::unexpected(std::move(v.error()));
        stored[i] = *v;
      }
      auto s = row->text(4);
      if (!s) return std::unexpected(store_error(std::move(s.error())));
      state = std::move(*s);
    }
    // A second call for the same run fails here, since the first one left the state 'recovered'.
    if (state != "active") return std::unexpected(StoreError::budget_unavailable());
    std::uint64_t remaining[4] = {};
    // The deadline first, then the three remaining amounts.
    for (int i : {3, 0, 1, 2}) {
      // Any negative stored value fails with binding_mismatch.
      auto v = from_stored_int(stored[i]);
      if (!v) return std::unexpected(std::move(v.error()));
      remaining[i] = *v;
    }
    const std::uint64_t tokens = remaining[0], cost = remaining[1], tool_calls = remaining[2], deadline = remaining[3];
    // A budget with no tool calls or tokens left, or whose deadline has passed, is refused. A
    // deadline equal to now counts as passed.
    if (tool_calls == 0 || tokens == 0 || deadline <= now) return std::unexpected(StoreError::budget_unavailable());
    // A cost-limited budget with nothing left is exhausted like the other three amounts: handing
    // on its 0 would give the recovering run no cost limit at all.
    if (cost == 0) {
      auto row = db.query_row("SELECT cost_limit_microusd = 0 FROM session_budgets WHERE session_id = ?1 AND run_id = ?2",
                              session_id, run_id);
      if (!row) return std::unexpected(store_error(std::move(row.error())));
      auto no_cost_limit = read_integer<std::int64_t>(*row, 0);
      if (!no_cost_limit) return std::unexpected(std::move(no_cost_limit.error()));
      // A flag of 0 means a cost limit exists and is used up.
      if (*no_cost_limit == 0) return std::unexpected(StoreError::budget_unavailable());
    }
    // now < deadline < 2^63, so it fits.
    const auto stored_now = static_cast<std::int64_t>(now);
    // Success hinges on exactly one budget row changing. The run input update after it is not
    // counted, so a run input in another state is simply left as it is.
    auto changed = db.execute(
        "UPDATE session_budgets SET state = 'recovered', updated_at_ms = ?1 WHERE session_id = ?2 AND run_id = ?3 "
        "AND state = 'active'",
        stored_now, session_id, run_id);
    if (!changed) return std::unexpected(store_error(std::move(changed.error())));
    if (*changed != 1) return std::unexpected(StoreError::budget_unavailable());
    auto r = db.execute(
        "UPDATE session_run_inputs SET state = 'recovered', updated_at_ms = ?1 WHERE session_id = ?2 AND run_id = ?3 "
        "AND state = 'active'",
        stored_now, session_id, run_id);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    // Example: deadline 5000 and now 3200 hand on wall_ms 1800, together with the remaining
    // tokens, cost and tool calls as the new allowances.
    return SessionBudget{.tokens = tokens, .cost_microusd = cost, .wall_ms = deadline - now, .tool_calls = tool_calls};
  });
}

// Undoes mark_run_recovered for one run. The budget must be 'recovered' or the call fails, and the
// run input follows only if it is also 'recovered'; the deadline is not checked here.
std::expected<void, StoreError> SessionStore::reactivate_run(std::string_view session_id, std::string_view run_id,
                                                             std::uint64_t now) {
  return with_transaction([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    auto changed = db.execute(
        "UPDATE session_budgets SET state = 'active', updated_at_ms = ?1 WHERE session_id = ?2 AND run_id = ?3 AND "
        "state = 'recovered'",
        *stored_now, session_id, run_id);
    if (!changed) return std::unexpected(store_error(std::move(changed.error())));
    if (*changed != 1) return std::unexpected(StoreError::budget_unavailable());
    auto r = db.execute(
        "UPDATE session_run_inputs SET state = 'active', updated_at_ms = ?1 WHERE session_id = ?2 AND run_id = ?3 AND "
        "state = 'recovered'",
        *stored_now, session_id, run_id);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    return {};
  });
}

}  // namespace zavik::runtime
