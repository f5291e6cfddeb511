// The thin SQLite layer: bound parameters, row reads, and transactions that never stay open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store_support.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/sqlite.h"

namespace zavik::runtime::test {
namespace {

// Uses a raw connection with foreign keys on. The child reference is deferred, so a violation
// surfaces only at COMMIT.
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
  // Returns -1 when the count query yields no value, which no real count can equal.
  std::int64_t count(std::string_view table) {
    return query_int(db_, std::string("SELECT COUNT(*) FROM ") + std::string(table)).value_or(-1);
  }
  TempDir dir_;
  sqlite::Db db_;
};

TEST_F(StoreSqlite, ValuesTravelOnlyAsBoundParameters) {
  // A text that would end the statement if it were pasted into the SQL.
  const std::string hostile = "x'); DROP TABLE parent; --";
  // The same text is bound on insert and on lookup. One row, read back unchanged, shows the text
  // was stored as data.
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES(?1)", hostile).has_value());
  auto row = db_.query_row("SELECT id FROM parent WHERE id = ?1", hostile);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->text(0).value(), hostile);
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(StoreSqlite, RowReadsCheckTypesAndReportNoRows) {
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('p')").has_value());
  // Parameters may be text, int64 or an empty optional, which binds NULL.
  ASSERT_TRUE(db_.execute("INSERT INTO child(id, parent_id, n, note) VALUES(?1, ?2, ?3, ?4)", "c", "p",
                          std::int64_t{-7}, std::optional<std::string>())
                  .has_value());
  auto row = db_.query_row("SELECT n, note, id FROM child");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->integer(0).value(), -7);
  // optional_text maps NULL to nullopt, while text refuses NULL.
  EXPECT_EQ(row->optional_text(1).value(), std::nullopt);
  EXPECT_EQ(row->text(1).error().kind, sqlite::Error::Kind::ColumnType);  // NULL is not text
  // Column 2 holds the text "c", and integer() refuses it rather than converting.
  EXPECT_EQ(row->integer(2).error().kind, sqlite::Error::Kind::ColumnType);

  auto none = db_.query_row("SELECT id FROM child WHERE id = ?1", "missing");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, sqlite::Error::Kind::NoRows);
}

TEST_F(StoreSqlite, EngineErrorsCarryTheExtendedCode) {
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('p')").has_value());
  auto dup = db_.execute("INSERT INTO parent(id) VALUES('p')");
  ASSERT_FALSE(dup.has_value());
  // The error carries the extended primary-key code, not the bare SQLITE_CONSTRAINT.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);

  // Compile errors come out of prepare and carry the engine's message.
  auto bad = db_.prepare("SELECT nope FROM parent");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("no such column"), std::string::npos);
}

TEST_F(StoreSqlite, UncommittedTransactionRollsBack) {
  {
    // tx leaves scope without commit, and the checks after the block show everything was rolled
    // back.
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
  // The failed commit must roll back the whole transaction, so the valid 'kept-out' parent is gone
  // too.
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
  // The second insert duplicates the first. The whole transaction is undone, so 'first' is not
  // kept either.
  auto result = run_in_transaction(db_, [&]() -> std::expected<int, StoreError> {
    if (auto r = db_.execute("INSERT INTO parent(id) VALUES('first')"); !r) return std::unexpected(store_error(r.error()));
    if (auto r = db_.execute("INSERT INTO parent(id) VALUES('first')"); !r) return std::unexpected(store_error(r.error()));
    return 1;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count("parent"), 0);

  // An exception thrown from the body propagates to the caller, and the transaction is still
  // rolled back.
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
  // A second connection to the same file competes for the write lock.
  auto other = raw_db(dir_ / "layer.db");
  sqlite3_busy_timeout(other.handle(), 1);  // keep the test short; the default is 5000 ms
  auto tx = sqlite::Transaction::begin_immediate(db_);
  ASSERT_TRUE(tx.has_value());
  auto second = sqlite::Transaction::begin_immediate(other);
  ASSERT_FALSE(second.has_value());
  // Masking the low 8 bits strips the extended part, because extended codes keep their base code
  // in the low byte.
  EXPECT_EQ(second.error().code & 0xff, SQLITE_BUSY);
  // A failed begin leaves the other connection with no transaction open.
  EXPECT_FALSE(other.in_transaction());
}

// Statements the connection holds compiled (kept ones and those handed out).
int compiled_statements(sqlite::Db& db) {
  int n = 0;
  // sqlite3_next_stmt starting from nullptr walks every prepared statement on the handle.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.handle(), s)) {
    ++n;
  }
  return n;
}

TEST_F(StoreSqlite, EachFixedTextIsCompiledOnceAndComesBackClean) {
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('a'), ('b'), ('c')").has_value());
  // Fifty queries with one text may add only one compiled statement, so the kept statement is
  // reused.
  const int before = compiled_statements(db_);
  for (int i = 0; i < 50; ++i) {
    auto row = db_.query_row("SELECT ?1, (SELECT COUNT(*) FROM parent)", "bound");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->text(0).value(), "bound");
  }
  EXPECT_EQ(compiled_statements(db_), before + 1);

  // Handed out again: reset to its first row, and with no value left bound.
  auto unbound = db_.query_row("SELECT ?1, (SELECT COUNT(*) FROM parent)");
  ASSERT_TRUE(unbound.has_value());
  EXPECT_TRUE(unbound->is_null(0));
  {
    // This scan is stepped twice and then dropped mid-result.
    auto scan = db_.prepare("SELECT id FROM parent ORDER BY id");
    ASSERT_TRUE(scan.has_value());
    ASSERT_TRUE(scan->step().value());
    ASSERT_TRUE(scan->step().value());
    EXPECT_EQ(scan->text(0).value(), "b");
  }  // given back in the middle of its rows
  // Prepared again, the same text starts at row "a", so it was reset when given back.
  auto scan = db_.prepare("SELECT id FROM parent ORDER BY id");
  ASSERT_TRUE(scan.has_value());
  ASSERT_TRUE(scan->step().value());
  EXPECT_EQ(scan->text(0).value(), "a");
}

