/*
 * Reads and repairs one run's row in session_budgets, each through the store's connection via
 * with_connection. load_budget_row counts matching rows first, so an absent row comes back as an
 * empty result rather than an error. It then converts each stored number back to unsigned.
 * restore_model_budget raises the remaining tokens and cost toward the limit minus what was
 * charged, never lowering them, and only on an active row.
 */
#include "zavik/runtime/budget_restore.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zavik::runtime {
namespace {

// The largest value a signed 64-bit column holds; clamped caps charges at it so a bound value
// never wraps negative.
constexpr std::uint64_t kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Example: a charge of 2^64-1 binds as INT64_MAX, so token_limit - ?1 falls below zero and the
// inner MAX gives 0.
std::int64_t clamped(std::uint64_t value) { return static_cast<std::int64_t>(std::min(value, kMaxStored)); }

}  // namespace

std::expected<std::optional<BudgetRow>, StoreError> load_budget_row(SessionStore& store, std::string_view session_id,
                                                                    std::string_view run_id) {
  return store.with_connection([&](sqlite::Db& db) -> std::expected<std::optional<BudgetRow>, StoreError> {
    auto count = db.query_row("SELECT COUNT(*) FROM session_budgets WHERE session_id = ?1 AND run_id = ?2", session_id,
                              run_id);
    if (!count) return std::unexpected(store_error(std::move(count.error())));
    auto n = count->integer(0);
    if (!n) return std::unexpected(store_error(std::move(n.error())));
    // No row for this session and run: the caller gets nullopt, not the query's NoRows error.
    if (*n == 0) return std::nullopt;
    auto row = db.query_row(
        "SELECT token_limit, cost_limit_microusd, wall_deadline_ms, remaining_tokens, remaining_cost_microusd, "
        "remaining_tool_calls, state FROM session_budgets WHERE session_id = ?1 AND run_id = ?2",
        session_id, run_id);
    if (!row) return std::unexpected(store_error(std::move(row.error())));
    BudgetRow out;
    std::uint64_t* numbers[] = {&out.token_limit,      &out.cost_limit_microusd,     &out.wall_deadline_ms,
                                &out.remaining_tokens, &out.remaining_cost_microusd, &out.remaining_tool_calls};
    // Columns 0 to 5 fill the fields in the array's order; the first column that cannot be read or
    // converted by from_stored_int ends the read with that error.
    for (int i = 0; i < 6; ++i) {
      auto v = row->integer(i);
      if (!v) return std::unexpected(store_error(std::move(v.error())));
      auto u = from_stored_int(*v);
      if (!u) return std::unexpected(std::move(u.error()));
      *numbers[i] = *u;
    }
    auto state = row->text(6);
    if (!state) return std::unexpected(store_error(std::move(state.error())));
    out.state = std::move(*state);
    return out;
  });
}

std::expected<void, StoreError> restore_model_budget(SessionStore& store, std::string_view session_id,
                                                     std::string_view run_id, std::uint64_t charged_tokens,
                                                     std::uint64_t charged_cost_microusd, std::uint64_t now) {
  return store.with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    // Limits are never below 0, so neither difference can overflow.
    auto r = db.execute(
        "UPDATE session_budgets SET remaining_tokens = MAX(remaining_tokens, MAX(token_limit - ?1, 0)), "
        "remaining_cost_microusd = CASE WHEN cost_limit_microusd = 0 THEN 0 ELSE MAX(remaining_cost_microusd, "
        "MAX(cost_limit_microusd - ?2, 0)) END, updated_at_ms = ?3 WHERE session_id = ?4 AND run_id = ?5 AND "
        "state = 'active'",
        clamped(charged_tokens), clamped(charged_cost_microusd), *stored_now, session_id, run_id);
    // When no active row matches, nothing changes and the call still succeeds. Example: limit
    // 1000, remaining 100, charged 300 gives MAX(100, 700) = 700. A cost limit of 0 keeps
    // remaining cost at 0.
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    return {};
  });
}

}  // namespace zavik::runtime
