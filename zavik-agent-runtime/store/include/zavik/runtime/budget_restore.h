// What a recovery needs to know about, and to put right in, the budget row of a run that ended
// without its own ending: the row as stored, and the model-call reservations the dead run still
// held handed back.
//
// Thread-safety: both operations run under the session store's one lock (SessionStore::
// with_connection) and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zavik/runtime/session_store.h"
#include "zavik/runtime/store_error.h"

namespace zavik::runtime {

// One run's budget row as stored.
struct BudgetRow {
  std::uint64_t token_limit = 0;
  std::uint64_t cost_limit_microusd = 0;  // 0: no cost limit
  std::uint64_t wall_deadline_ms = 0;
  std::uint64_t remaining_tokens = 0;
  std::uint64_t remaining_cost_microusd = 0;
  std::uint64_t remaining_tool_calls = 0;
  std::string state;
};

// The run's budget row, or none when it has none. A stored number below 0 is `BindingMismatch`.
std::expected<std::optional<BudgetRow>, StoreError> load_budget_row(SessionStore& store, std::string_view session_id,
                                                                    std::string_view run_id);

// Raises an "active" row's remaining tokens to its limit minus `charged_tokens`, and, for a
// row with a cost limit, its remaining micro-USD to that limit minus `charged_cost_microusd`
// (each floored at 0); an amount already at or above that stays as it is, so the operation can
// be repeated. A row that is missing or not "active" is left alone without an error. Amounts at
// or above 2^63 count as 2^63 - 1.
std::expected<void, StoreError> restore_model_budget(SessionStore& store, std::string_view session_id,
                                                     std::string_view run_id, std::uint64_t charged_tokens,
                                                     std::uint64_t charged_cost_microusd, std::uint64_t now);

}  // namespace zavik::runtime
