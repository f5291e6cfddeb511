// The projection store on real database files in a scratch folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "scratch_folder.h"
#include "zavik/runtime/projection_store.h"

namespace zavik::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::write_file;

// Builds an event whose fields are all fixed except the id, the payload and the sequence; the
// default sequence 3 is the one checked in the receipt.
RuntimeEvent event(std::string id, json::Value payload, std::uint64_t sequence = 3) {
  RuntimeEvent e;
  e.event_id = std::move(id);
  e.worker_instance_id = "worker_1";
  e.scope_id = "project_1";
  e.session_id = "s1";
  e.run_id = "run_1";
  e.turn_id = "turn_run_1_1";
  e.sequence = sequence;
  e.causation_id = "evt_prev";
  e.correlation_id = "run_1";
  e.event_type = "message.delta";
  e.payload = std::move(payload);
  return e;
}

std::int64_t count(sqlite::Db& db, std::string_view table) {
  // The table name is concatenated because it cannot be bound; only literal names are passed.
  const std::string sql = "SELECT COUNT(*) FROM " + std::string(table);
  return db.query_row(sql)->integer(0).value();
}

// `reader_` is a second connection used to inspect and tamper with the store's tables; `path_`
// reads `scratch_`, so `scratch_` must stay declared before it.
class ProjectionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_projection_store(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store_ = *opened;
    reader_ = sqlite::Db::open(path_).value();
  }

  ScratchFolder scratch_;
  fs::path path_ = scratch_ / "sessions.projection.db";
  std::shared_ptr<ProjectionStore> store_;
  sqlite::Db reader_;
};

TEST_F(ProjectionStoreTest, ProjectingTwiceCopiesOnce) {
  json::Object payload;
  payload.insert("b", json::Value::from_u64(1));
  // "b" is inserted before "a", yet the stored text lists "a" first: payload_json does not follow
  // insertion order.
  payload.insert("a", json::Value(json::Array{json::Value(true), json::Value()}));
  const RuntimeEvent e = event("evt_1", json::Value(std::move(payload)));

  auto first = store_->project_event(e);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(*first);
  auto second = store_->project_event(e);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // false means a receipt already existed; the second call copies nothing.
  EXPECT_FALSE(*second);

  EXPECT_EQ(count(reader_, "projected_events"), 1);
  EXPECT_EQ(count(reader_, "projection_receipts"), 1);
  auto copy = reader_.query_row("SELECT event_type, payload_json FROM projected_events WHERE event_id = 'evt_1'");
  EXPECT_EQ(copy->text(0).value(), "message.delta");
  EXPECT_EQ(copy->text(1).value(), R"({"a":[true,null],"b":1})");
  auto receipt = reader_.query_row("SELECT session_id, sequence FROM projection_receipts WHERE event_id = 'evt_1'");
  EXPECT_EQ(receipt->text(0).value(), "s1");
  EXPECT_EQ(receipt->integer(1).value(), 3);
}

TEST_F(ProjectionStoreTest, NullPayload) {
  ASSERT_TRUE(store_->project_event(event("evt_null", json::Value())).value());
  auto copy = reader_.query_row("SELECT payload_json FROM projected_events WHERE event_id = 'evt_null'");
  // A null payload is stored as the text "null", which satisfies NOT NULL.
  EXPECT_EQ(copy->text(0).value(), "null");
}

TEST_F(ProjectionStoreTest, ReceiptWithoutCopyReportsFalseAndWritesNothing) {
  ASSERT_TRUE(reader_.execute("INSERT INTO projection_receipts(event_id, session_id, sequence) VALUES('evt_r', 's9', 1)")
                  .has_value());
  // Only the receipt decides: false comes back even though no copy of the event exists.
  auto r = store_->project_event(event("evt_r", json::Value("x")));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(count(reader_, "projected_events"), 0);
}

