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
