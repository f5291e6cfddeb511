// Opening a session store: folders, pragmas, schema, the binding row and its refusals, and the
// poisoned mutex.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store_support.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime::test {
namespace {

// Lists user objects of one type in creation order. The NOT LIKE filter drops SQLite's internal
// objects, such as automatic indexes.
std::vector<std::string> names_of(sqlite::Db& db, std::string_view type) {
  std::vector<std::string> names;
  auto stmt = db.prepare("SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  EXPECT_TRUE(stmt.has_value());
  stmt->bind(1, type);
  while (stmt->step().value_or(false)) names.push_back(stmt->text(0).value());
  return names;
}

TEST(StoreOpen, FreshStoreCreatesFoldersSchemaAndBinding) {
  TempDir dir;
  // The open creates both missing folders, a and b.
  const auto path = dir / "a/b/sessions.db";
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->scope_id(), kProject);
  EXPECT_EQ(store->worker_instance_id(), kWorker);

  auto db = raw_db(path);
  // The store has eleven tables and three indexes, listed in the order they are created.
  EXPECT_EQ(names_of(db, "table"),
            (std::vector<std::string>{"store_binding", "sessions", "session_run_inputs", "recovery_dispatches",
                                      "runtime_events", "projection_outbox", "checkpoints", "session_budgets",
                                      "artifact_staging", "legacy_transcripts", "active_session_imports"}));
  EXPECT_EQ(names_of(db, "index"),
            (std::vector<std::string>{"projection_outbox_cursor", "projection_outbox_undelivered",
                                      "checkpoints_latest"}));
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(db, "SELECT schema_version || '|' || project_id || '|' || root_fingerprint FROM store_binding"),
            "4|" + std::string(kProject) + "|" + std::string(kFingerprint));

  // The store's own connection enforces foreign keys.
  auto fk = store->with_connection([](sqlite::Db& c) -> std::expected<std::int64_t, StoreError> {
    auto row = c.query_row("PRAGMA foreign_keys");
    if (!row) return std::unexpected(store_error(row.error()));
    return row->integer(0).value_or(-1);
  });
  EXPECT_EQ(fk.value(), 1);
}

TEST(StoreOpen, ReopenWithSameBindingChangesNothing) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  { ASSERT_NE(open_store(path), nullptr); }
  { ASSERT_NE(open_store(path), nullptr); }
  auto db = raw_db(path);
  // Opening twice with the same binding leaves a single binding row at version 4.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM store_binding"), 1);
  EXPECT_EQ(query_text(db, "SELECT schema_version FROM store_binding"), "4");
}

TEST(StoreOpen, EmptyBindingTableIsTreatedAsNew) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  {
    auto db = raw_db(path);
    // A binding table with no row in it is filled in as if the store were new.
    exec(db,
         "CREATE TABLE store_binding (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), schema_version TEXT NOT "
         "NULL, project_id TEXT NOT NULL, root_fingerprint TEXT NOT NULL);");
  }
  ASSERT_NE(open_store(path), nullptr);
  auto db = raw_db(path);
  EXPECT_EQ(query_text(db, "SELECT schema_version || '|' || project_id FROM store_binding"),
            "4|" + std::string(kProject));
}

// One refused open: the version written into the existing store, and the project and fingerprint
// passed to the open.
struct Refusal {
  const char* name;
  std::string version;  // stored schema version
  std::string project;  // project id given to the open
  std::string fingerprint;
};

