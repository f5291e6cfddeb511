// The thin SQLite layer: bound parameters, row reads, and transactions that never stay open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_support.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/sqlite.h"

namespace zavik::runtime::test {
namespace {

class StoreSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = raw_db(dir_ / "layer.db");
    exec(db_,
         "PRAGMA foreign_keys=ON;"
         "CREATE TABLE parent (id TEXT PRIMARY KEY);"
         "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY "
         "DEFERRED, n INTEGER, note TEXT);");
  }
  std::int64_t count(std::string_view table) {
    return query_int(db_, std::string("SELECT COUNT(*) FROM ") + std::string(table)).value_or(-1);
  }
  TempDir dir_;
  sqlite::Db db_;
};

TEST_F(StoreSqlite, ValuesTravelOnlyAsBoundParameters) {
  // A text that would end the statement if it were pasted into the SQL.
  const std::string hostile = "x'); DROP TABLE parent; --";
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES(?1)", hostile).has_value());
  auto row = db_.query_row("SELECT id FROM parent WHERE id = ?1", hostile);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->text(0).value(), hostile);
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(StoreSqlite, RowReadsCheckTypesAndReportNoRows) {
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('p')").has_value());
  ASSERT_TRUE(db_.execute("INSERT INTO child(id, parent_id, n, note) VALUES(?1, ?2, ?3, ?4)", "c", "p",
                          std::int64_t{-7}, std::optional<std::string>())
                  .has_value());
  auto row = db_.query_row("SELECT n, note, id FROM child");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->integer(0).value(), -7);
  EXPECT_EQ(row->optional_text(1).value(), std::nullopt);
  EXPECT_EQ(row->text(1).error().kind, sqlite::Error::Kind::ColumnType);  // NULL is not text
  EXPECT_EQ(row->integer(2).error().kind, sqlite::Error::Kind::ColumnType);

  auto none = db_.query_row("SELECT id FROM child WHERE id = ?1", "missing");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, sqlite::Error::Kind::NoRows);
}

TEST_F(StoreSqlite, EngineErrorsCarryTheExtendedCode) {
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('p')").has_value());
  auto dup = db_.execute("INSERT INTO parent(id) VALUES('p')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);

  auto bad = db_.prepare("SELECT nope FROM parent");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("no such column"), std::string::npos);
}

TEST_F(StoreSqlite, UncommittedTransactionRollsBack) {
  {
    auto tx = sqlite::Transaction::begin_immediate(db_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('gone')").has_value());
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count("parent"), 0);
}

TEST_F(StoreSqlite, FailedCommitRollsBackAndLeavesNoTransaction) {
  // A deferred foreign key is checked only at COMMIT, so the COMMIT itself fails.
  auto tx = sqlite::Transaction::begin_immediate(db_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('kept-out')").has_value());
  ASSERT_TRUE(db_.execute("INSERT INTO child(id, parent_id) VALUES('c', 'no-such-parent')").has_value());
  auto committed = tx->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count("parent"), 0);
  EXPECT_EQ(count("child"), 0);
  // The connection is usable afterwards.
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('after')").has_value());
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(StoreSqlite, RunInTransactionUndoesEarlierStatementsOnFailure) {
  auto result = run_in_transaction(db_, [&]() -> std::expected<int, StoreError> {
    if (auto r = db_.execute("INSERT INTO parent(id) VALUES('first')"); !r) return std::unexpected(store_error(r.error()));
    if (auto r = db_.execute("INSERT INTO parent(id) VALUES('first')"); !r) return std::unexpected(store_error(r.error()));
    return 1;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count("parent"), 0);

  auto thrown = [&] {
    (void)run_in_transaction(db_, [&]() -> std::expected<int, StoreError> {
      (void)db_.execute("INSERT INTO parent(id) VALUES('x')");
      throw std::runtime_error("fault");
    });
  };
  EXPECT_THROW(thrown(), std::runtime_error);
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count("parent"), 0);
}

TEST_F(StoreSqlite, SecondWriterWaitsThenFailsWhileFirstHoldsTheLock) {
  auto other = raw_db(dir_ / "layer.db");
  sqlite3_busy_timeout(other.handle(), 1);  // keep the test short; the default is 5000 ms
  auto tx = sqlite::Transaction::begin_immediate(db_);
  ASSERT_TRUE(tx.has_value());
  auto second = sqlite::Transaction::begin_immediate(other);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code & 0xff, SQLITE_BUSY);
  EXPECT_FALSE(other.in_transaction());
}

}  // namespace
}  // namespace zavik::runtime::test
