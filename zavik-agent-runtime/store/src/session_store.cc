/*
 * Opens the SQLite store behind the runtime and provides the integer conversions its other parts
 * share. open_session_store makes the parent folder and applies the whole schema. Then, in one
 * immediate transaction, it checks or writes the single binding row that ties the file to one
 * project id and root fingerprint. A store on an older accepted version is migrated afterwards and
 * its version moved forward. to_stored_int and from_stored_int keep unsigned values inside the
 * signed 64-bit integers the tables hold, and the write paths in this store convert through them.
 */
#include "zavik/runtime/session_store.h"

#include <limits>
#include <system_error>
#include <vector>

namespace zavik::runtime {
namespace {

// The whole schema, applied on every open. The last index is not part of the stored format's
// original definition: it keeps the undelivered-outbox fetch proportional to what is
// undelivered rather than to the whole event history.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS store_binding (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  schema_version TEXT NOT NULL,
  project_id TEXT NOT NULL,
  root_fingerprint TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  messages_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS session_run_inputs (
  session_id TEXT NOT NULL REFERENCES sessions(session_id),
  run_id TEXT NOT NULL,
  input_json TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY(session_id, run_id)
);
CREATE TABLE IF NOT EXISTS recovery_dispatches (
  dispatch_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(session_id),
  source_run_id TEXT NOT NULL,
  source_sequence INTEGER NOT NULL,
  action TEXT NOT NULL,
  state TEXT NOT NULL,
  detail TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE(session_id, source_run_id, source_sequence, action)
);
CREATE TABLE IF NOT EXISTS runtime_events (
  event_id TEXT PRIMARY KEY,
  worker_instance_id TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  session_id TEXT NOT NULL REFERENCES sessions(session_id),
  run_id TEXT NOT NULL,
  turn_id TEXT,
  model_call_id TEXT,
  tool_call_id TEXT,
  idempotency_key TEXT,
  sequence INTEGER NOT NULL,
  causation_id TEXT NOT NULL,
  correlation_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  UNIQUE(session_id, sequence)
);
CREATE TABLE IF NOT EXISTS projection_outbox (
  event_id TEXT PRIMARY KEY REFERENCES runtime_events(event_id),
  session_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  delivered_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS projection_outbox_cursor ON projection_outbox(session_id, sequence);
CREATE INDEX IF NOT EXISTS projection_outbox_undelivered ON projection_outbox(session_id, sequence)
  WHERE delivered_at_ms IS NULL;
CREATE TABLE IF NOT EXISTS checkpoints (
  checkpoint_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(session_id),
  run_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  phase TEXT NOT NULL,
  context_json TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS checkpoints_latest ON checkpoints(session_id, sequence);
CREATE TABLE IF NOT EXISTS session_budgets (
  session_id TEXT NOT NULL REFERENCES sessions(session_id),
  run_id TEXT NOT NULL,
  token_limit INTEGER NOT NULL,
  cost_limit_microusd INTEGER NOT NULL,
  tool_limit INTEGER NOT NULL,
  wall_deadline_ms INTEGER NOT NULL,
  remaining_tokens INTEGER NOT NULL,
  remaining_cost_microusd INTEGER NOT NULL,
  remaining_tool_calls INTEGER NOT NULL,
  state TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY(session_id, run_id)
);
CREATE TABLE IF NOT EXISTS artifact_staging (
  artifact_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  staged_path TEXT NOT NULL,
  adopted_path TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS legacy_transcripts (
  legacy_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  transcript_json TEXT NOT NULL,
  resumable INTEGER NOT NULL CHECK(resumable = 0)
);
CREATE TABLE IF NOT EXISTS active_session_imports (
  legacy_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE,
  import_json TEXT NOT NULL
);
)sql";

// Columns added to `runtime_events` after its first version, in the order they are added.
struct AddedColumn {
  std::string_view name;
  // Run only when the column is missing. The NOT NULL columns carry a default, which SQLite
  // requires when such a column is added to a table that may already hold rows.
  std::string_view add_statement;
};
// Only missing columns are added, so a migration cut short after some of them resumes at the first
// one still missing.
constexpr AddedColumn kAddedEventColumns[] = {
    {"causation_id", "ALTER TABLE runtime_events ADD COLUMN causation_id TEXT NOT NULL DEFAULT ''"},
    {"correlation_id", "ALTER TABLE runtime_events ADD COLUMN correlation_id TEXT NOT NULL DEFAULT ''"},
    {"worker_instance_id",
     "ALTER TABLE runtime_events ADD COLUMN worker_instance_id TEXT NOT NULL DEFAULT 'worker_legacy'"},
    {"scope_id", "ALTER TABLE runtime_events ADD COLUMN scope_id TEXT NOT NULL DEFAULT 'project_legacy'"},
    {"turn_id", "ALTER TABLE runtime_events ADD COLUMN turn_id TEXT"},
    {"model_call_id", "ALTER TABLE runtime_events ADD COLUMN model_call_id TEXT"},
    {"tool_call_id", "ALTER TABLE runtime_events ADD COLUMN tool_call_id TEXT"},
    {"idempotency_key", "ALTER TABLE runtime_events ADD COLUMN idempotency_key TEXT"},
};

// Fills the two columns added with empty defaults. correlation_id takes the run id, and
// causation_id takes the event_id of the event one sequence earlier in the same session, or the
// run id when there is none. Example: in one session, sequence 1 gets its run id and sequence 2
// gets the event_id of 1. Only rows still holding '' are touched, so a rerun changes nothing.
constexpr std::string_view kBackfill = R"sql(
UPDATE runtime_events SET correlation_id = run_id WHERE correlation_id = '';
UPDATE runtime_events SET causation_id = COALESCE(
  (SELECT previous.event_id FROM runtime_events AS previous
    WHERE previous.session_id = runtime_events.session_id
      AND previous.sequence = runtime_events.sequence - 1),
  run_id)
WHERE causation_id = '';
)sql";

// Accepts exactly one character from '1' to '4'. Values such as '0', '5' or '10' are refused,
// which makes open_session_store report binding_mismatch.
bool is_accepted_version(const std::string& version) {
  return version.size() == 1 && version[0] >= '1' && version[0] <= '4';
}

}  // namespace

// 2^63 - 1 is the largest value accepted. From 2^63 up the result is binding_mismatch rather than
// a wrap to a negative stored number.
std::expected<std::int64_t, StoreError> to_stored_int(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(StoreError::binding_mismatch());
  }
  return static_cast<std::int64_t>(value);
}

std::expected<std::uint64_t, StoreError> from_stored_int(std::int64_t value) {
  // A negative stored value is refused the same way.
  if (value < 0) return std::unexpected(StoreError::binding_mismatch());
  return static_cast<std::uint64_t>(value);
}

// Takes a SessionStore::PassKey, which open_session_store supplies; from here the connection is
// moved in and owned by the store.
SessionStore::SessionStore(PassKey, std::string scope_id, std::string worker_instance_id, sqlite::Db db)
    : scope_id_(std::move(scope_id)), worker_instance_id_(std::move(worker_instance_id)), connection_(std::move(db)) {}

// Brings runtime_events to the current column set: it reads the existing column names, adds each
// missing column, stamps the worker and scope ids, then runs the backfill.
std::expected<void, StoreError> migrate_runtime_events(sqlite::Db& db, std::string_view project_id,
                                                        std::string_view worker_id) {
  std::vector<std::string> columns;
  {
    auto stmt = db.prepare("PRAGMA table_info(runtime_events)");
    if (!stmt) return std::unexpected(store_error(std::move(stmt.error())));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store_error(std::move(row.error())));
      if (!*row) break;
      auto name = stmt->text(1);  // cid, name, type, notnull, dflt_value, pk
      if (!name) return std::unexpected(store_error(std::move(name.error())));
      columns.push_back(std::move(*name));
    }
  }
  auto has = [&](std::string_view name) {
    for (const auto& c : columns) {
      if (c == name) return true;
    }
    return false;
  };
  for (const auto& column : kAddedEventColumns) {
    if (has(column.name)) continue;
    if (auto r = db.execute_batch(column.add_statement); !r) return std::unexpected(store_error(std::move(r.error())));
  }
  // Every row, old or new, gets the opening worker's id and project id, replacing the legacy
  // defaults and any earlier values.
  if (auto r = db.execute("UPDATE runtime_events SET worker_instance_id = ?1, scope_id = ?2", worker_id, project_id);
      !r) {
    return std::unexpected(store_error(std::move(r.error())));
  }
  if (auto r = db.execute_batch(kBackfill); !r) return std::unexpected(store_error(std::move(r.error())));
  return {};
}

