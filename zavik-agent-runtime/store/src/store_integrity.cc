// Integrity check and backups of the session store.
#include <utility>

#include "zavik/runtime/session_store.h"

namespace zavik::runtime {
namespace {

// Checkpoints the WAL into the main file, then writes a compacted copy of the whole database to
// `backup_path`. The path is a bound parameter, never part of the SQL text.
std::expected<void, StoreError> vacuum_into(sqlite::Db& db, const std::filesystem::path& backup_path) {
  // The row it returns (busy flag, page counts) is not looked at: an unfinished checkpoint is
  // not an error, VACUUM INTO reads through the WAL anyway.
  if (auto r = db.execute_batch("PRAGMA wal_checkpoint(FULL)"); !r) return std::unexpected(store_error(std::move(r.error())));
  if (auto r = db.execute("VACUUM INTO ?1", backup_path.native()); !r) {
    return std::unexpected(store_error(std::move(r.error())));
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> SessionStore::check_store_integrity() {
  return with_connection([](sqlite::Db& db) -> std::expected<void, StoreError> {
    auto row = db.query_row("PRAGMA integrity_check");
    if (!row) return std::unexpected(store_error(std::move(row.error())));
    auto verdict = row->text(0);
    if (!verdict) return std::unexpected(store_error(std::move(verdict.error())));
    if (*verdict != "ok") return std::unexpected(StoreError::integrity_failed());
    return {};
  });
}

std::expected<void, StoreError> SessionStore::backup_open_store(const std::filesystem::path& backup_path) {
  return with_connection([&](sqlite::Db& db) { return vacuum_into(db, backup_path); });
}

std::expected<void, StoreError> backup_store_file(const std::filesystem::path& store_path,
                                                  const std::filesystem::path& backup_path) {
  auto db = sqlite::Db::open(store_path);
  if (!db) return std::unexpected(store_error(std::move(db.error())));
  return vacuum_into(*db, backup_path);  // the connection closes on return
}

}  // namespace zavik::runtime