TEST(StoreOpen, BindingRefusalsKeepTheFileAndShowTheBindingText) {
  // The upper-cased fingerprint shows that the fingerprint comparison is case-sensitive.
  std::string upper_fingerprint(kFingerprint);
  for (auto& c : upper_fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Versions are compared as exact text, so "04", "4 " and the empty string are refused just like
  // 0 and 5.
  const std::vector<Refusal> cases = {
      {"other project", "4", "project_beta", std::string(kFingerprint)},
      {"fingerprint in other letter case", "4", std::string(kProject), upper_fingerprint},
      {"version 5", "5", std::string(kProject), std::string(kFingerprint)},
      {"version 0", "0", std::string(kProject), std::string(kFingerprint)},
      {"version 04", "04", std::string(kProject), std::string(kFingerprint)},
      {"version 4 and a space", "4 ", std::string(kProject), std::string(kFingerprint)},
      {"empty version", "", std::string(kProject), std::string(kFingerprint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "sessions.db";
    ASSERT_NE(open_store(path), nullptr);
    {
      auto db = raw_db(path);
      ASSERT_TRUE(db.execute("UPDATE store_binding SET schema_version = ?1", c.version).has_value());
    }
    auto refused = open_session_store(path, c.project, c.fingerprint, kWorker);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StoreErrorKind::BindingMismatch);
    EXPECT_EQ(format_store_error(refused.error()), "session store binding does not match worker scope");
    // The refused open leaves the binding row exactly as written, version included.
    auto db = raw_db(path);
    EXPECT_EQ(query_text(db, "SELECT schema_version || '|' || project_id || '|' || root_fingerprint FROM store_binding"),
              c.version + "|" + std::string(kProject) + "|" + std::string(kFingerprint));
  }
}

TEST(StoreOpen, ParentThatIsAFileGivesTheBindingText) {
  TempDir dir;
  write_file(dir / "plain", "not a folder");
  // A parent path that is a regular file fails with the binding text rather than a file-system
  // error.
  auto refused = open_session_store(dir / "plain" / "sessions.db", kProject, kFingerprint, kWorker);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "session store binding does not match worker scope");
}

TEST(StoreOpen, FileThatIsNotADatabaseGivesTheDatabaseError) {
  TempDir dir;
  // 4096 bytes of 'z' lack the SQLite header, so SQLite's own message comes back with kind Sqlite.
  write_file(dir / "sessions.db", std::string(4096, 'z'));
  auto refused = open_session_store(dir / "sessions.db", kProject, kFingerprint, kWorker);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_EQ(refused.error().text(), "file is not a database");
}

TEST(StoreOpen, FaultInsideTheLockPoisonsEveryLaterOperation) {
  TempDir dir;
  auto store = open_store(dir / "sessions.db");
  ASSERT_NE(store, nullptr);
  // An exception thrown inside the lock passes out to the caller and leaves the store poisoned.
  EXPECT_THROW((void)store->with_connection([](sqlite::Db&) -> std::expected<void, StoreError> {
    throw std::runtime_error("fault in a critical section");
  }),
               std::runtime_error);
  auto integrity = store->check_store_integrity();
  ASSERT_FALSE(integrity.has_value());
  EXPECT_EQ(integrity.error().text(), "session store mutex was poisoned");
  auto called = false;
  // Once the store is poisoned, it refuses before running the callback, so called stays false.
  auto other = store->with_transaction([&](sqlite::Db&) -> std::expected<void, StoreError> {
    called = true;
    return {};
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(other.error().kind(), StoreErrorKind::MutexPoisoned);
}

// Connections opening one new store at the same moment: each either opens it or is refused
// with the binding text, never with a lock or constraint error, and the store ends with one
// binding row. Each round starts from a missing file, where the race is.
TEST(StoreOpen, ConcurrentOpensOfANewStoreAllSucceed) {
  TempDir dir;
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    // Each round uses a new file name, so every open races to create the file.
    const auto path = dir / ("sessions-" + std::to_string(round) + ".db");
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Every other thread claims another project: it must get the binding text or win.
      const std::string project = t % 2 == 0 ? std::string(kProject) : "project_beta";
      threads.emplace_back([&, t, project] {
        auto store = open_session_store(path, project, kFingerprint, kWorker);
        if (!store) errors[t] = format_store_error(store.error());
      });
    }
    for (auto& t : threads) t.join();
    auto db = raw_db(path);
    const auto winner = query_text(db, "SELECT project_id FROM store_binding");
    ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM store_binding"), 1);
    for (int t = 0; t < kThreads; ++t) {
      // A thread succeeds exactly when its project matches the winning binding. For example, if
      // project_beta wins, the even threads get the binding text and the odd threads open the
      // store.
      const bool same = (t % 2 == 0) == (*winner == kProject);
      EXPECT_EQ(errors[t], same ? "" : std::string(kBindingMismatchText)) << "round " << round << ", thread " << t;
    }
  }
}

// Stored integers are signed 64-bit. 2^63 - 1 is the largest value that converts either way, while
// 2^63 and negative values are refused with BindingMismatch.
TEST(StoreOpen, NumbersCrossAsSigned64Bit) {
  EXPECT_EQ(to_stored_int(0).value(), 0);
  EXPECT_EQ(to_stored_int((std::uint64_t{1} << 63) - 1).value(), INT64_MAX);
  EXPECT_EQ(to_stored_int(std::uint64_t{1} << 63).error().kind(), StoreErrorKind::BindingMismatch);
  EXPECT_EQ(from_stored_int(INT64_MAX).value(), (std::uint64_t{1} << 63) - 1);
  EXPECT_EQ(from_stored_int(-1).error().kind(), StoreErrorKind::BindingMismatch);
}

}  // namespace
}  // namespace zavik::runtime::test
