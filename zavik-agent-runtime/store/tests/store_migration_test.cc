// Stores written at schema versions "1", "2" and "3" open as version "4": missing event columns
// are added, every event is stamped with the opening worker and project, and empty correlation
// and causation ids are filled in.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "store_support.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime::test {
namespace {

// Holds one event's migrated fields. The defaulted equality lets whole maps be compared in a
// single expectation.
struct MigratedEvent {
  std::string worker, scope, causation, correlation;
  std::optional<std::string> turn;
  bool operator==(const MigratedEvent&) const = default;
};

// Keys events by event_id, so the comparison does not depend on row order. A NULL turn_id reads as
// an empty optional.
std::map<std::string, MigratedEvent> events_of(sqlite::Db& db) {
  std::map<std::string, MigratedEvent> out;
  auto stmt = db.prepare(
      "SELECT event_id, worker_instance_id, scope_id, causation_id, correlation_id, turn_id FROM runtime_events");
  EXPECT_TRUE(stmt.has_value());
  while (stmt->step().value_or(false)) {
    out[stmt->text(0).value()] = MigratedEvent{stmt->text(1).value(), stmt->text(2).value(), stmt->text(3).value(),
                                               stmt->text(4).value(), stmt->optional_text(5).value()};
  }
  return out;
}

// Returns the column names of runtime_events in declaration order.
std::vector<std::string> event_columns(sqlite::Db& db) {
  std::vector<std::string> names;
  auto stmt = db.prepare("SELECT name FROM pragma_table_info('runtime_events') ORDER BY cid");
  while (stmt->step().value_or(false)) names.push_back(stmt->text(0).value());
  return names;
}

TEST(StoreMigration, OlderVersionsMigrateToFour) {
  const std::string w(kWorker), p(kProject);
  for (std::string version : {"1", "2", "3"}) {
    SCOPED_TRACE("version " + version);
    // Each version gets its own folder and legacy file.
    TempDir dir;
    const auto path = dir / "sessions.db";
    write_legacy_store(path, version);
    ASSERT_NE(open_store(path), nullptr);

    auto db = raw_db(path);
    EXPECT_EQ(query_text(db, "SELECT schema_version FROM store_binding"), "4");
    const auto columns = event_columns(db);
    for (const char* c : {"causation_id", "correlation_id", "worker_instance_id", "scope_id", "turn_id",
                          "model_call_id", "tool_call_id", "idempotency_key"}) {
      EXPECT_NE(std::find(columns.begin(), columns.end(), c), columns.end()) << c;
    }
    // Values filled in before the migration are kept; only empty ones are derived.
    const bool kept = version != "1";
    // Derived causation is the id of the event one sequence earlier in the same session, or the
    // run id when there is no such event. Derived correlation is the run id.
    std::map<std::string, MigratedEvent> expected = {
        {"e1", {w, p, "r1", "r1", version == "3" ? std::optional<std::string>("turn_r1_1") : std::nullopt}},
        {"e2", {w, p, kept ? "kept-cause" : "e1", kept ? "kept-corr" : "r1", std::nullopt}},
        {"e3", {w, p, "e2", "r2", std::nullopt}},  // previous event of the session, another run
        {"f1", {w, p, "r3", "r3", std::nullopt}},
        {"f3", {w, p, "r3", "r3", std::nullopt}},  // no event at sequence 2: its own run id
    };
    EXPECT_EQ(events_of(db), expected);
  }
}

TEST(StoreMigration, InterruptedMigrationKeepsTheVersionAndRunsAgain) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  write_legacy_store(path, "2");
  {
    auto db = raw_db(path);
    // The trigger makes every UPDATE of an event fail, so the open fails at the stamping step.
    exec(db, "CREATE TRIGGER refuse_stamp BEFORE UPDATE ON runtime_events BEGIN SELECT RAISE(ABORT, 'stamping refused'); END;");
  }
  auto failed = open_session_store(path, kProject, kFingerprint, kWorker);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_EQ(failed.error().text(), "stamping refused");
  {
    auto db = raw_db(path);
    // The failed open leaves the stored version at "2", so the next open runs the migration again.
    EXPECT_EQ(query_text(db, "SELECT schema_version FROM store_binding"), "2");
    // The columns added before the failure stay; the stamping did not happen.
    EXPECT_EQ(query_text(db, "SELECT worker_instance_id FROM runtime_events WHERE event_id = 'e1'"), "worker_legacy");
    exec(db, "DROP TRIGGER refuse_stamp;");
  }
  // With the trigger gone, the same file opens and reaches version 4, with its events stamped with
  // this worker and project.
  ASSERT_NE(open_store(path), nullptr);
  auto db = raw_db(path);
  EXPECT_EQ(query_text(db, "SELECT schema_version FROM store_binding"), "4");
  EXPECT_EQ(query_text(db, "SELECT worker_instance_id || '|' || scope_id || '|' || causation_id FROM runtime_events "
                           "WHERE event_id = 'e3'"),
            std::string(kWorker) + "|" + std::string(kProject) + "|e2");
}

TEST(StoreMigration, CurrentVersionIsNotRestamped) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  write_legacy_store(path, "3");
  ASSERT_NE(open_store(path), nullptr);
  // A second open by another worker finds version 4 and leaves the five events as the first open
  // stamped them.
  ASSERT_NE(open_session_store(path, kProject, kFingerprint, "worker_two").value(), nullptr);
  auto db = raw_db(path);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM runtime_events WHERE worker_instance_id = 'worker_one'"), 5);
}

}  // namespace
}  // namespace zavik::runtime::test
