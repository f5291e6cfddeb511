/*
 * Copies runtime events into a separate database beside the main store, with one receipt per event
 * id, so that each event is copied at most once. open_projection_store opens the file and creates
 * its two tables, and project_event does the receipt check and both inserts under one mutex and
 * one immediate transaction. A repeated projection of the same event answers false and writes
 * nothing.
 */
#include "zavik/runtime/projection_store.h"

#include <utility>

#include "store_internal.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/store_preflight.h"

namespace zavik::runtime {
namespace {

// WAL journaling plus two tables keyed by event id: the receipt records the session and sequence,
// while the copy keeps only the event's type and payload.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS projection_receipts(event_id TEXT PRIMARY KEY, "
    "session_id TEXT NOT NULL, sequence INTEGER NOT NULL); CREATE TABLE IF NOT EXISTS "
    "projected_events(event_id TEXT PRIMARY KEY, event_type TEXT NOT NULL, payload_json TEXT NOT NULL);";

// The copy and its receipt, inside the caller's transaction: true when written, false when
// the receipt was there already.
std::expected<bool, StoreError> copy_event(sqlite::Db& db, const RuntimeEvent& event) {
  // Any row found means the event was already projected; only NoRows lets the copy go ahead, and
  // any other error is returned.
  auto receipt = db.query_row("SELECT 1 FROM projection_receipts WHERE event_id = ?1", event.event_id);
  if (receipt) return false;
  if (receipt.error().kind != sqlite::Error::Kind::NoRows) {
    return std::unexpected(store_error(std::move(receipt.error())));
  }
  // Writing a JSON value cannot fail, so the Json kind never arises here.
  const std::string payload = store_detail::value_text(event.payload);
  auto copied = db.execute(
      "INSERT INTO projected_events(event_id, event_type, payload_json) VALUES(?1, ?2, ?3)",
      event.event_id, event.event_type, payload);
  if (!copied) return std::unexpected(store_error(std::move(copied.error())));
  // A sequence beyond the signed range fails here, after the copy insert has run, and the
  // transaction is left uncommitted.
  auto sequence = to_stored_int(event.sequence);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  auto receipted = db.execute(
      "INSERT INTO projection_receipts(event_id, session_id, sequence) VALUES(?1, ?2, ?3)",
      event.event_id, event.session_id, *sequence);
  if (!receipted) return std::unexpected(store_error(std::move(receipted.error())));
  return true;
}

}  // namespace

std::filesystem::path projection_store_path(const std::filesystem::path& store_path) {
  // The projection database lives at the store path with the extension replaced by projection.db,
  // and never shares the main store's file.
  return path_with_extension(store_path, "projection.db");
}

ProjectionStore::ProjectionStore(PassKey, sqlite::Db db) : db_(std::move(db)) {}

std::expected<std::shared_ptr<ProjectionStore>, StoreError> open_projection_store(
    const std::filesystem::path& path) {
  auto db = sqlite::Db::open(path);
  if (!db) return std::unexpected(store_error(std::move(db.error())));
  if (auto schema = db->execute_schema_batch(kSchema); !schema) {
    return std::unexpected(store_error(std::move(schema.error())));
  }
  return std::make_shared<ProjectionStore>(ProjectionStore::PassKey{}, std::move(*db));
}

std::expected<bool, StoreError> ProjectionStore::project_event(const RuntimeEvent& event) {
  // The database is held behind a mutex; a poisoned lock is reported as an error rather than used.
  auto db = db_.lock();
  if (!db) return std::unexpected(StoreError::mutex_poisoned());
  // An immediate transaction takes the write lock before the receipt is read, so a second writer
  // cannot pass the same check before this one commits.
  auto tx = sqlite::Transaction::begin_immediate(**db);
  if (!tx) return std::unexpected(store_error(std::move(tx.error())));
  auto copied = copy_event(**db, event);
  // A failure, and the "already projected" answer alike, end with the transaction rolled back
  // when `tx` goes out of scope.
  if (!copied || !*copied) return copied;
  if (auto done = tx->commit(); !done) return std::unexpected(store_error(std::move(done.error())));
  return true;
}

}  // namespace zavik::runtime
