// The session store: one SQLite file bound to one project, holding sessions and transcripts,
// run inputs, budgets, the runtime event log with its projection outbox, checkpoints, recovery
// dispatch records and imported legacy transcripts.
//
// Thread-safety: a `SessionStore` is shared (std::shared_ptr) between the worker state, the
// agent runtime and the run tasks. Every operation may be called from any thread; each one
// takes the store's one non-recursive mutex for the whole of its statements, so operations are
// serialised. No operation calls another while holding the mutex. When a critical section is
// left by an exception the mutex is marked poisoned and every later operation fails with
// `MutexPoisoned`.
//
// Operations live in one file per concern: the open, schema and migrations in
// session_store.cc, the event log in event_log.cc, integrity and backups in
// store_integrity.cc, sessions and transcripts in sessions.cc, run inputs in run_inputs.cc,
// budgets in session_budgets.cc. Further operations run on the connection through
// `with_connection` / `with_transaction`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "json/value.h"
#include "zavik/runtime/runtime_event.h"
#include "zavik/runtime/runtime_message.h"
#include "zavik/runtime/session_claims.h"
#include "zavik/runtime/session_budget.h"
#include "zavik/runtime/session_start_input.h"
#include "zavik/runtime/sqlite.h"
#include "zavik/runtime/store_error.h"

namespace zavik::runtime {

// The schema version this code writes and reads.
inline constexpr std::string_view kStoreSchemaVersion = "4";

// Unsigned quantities cross the store as signed 64-bit integers: a value at or above 2^63
// going in, or below 0 coming out, is `BindingMismatch`.
std::expected<std::int64_t, StoreError> to_stored_int(std::uint64_t value);
std::expected<std::uint64_t, StoreError> from_stored_int(std::int64_t value);

// Wraps a database-layer result into the store's error.
inline StoreError store_error(sqlite::Error error) { return StoreError::sqlite(std::move(error)); }

// Runs `fn()` (returning std::expected<T, StoreError>) inside a "BEGIN IMMEDIATE" transaction
// on `db`: committed when `fn` succeeds, rolled back when `fn` fails, throws or the COMMIT
// fails. Returns the first error. The caller holds the store's mutex.
template <class F>
auto run_in_transaction(sqlite::Db& db, F&& fn) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return Result(std::unexpect, store_error(std::move(tx.error())));
  Result result = fn();
  if (!result) return result;  // `tx` rolls back
  if (auto done = tx->commit(); !done) return Result(std::unexpect, store_error(std::move(done.error())));
  return result;
}

// The limits and state of one run's budget row, as stored (signed 64-bit).
struct BudgetLimits {
  std::int64_t token_limit = 0;
  std::int64_t cost_limit_microusd = 0;
  std::int64_t tool_limit = 0;
  std::int64_t wall_deadline_ms = 0;
  std::string state;
};

// What a model-call reservation took from a budget; handed back to `credit_model_budget`.
struct ReservedBudget {
  std::uint64_t tokens = 0;
  std::uint64_t cost_microusd = 0;  // 0 when the budget has no cost limit
  bool operator==(const ReservedBudget&) const = default;
};

// What `SessionStore::claim_session_run` found.
struct SessionClaim {
  enum class Outcome {
    Claimed,        // the run is this caller's; `hold` keeps the session until dropped
    RunIdUsed,      // the session already has a run under this run id (stored or running)
    SessionActive,  // another run of the session holds it, in this process or another
  };
  Outcome outcome = Outcome::Claimed;
  SessionHold hold;  // held only for `Claimed`
};

class SessionStore {
  struct PassKey {};

 public:
  SessionStore(PassKey, std::string scope_id, std::string worker_instance_id, sqlite::Db db);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The worker's project id, written into every appended event.
  const std::string& scope_id() const { return scope_id_; }
  // The worker id, written into every appended event.
  const std::string& worker_instance_id() const { return worker_instance_id_; }

