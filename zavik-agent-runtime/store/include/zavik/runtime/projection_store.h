// The projection store: a second SQLite database beside the session store into which every
// committed runtime event is copied exactly once. A receipt per event id makes a repeated
// copy (after a crash, or from two concurrent outbox drains) change nothing. The worker only
// writes it.
//
// Thread-safety: one ProjectionStore is shared (std::shared_ptr) by every run, the recovery
// dispatch and start-up. Its mutex serialises all use of its one connection; the receipt check
// and both inserts of one event run under one lock and in one "BEGIN IMMEDIATE" transaction.
// A critical section left by an exception poisons the mutex, and every later call fails with
// `MutexPoisoned`.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "base/guarded.h"
#include "zavik/runtime/sqlite.h"
#include "zavik/runtime/store_error.h"
#include "zavik/runtime/runtime_event.h"

namespace zavik::runtime {

class ProjectionStore {
  struct PassKey {};

 public:
  ProjectionStore(PassKey, sqlite::Db db);
  ProjectionStore(const ProjectionStore&) = delete;
  ProjectionStore& operator=(const ProjectionStore&) = delete;

  // Copies the event (id, type, payload as compact JSON) together with its receipt (id,
  // session, sequence). True when copied now, false when its receipt already existed.
  std::expected<bool, StoreError> project_event(const RuntimeEvent& event);

 private:
  friend std::expected<std::shared_ptr<ProjectionStore>, StoreError> open_projection_store(
      const std::filesystem::path& path);

  base::Guarded<sqlite::Db> db_;
};

// The projection database of the session store at `store_path`: the store path with its
// extension replaced by "projection.db" (sessions.db -> sessions.projection.db).
std::filesystem::path projection_store_path(const std::filesystem::path& store_path);

// Opens or creates the database file at `path` (its folder must exist) and applies the schema.
std::expected<std::shared_ptr<ProjectionStore>, StoreError> open_projection_store(
    const std::filesystem::path& path);

}  // namespace zavik::runtime