std::expected<std::shared_ptr<SessionStore>, StoreError> open_session_store(
    const std::filesystem::path& path, std::string_view project_id, std::string_view root_fingerprint,
    std::string_view worker_id) {
  // A bare file name has no parent and skips the folder step.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // An existing non-folder at the parent path is refused as well.
    if (ec || !std::filesystem::is_directory(path.parent_path(), ec)) {
      return std::unexpected(StoreError::binding_mismatch());
    }
  }

  auto db = sqlite::Db::open(path);
  if (!db) return std::unexpected(store_error(std::move(db.error())));
  // Applied on every open, since IF NOT EXISTS makes it repeatable and foreign_keys holds only for
  // the connection that sets it.
  if (auto r = db->execute_schema_batch(kSchema); !r) return std::unexpected(store_error(std::move(r.error())));

  // The binding row is read, and written when missing, in one write transaction, so that two
  // connections opening a new store at once cannot both find it missing.
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(store_error(std::move(tx.error())));
  std::string version;
  {
    auto row = db->query_row("SELECT schema_version, project_id, root_fingerprint FROM store_binding WHERE singleton = 1");
    // NoRows only means the binding is absent; any other failure stops the open.
    if (!row && row.error().kind != sqlite::Error::Kind::NoRows) {
      return std::unexpected(store_error(std::move(row.error())));
    }
    if (row) {
      auto stored_version = row->text(0);
      auto stored_project = row->text(1);
      auto stored_fingerprint = row->text(2);
      if (!stored_version) return std::unexpected(store_error(std::move(stored_version.error())));
      if (!stored_project) return std::unexpected(store_error(std::move(stored_project.error())));
      if (!stored_fingerprint) return std::unexpected(store_error(std::move(stored_fingerprint.error())));
      // A store bound to another project or root, or holding a version outside 1 to 4, is refused
      // rather than rebound.
      if (!is_accepted_version(*stored_version) || *stored_project != project_id ||
          *stored_fingerprint != root_fingerprint) {
        return std::unexpected(StoreError::binding_mismatch());
      }
      version = std::move(*stored_version);
    }
  }
  // An empty version here means no binding row was found, since a stored empty version already
  // failed is_accepted_version. The new row records the current version, so a new store skips
  // migration.
  if (version.empty()) {
    auto r = db->execute(
        "INSERT INTO store_binding(singleton, schema_version, project_id, root_fingerprint) VALUES(1, ?1, ?2, ?3)",
        kStoreSchemaVersion, project_id, root_fingerprint);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
  }
  // Committing ends the write transaction before any migration statement runs.
  if (auto r = tx->commit(); !r) return std::unexpected(store_error(std::move(r.error())));

  // The migration runs statement by statement outside the transaction: columns it has added
  // stay when it is cut short. The version moves last, so it then runs again on the next open.
  if (!version.empty() && version != kStoreSchemaVersion) {
    if (auto r = migrate_runtime_events(*db, project_id, worker_id); !r) return std::unexpected(std::move(r.error()));
    auto r = db->execute("UPDATE store_binding SET schema_version = ?1 WHERE singleton = 1", kStoreSchemaVersion);
    if (!r) return std::unexpected(store_error(std::move(r.error())));
  }

  // Another process may truncate the file or rename another over it while this store is open;
  // every later write checks first that the path still names the file open here.
  if (auto r = db->guard_file(path); !r) return std::unexpected(store_error(std::move(r.error())));

  // The project id becomes the store's scope id, which claim_session_run writes into new session
  // rows.
  return std::make_shared<SessionStore>(SessionStore::PassKey{}, std::string(project_id), std::string(worker_id),
                                        std::move(*db));
}

}  // namespace zavik::runtime