TEST_F(StoreSqlite, StatementGivenBackMidReadOrAfterAFailureHoldsNoLock) {
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('a'), ('b')").has_value());
  auto other = raw_db(dir_ / "layer.db");
  sqlite3_busy_timeout(other.handle(), 1);
  // A second round shows that reusing the kept statement also leaves no lock behind.
  for (int round = 0; round < 2; ++round) {
    {
      auto scan = db_.prepare("SELECT id FROM parent");
      ASSERT_TRUE(scan.has_value());
      ASSERT_TRUE(scan->step().value());  // a read lock is held from here
    }
    // Writing needs every read of the file to have ended (this file is not in WAL mode).
    auto tx = sqlite::Transaction::begin_immediate(other);
    // With a 1 ms busy timeout, this begin would fail if the dropped scan still held its read
    // lock.
    ASSERT_TRUE(tx.has_value()) << round;
    ASSERT_TRUE(other.execute("INSERT INTO parent(id) VALUES(?1)", "w" + std::to_string(round)).has_value());
    ASSERT_TRUE(tx->commit().has_value()) << round;
  }
  // A failed step, twice, then the same statement succeeds.
  for (int i = 0; i < 2; ++i) {
    // The same text fails twice on the duplicate, then succeeds with a new value.
    auto dup = db_.execute("INSERT INTO parent(id) VALUES(?1)", "a");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_TRUE(db_.execute("INSERT INTO parent(id) VALUES(?1)", "fresh").has_value());
  // Two starting rows plus w0, w1 and fresh make 5.
  EXPECT_EQ(count("parent"), 5);
}

TEST_F(StoreSqlite, SameTextOpenTwiceGetsTwoStatements) {
  ASSERT_TRUE(db_.execute("INSERT INTO parent(id) VALUES('a'), ('b')").has_value());
  const int before = compiled_statements(db_);
  const std::string_view sql = "SELECT id FROM parent WHERE id >= ?1 ORDER BY id";
  // outer stays out while query_row runs the same text, so a second statement must be compiled for
  // the inner call.
  auto outer = db_.prepare(sql);
  ASSERT_TRUE(outer.has_value());
  outer->bind_all("a");
  std::vector<std::string> seen;
  while (outer->step().value()) {
    auto inner = db_.query_row(sql, "b");
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->text(0).value(), "b");
    seen.push_back(outer->text(0).value());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // Assigning to outer gives its statement back before the count is taken.
  outer = db_.prepare("SELECT 1").value();
  // The one kept for the text, and the other text's; the second statement was finalized.
  EXPECT_EQ(compiled_statements(db_), before + 2);
}

TEST_F(StoreSqlite, StatementsOutliveAMovedOrClosedConnection) {
  // The statement is prepared on one Db, which is then moved. held must keep working after the
  // move.
  auto moved_from = raw_db(dir_ / "layer.db");
  auto held = moved_from.prepare("SELECT COUNT(*) FROM parent");
  ASSERT_TRUE(held.has_value());
  sqlite::Db moved = std::move(moved_from);
  ASSERT_TRUE(held->step().value());
  EXPECT_EQ(held->integer(0).value(), 0);
  // reset ends held's read before the next query.
  held->reset();
  auto again = moved.query_row("SELECT COUNT(*) FROM parent");
  ASSERT_TRUE(again.has_value());

  // Closing the connection while a statement is out: the statement is finalized when it goes.
  auto still_out = moved.prepare("SELECT id FROM parent");
  ASSERT_TRUE(still_out.has_value());
  moved = sqlite::Db();
  EXPECT_FALSE(moved.is_open());
  // Prepare on the closed Db returns an error.
  auto closed = moved.prepare("SELECT 1");
  EXPECT_FALSE(closed.has_value());
}

}  // namespace
}  // namespace zavik::runtime::test