  // Runs `fn(sqlite::Db&)` on the store's connection under its mutex. `fn` returns
  // std::expected<T, StoreError>; a poisoned mutex returns `MutexPoisoned` without calling it.
  // An exception leaving `fn` poisons the mutex and propagates. `fn` must not call another
  // operation of this store.
  template <class F>
  auto with_connection(F&& fn) -> std::invoke_result_t<F&, sqlite::Db&> {
    using Result = std::invoke_result_t<F&, sqlite::Db&>;
    auto lock = connection_.lock();
    if (!lock) return Result(std::unexpect, StoreError::mutex_poisoned());
    return std::invoke(fn, **lock);
  }

  // `with_connection` plus `run_in_transaction`: `fn(sqlite::Db&)` runs inside a
  // "BEGIN IMMEDIATE" transaction that commits only when `fn` succeeds.
  template <class F>
  auto with_transaction(F&& fn) -> std::invoke_result_t<F&, sqlite::Db&> {
    return with_connection([&](sqlite::Db& db) { return run_in_transaction(db, [&] { return fn(db); }); });
  }

  // ---- Runtime event log and projection outbox (event_log.cc) ----

  // Appends one event and its undelivered outbox row in one transaction: the next sequence of
  // the session, the session's latest event as causation (the run id for its first event), the
  // run id as correlation, ids lifted from the payload's "turnId", "modelCallId", "toolCallId"
  // and "idempotencyKey" members. A failure leaves nothing and uses no sequence.
  std::expected<RuntimeEvent, StoreError> append_runtime_event(std::string_view session_id, std::string_view run_id,
                                                               std::string_view event_type, json::Value payload);
  // Appends a "checkpoint.created" event with payload {"phase": phase}, its outbox row and its
  // `checkpoints` row in one transaction.
  std::expected<RuntimeEvent, StoreError> append_checkpoint_event(std::string_view session_id,
                                                                  std::string_view run_id, std::string_view phase,
                                                                  const json::Value& context,
                                                                  std::uint64_t created_at_ms);
  // The session's events with a sequence above `after_sequence`, ascending. An after-sequence
  // above the session's highest is `BindingMismatch`.
  std::expected<std::vector<RuntimeEvent>, StoreError> read_events_after(std::string_view session_id,
                                                                         std::uint64_t after_sequence);
  // At most `limit` events whose outbox row is undelivered, by session id then sequence.
  std::expected<std::vector<RuntimeEvent>, StoreError> fetch_undelivered_outbox(std::uint64_t limit);
  // Marks the event's outbox row delivered; `SessionMissing` when the event has no outbox row.
  std::expected<void, StoreError> mark_outbox_delivered(std::string_view event_id, std::uint64_t delivered_at_ms);

  // ---- Sessions and transcripts (sessions.cc) ----

  // Creates the session's row for this store's project unless a row exists (of any project).
  std::expected<void, StoreError> ensure_session_row(std::string_view session_id);
  // The session's transcript; "no rows" (`Sqlite`) when this project has no such session.
  std::expected<std::vector<RuntimeMessage>, StoreError> load_session_messages(std::string_view session_id);
  // Replaces the whole transcript; `BindingMismatch` when this project has no such session.
  std::expected<void, StoreError> save_session_messages(std::string_view session_id,
                                                        const std::vector<RuntimeMessage>& messages);

  // ---- Run inputs (run_inputs.cc) ----

  // Makes sure the session row exists, then stores the input "active" under its session and run
  // id (a second save replaces it and keeps the first creation time).
  std::expected<void, StoreError> save_run_input(const SessionStartInput& input, std::uint64_t now);
  // The stored input in whatever state; "no rows" (`Sqlite`) when there is none.
  std::expected<SessionStartInput, StoreError> load_run_input(std::string_view session_id, std::string_view run_id);
  // Sets a final state word ("failed", "settled", "cancelled", "needs_attention"; any other word
  // is `BindingMismatch`) from any state; a missing run input is not an error.
  std::expected<void, StoreError> set_run_input_state(std::string_view session_id, std::string_view run_id,
                                                      std::string_view state, std::uint64_t now);