TEST_F(ProjectionStoreTest, FailuresLeaveNeitherHalf) {
  // 2^63 does not fit a signed 64-bit column, so binding fails after the copy insert, and the copy
  // is rolled back.
  auto too_big = store_->project_event(event("evt_big", json::Value(), std::uint64_t{1} << 63));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind(), StoreErrorKind::BindingMismatch);
  EXPECT_EQ(count(reader_, "projected_events"), 0);  // the copy was rolled back with it
  EXPECT_EQ(count(reader_, "projection_receipts"), 0);

  // A receipt insert that fails (its table replaced by one that refuses every row) takes the
  // copy back too.
  ASSERT_TRUE(reader_.execute_batch("DROP TABLE projection_receipts; CREATE TABLE projection_receipts("
                                    "event_id TEXT PRIMARY KEY, session_id TEXT NOT NULL CHECK(0), "
                                    "sequence INTEGER NOT NULL);")
                  .has_value());
  // CHECK(0) refuses every receipt row, so the copy inserted in the same transaction is undone.
  auto refused = store_->project_event(event("evt_2", json::Value()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_EQ(count(reader_, "projected_events"), 0);

  // The store stays usable after a failure.
  ASSERT_TRUE(reader_.execute_batch("DROP TABLE projection_receipts; CREATE TABLE projection_receipts("
                                    "event_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, sequence INTEGER NOT NULL);")
                  .has_value());
  // The same id succeeds now, because no receipt was committed by the failed attempt.
  EXPECT_TRUE(store_->project_event(event("evt_2", json::Value())).value());
}

TEST_F(ProjectionStoreTest, ConcurrentDrainsCopyEachEventOnce) {
  // Two connections to one file, as two workers' drains would have: the receipt check and the
  // inserts share one immediate transaction, so each event is copied by exactly one of them.
  auto other = open_projection_store(path_);
  ASSERT_TRUE(other.has_value());
  constexpr int kEvents = 200;
  std::atomic<int> copied{0};
  std::atomic<int> failed{0};
  auto drain = [&](ProjectionStore& store) {
    for (int i = 0; i < kEvents; ++i) {
      // Both drains project the same 200 ids; `copied` counts the true results from both.
      auto r = store.project_event(event("evt_" + std::to_string(i), json::Value::from_u64(i)));
      if (!r) {
        ++failed;
      } else if (*r) {
        ++copied;
      }
    }
  };
  std::thread a([&] { drain(*store_); });
  std::thread b([&] { drain(**other); });
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  // 200 trues in all means each id was copied by exactly one drain; zero failures means contention
  // was waited out rather than reported.
  EXPECT_EQ(copied.load(), kEvents);
  EXPECT_EQ(count(reader_, "projected_events"), kEvents);
  EXPECT_EQ(count(reader_, "projection_receipts"), kEvents);
}

TEST(ProjectionStoreOpen, Failures) {
  ScratchFolder scratch;
  write_file(scratch / "not.db", std::string(4096, 'z'));
  auto not_db = open_projection_store(scratch / "not.db");
  ASSERT_FALSE(not_db.has_value());
  EXPECT_EQ(not_db.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_EQ(not_db.error().text(), "file is not a database");

  // A missing parent folder is a Sqlite error, not Io, and the folder is not created.
  auto no_folder = open_projection_store(scratch / "missing" / "p.db");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_FALSE(fs::exists(scratch / "missing"));
}

TEST(ProjectionStoreOpen, PathBesideTheStore) {
  // Same rule as the staging folder: ".db" is replaced or the suffix is appended.
  EXPECT_EQ(projection_store_path("/data/sessions.db"), fs::path("/data/sessions.projection.db"));
  EXPECT_EQ(projection_store_path("/data/sessions"), fs::path("/data/sessions.projection.db"));
}

TEST(ProjectionStoreOpen, SchemaIsExact) {
  ScratchFolder scratch;
  ASSERT_TRUE(open_projection_store(scratch / "p.db").has_value());
  auto db = sqlite::Db::open(scratch / "p.db").value();
  EXPECT_EQ(db.query_row("PRAGMA journal_mode")->text(0).value(), "wal");
  // Table definitions joined in name order, so the whole schema is compared as one string.
  auto sql = db.query_row("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name)");
  EXPECT_EQ(sql->text(0).value(),
            "CREATE TABLE projected_events(event_id TEXT PRIMARY KEY, event_type TEXT NOT NULL, payload_json TEXT NOT NULL);"
            "CREATE TABLE projection_receipts(event_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, sequence INTEGER NOT NULL)");
  // Reopening an existing store changes nothing.
  ASSERT_TRUE(open_projection_store(scratch / "p.db").has_value());
}

}  // namespace
}  // namespace zavik::runtime
