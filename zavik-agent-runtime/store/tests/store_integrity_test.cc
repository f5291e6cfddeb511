// The integrity check and the two backups.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_support.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime::test {
namespace {

// Zeroes the cell count of an index's root page: the file stays readable but the index no
// longer holds the table's rows.
void damage_index_page(const std::filesystem::path& path, std::string_view index) {
  std::int64_t root = 0, page_size = 0;
  {
    auto db = raw_db(path);
    // The root page number of the named index comes from sqlite_schema, where pages are numbered
    // from 1.
    auto row = db.query_row("SELECT rootpage FROM sqlite_schema WHERE name = ?1", index);
    ASSERT_TRUE(row.has_value());
    root = row->integer(0).value();
    page_size = query_int(db, "PRAGMA page_size").value();
  }
  // Only the main file is edited, so a non-empty WAL could still hold a newer copy of the page and
  // hide the damage.
  ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal") && std::filesystem::file_size(path.string() + "-wal") > 0);
  std::string bytes = read_file(path);
  // Page n starts at (n - 1) times the page size. For example, root page 5 with 4096-byte pages
  // starts at byte 16384.
  const auto offset = static_cast<std::size_t>((root - 1) * page_size);
  ASSERT_LT(offset + 5, bytes.size());
  // In the SQLite file format, a page that starts with byte 0x0a is a leaf index page, and its
  // bytes 3 and 4 hold the big-endian cell count.
  ASSERT_EQ(static_cast<unsigned char>(bytes[offset]), 0x0a);  // a leaf index page
  bytes[offset + 3] = 0;
  bytes[offset + 4] = 0;
  write_file(path, bytes);
}

// Inserts events and their outbox rows directly, without going through the store, with ids like
// "s1-e1" and sequences 1 to count. INSERT OR IGNORE lets the session row already exist.
void add_raw_events(sqlite::Db& db, int count, std::string_view session = "s1") {
  ASSERT_TRUE(db.execute("INSERT OR IGNORE INTO sessions(session_id, project_id) VALUES(?1, ?2)", session, kProject)
                  .has_value());
  for (int i = 1; i <= count; ++i) {
    const std::string id = std::string(session) + "-e" + std::to_string(i);
    ASSERT_TRUE(db.execute("INSERT INTO runtime_events(event_id, worker_instance_id, scope_id, session_id, run_id, "
                           "sequence, causation_id, correlation_id, event_type, payload_json) VALUES(?1, ?2, ?3, "
                           "?4, 'r1', ?5, 'r1', 'r1', 'session.started', '{}')",
                           id, kWorker, kProject, session, std::int64_t{i})
                    .has_value());
    ASSERT_TRUE(db.execute("INSERT INTO projection_outbox(event_id, session_id, sequence) VALUES(?1, ?2, ?3)", id,
                           session, std::int64_t{i})
                    .has_value());
  }
}

TEST(StoreIntegrity, HealthyStorePasses) {
  TempDir dir;
  auto store = open_store(dir / "sessions.db");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->check_store_integrity().has_value());
}

TEST(StoreIntegrity, DamagedIndexFailsWithTheIntegrityText) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  {
    // The store is opened and closed first, so the schema exists before the raw rows are added.
    ASSERT_NE(open_store(path), nullptr);
    auto db = raw_db(path);
    add_raw_events(db, 20);
  }
  // Only the integrity check finds the damaged index, and it reports a fixed text rather than
  // SQLite's detail.
  damage_index_page(path, "projection_outbox_cursor");
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  auto checked = store->check_store_integrity();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), StoreErrorKind::IntegrityFailed);
  EXPECT_EQ(checked.error().text(), "session store failed integrity validation");
}

TEST(StoreBackup, ClosedFileBackupIncludesEventsStillInTheWal) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  { ASSERT_NE(open_store(path), nullptr); }
  // A writer that keeps its WAL: automatic checkpoints off and the connection left open.
  auto writer = raw_db(path);
  exec(writer, "PRAGMA wal_autocheckpoint=0;");
  add_raw_events(writer, 3);
  // The three events are still only in the WAL file when the backup is taken, so the counts below
  // show that the backup copies them too.
  ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 0u);

  // The apostrophe in the folder name checks that the path reaches the file system unchanged.
  const auto backup = dir / "it's a folder" / "sessions.preflight.bak";
  std::filesystem::create_directories(backup.parent_path());
  ASSERT_TRUE(backup_store_file(path, backup).has_value());

  auto copy = raw_db(backup);
  EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM runtime_events"), 3);
  EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM projection_outbox"), 3);
  // The binding row is copied as well, at schema version 4.
  EXPECT_EQ(query_text(copy, "SELECT schema_version || '|' || project_id || '|' || root_fingerprint FROM store_binding"),
            "4|" + std::string(kProject) + "|" + std::string(kFingerprint));
}

TEST(StoreBackup, OpenStoreBackupWritesExactlyThePathGiven) {
  TempDir dir;
  auto store = open_store(dir / "sessions.db");
  ASSERT_NE(store, nullptr);
  // Quotes and SQL-looking text in the path reach the file system unchanged.
  const auto backup = dir / "o'brien'); DROP TABLE sessions; --.bak";
  ASSERT_TRUE(store->backup_open_store(backup).has_value());
  ASSERT_TRUE(std::filesystem::exists(backup));
  auto copy = raw_db(backup);
  // The copy is a complete database containing the sessions table, and the store still passes its
  // check after the backup.
  EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'sessions'"), 1);
  EXPECT_TRUE(store->check_store_integrity().has_value());
}

TEST(StoreBackup, ExistingNonEmptyTargetIsRefusedAndKept) {
  TempDir dir;
  auto store = open_store(dir / "sessions.db");
  ASSERT_NE(store, nullptr);
  const auto backup = dir / "sessions.preflight.bak";
  // A non-empty file at the target makes the backup fail with kind Sqlite, and the file keeps its
  // bytes.
  write_file(backup, "previous backup bytes");
  auto refused = store->backup_open_store(backup);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_EQ(read_file(backup), "previous backup bytes");

  // A target inside a folder that does not exist is refused with the same kind.
  auto missing_folder = backup_store_file(dir / "sessions.db", dir / "no-such-folder" / "x.bak");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().kind(), StoreErrorKind::Sqlite);
}

}  // namespace
}  // namespace zavik::runtime::test
