// The stored input of each run and its state word.
#include <utility>

#include "store_internal.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime {
namespace {

// Lists the only state words set_run_input_state accepts; 'active' and 'recovered' are written by
// save_run_input, claim_session_run, mark_run_recovered and reactivate_run instead.
bool is_final_state(std::string_view word) {
  return word == "failed" || word == "settled" || word == "cancelled" || word == "needs_attention";
}

}  // namespace

// Upserts the run's input. A first save creates the row as 'active'. A repeat for the same session
// and run replaces input_json, puts the state back to 'active' and moves updated_at_ms, while
// created_at_ms keeps its first value.
std::expected<void, StoreError> SessionStore::save_run_input(const SessionStartInput& input, std::uint64_t now) {
  // Two lock periods: the session row first, then the input; nothing relies on them being one.
  if (auto r = ensure_session_row(input.session_id); !r) return r;
  const std::string text = write_session_start_input(input);
  const auto readable = store_detail::check_readable(text);
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    // The readability result was computed outside the connection, so a rejected text returns here
    // after ensure_session_row has already created the session row; nothing reaches
    // session_run_inputs.
    if (!readable) return std::unexpected(readable.error());
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    auto r = db.execute(
        "INSERT INTO session_run_inputs(session_id, run_id, input_json, state, created_at_ms, updated_at_ms) "
        "VALUES(?1, ?2, ?3, 'active', ?4, ?4) ON CONFLICT(session_id, run_id) DO UPDATE SET input_json = "
        "excluded.input_json, state = 'active', updated_at_ms = excluded.updated_at_ms",
        input.session_id, input.run_id, text, *stored_now);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    return {};
  });
}

// Reads the stored JSON under the connection and parses it only after the connection is released.
// A missing row comes back as the store_error of the failed query, and an unparsable text as
// json_error.
std::expected<SessionStartInput, StoreError> SessionStore::load_run_input(std::string_view session_id,
                                                                          std::string_view run_id) {
  auto text = with_connection([&](sqlite::Db& db) -> std::expected<std::string, StoreError> {
    auto row = db.query_row("SELECT input_json FROM session_run_inputs WHERE session_id = ?1 AND run_id = ?2",
                            session_id, run_id);
    if (!row) return std::unexpected(store_error(std::move(row.error())));
    auto input_json = row->text(0);
    if (!input_json) return std::unexpected(store_error(std::move(input_json.error())));
    return std::move(*input_json);
  });
  if (!text) return std::unexpected(std::move(text.error()));
  auto input = parse_session_start_input(*text);
  if (!input) return std::unexpected(store_detail::json_error(input.error()));
  return std::move(*input);
}

std::expected<void, StoreError> SessionStore::set_run_input_state(std::string_view session_id, std::string_view run_id,
                                                                  std::string_view state, std::uint64_t now) {
  // Any word outside is_final_state is refused with binding_mismatch before the store is touched.
  if (!is_final_state(state)) return std::unexpected(StoreError::binding_mismatch());
  return with_connection([&](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    // Unlike set_budget_state, this update has no state condition and does not count changed rows.
    // It overwrites any current state, and a missing row still returns success.
    auto r = db.execute(
        "UPDATE session_run_inputs SET state = ?1, updated_at_ms = ?2 WHERE session_id = ?3 AND run_id = ?4", state,
        *stored_now, session_id, run_id);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
    return {};
  });
}

}  // namespace zavik::runtime