  // Admits one run of a session in one write transaction: makes sure the session row exists;
  // refuses a run id the session has used; takes the session's lock in `lock_path` (see
  // session_claims.h), refusing when anyone holds it; stores the input "active". Because the
  // input is stored before the transaction ends, a concurrent start with the same run id, in
  // any process, is refused as `RunIdUsed`; with another run id, as `SessionActive`. A lock file
  // that cannot be used is `Sqlite`, with a text naming it.
  std::expected<SessionClaim, StoreError> claim_session_run(const SessionStartInput& input, std::uint64_t now,
                                                            const std::filesystem::path& lock_path);

  // ---- Budgets (session_budgets.cc) ----

  // Creates the run's "active" budget (deadline = now + wallMs, saturating). A repeated create
  // succeeds only for the identical active row.
  std::expected<void, StoreError> create_session_budget(std::string_view session_id, std::string_view run_id,
                                                        const SessionBudget& budget, std::uint64_t now);
  // Reads a budget row's limits and state; the caller holds the store's mutex (use inside
  // `with_connection`).
  static std::expected<BudgetLimits, StoreError> load_budget_limits(sqlite::Db& db, std::string_view session_id,
                                                                    std::string_view run_id);
  std::expected<ReservedBudget, StoreError> reserve_model_budget(std::string_view session_id, std::string_view run_id,
                                                                 std::uint64_t tokens, std::uint64_t cost_microusd,
                                                                 std::uint64_t now);
  std::expected<void, StoreError> credit_model_budget(std::string_view session_id, std::string_view run_id,
                                                      std::uint64_t reserved_tokens,
                                                      std::uint64_t reserved_cost_microusd, std::uint64_t used_tokens,
                                                      std::uint64_t used_cost_microusd, std::uint64_t now);
  std::expected<void, StoreError> consume_tool_call_budget(std::string_view session_id, std::string_view run_id,
                                                           std::uint64_t now);
  // Ends an "active" budget with "failed", "settled", "cancelled" or "needs_attention"; a
  // missing or no longer active row is left as it is.
  std::expected<void, StoreError> set_budget_state(std::string_view session_id, std::string_view run_id,
                                                   std::string_view state, std::uint64_t now);
  // Marks an "active" budget and its run input "recovered"; returns what remains (wallMs counted
  // from `now`). Refused when no token, no tool call, no time or (with a cost limit) no cost is
  // left.
  std::expected<SessionBudget, StoreError> mark_run_recovered(std::string_view session_id, std::string_view run_id,
                                                              std::uint64_t now);
  // Takes a "recovered" marking back: budget and run input "active" again.
  std::expected<void, StoreError> reactivate_run(std::string_view session_id, std::string_view run_id,
                                                 std::uint64_t now);

  // ---- Integrity and backups (store_integrity.cc) ----

  // Passes only when "PRAGMA integrity_check" answers exactly "ok".
  std::expected<void, StoreError> check_store_integrity();
  // Writes a consistent copy of the open store to `backup_path` (which must not hold a
  // non-empty file).
  std::expected<void, StoreError> backup_open_store(const std::filesystem::path& backup_path);

 private:
  friend std::expected<std::shared_ptr<SessionStore>, StoreError> open_session_store(
      const std::filesystem::path& path, std::string_view project_id, std::string_view root_fingerprint,
      std::string_view worker_id);

  const std::string scope_id_;
  const std::string worker_instance_id_;
  base::Guarded<sqlite::Db> connection_;
};

// Opens (creating when absent) the store at `path`: makes missing parent folders, applies the
// pragmas and the schema, checks or writes the binding row, migrates older schema versions.
std::expected<std::shared_ptr<SessionStore>, StoreError> open_session_store(
    const std::filesystem::path& path, std::string_view project_id, std::string_view root_fingerprint,
    std::string_view worker_id);

// Brings a store's `runtime_events` rows up to the current columns and stamps every event with
// the given project and worker ids. Used by `open_session_store` for versions "1" to "3".
std::expected<void, StoreError> migrate_runtime_events(sqlite::Db& db, std::string_view project_id,
                                                        std::string_view worker_id);

// Copies the store file at `store_path`, which is not open in this process, to `backup_path`
// through a short-lived connection of its own (events still only in the WAL included).
std::expected<void, StoreError> backup_store_file(const std::filesystem::path& store_path,
                                                  const std::filesystem::path& backup_path);

}  // namespace zavik::runtime
