// Latest-checkpoint reads and recovery dispatch records on a real store file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recovery_support.h"
#include "zavik/runtime/checkpoints.h"

namespace zavik::runtime {
namespace {

using testing::SeededStore;

// A flat, comparable copy of a LatestCheckpoint. The unreadable message is reduced to whether one
// is present, and the context is left out, so whole rows can be compared with ==.
struct Row {
  std::string session_id;
  std::string run_id;
  std::uint64_t sequence;
  std::string phase;
  bool streamed_after;
  bool unreadable;
  bool operator==(const Row&) const = default;
};

// Keeps the order of the input, so row indexes match the order read_latest_checkpoints returned.
std::vector<Row> rows_of(const std::vector<LatestCheckpoint>& latest) {
  std::vector<Row> rows;
  for (const LatestCheckpoint& c : latest) {
    rows.push_back({c.session_id, c.run_id, c.sequence, c.phase, c.streamed_after, c.unreadable.has_value()});
  }
  return rows;
}

TEST(RecoveryCheckpoints, LatestPerSessionOrderedBySession) {
  SeededStore s;
  // A store with no checkpoints gives an empty list, not an error.
  auto empty = read_latest_checkpoints(s.store());
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  s.checkpoint("B", "run_b", 5, "sampling");
  s.checkpoint("A", "run_a", 3, "planned");
  s.checkpoint("A", "run_a", 7, "tool_executing", R"({"toolCallId":"call_1"})");
  s.checkpoint("C", "run_c1", 4, "sampling");
  // Both rows tied at C's highest sequence are returned, one per run.
  s.checkpoint("C", "run_c2", 4, "preflight");  // two rows at the highest sequence
  s.session("D");                                // no checkpoints at all
  // B's delta at 6 follows its checkpoint at 5, so streamed_after is true. A's delta at 6 precedes
  // its latest checkpoint at 7, so it is false.
  s.event("B", 6, "message.delta", R"({"content":"x"})");
  s.event("A", 6, "message.delta", R"({"content":"x"})");  // before A's latest checkpoint
  s.event("C", 9, "message.started");                     // not a delta

  auto latest = read_latest_checkpoints(s.store());
  ASSERT_TRUE(latest.has_value()) << latest.error().text();
  auto rows = rows_of(*latest);
  // Four rows: A, B and both of C's. D has no checkpoint and is absent.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Row{"A", "run_a", 7, "tool_executing", false, false}));
  EXPECT_EQ(rows[1], (Row{"B", "run_b", 5, "sampling", true, false}));
  EXPECT_EQ(rows[2].session_id, "C");
  EXPECT_EQ(rows[3].session_id, "C");
  // The order of C's two tied rows is not asserted, only that they are distinct rows.
  EXPECT_NE(rows[2].phase, rows[3].phase);
  EXPECT_NE(rows[2].run_id, rows[3].run_id);
  EXPECT_EQ((*latest)[0].context.get("toolCallId")->as_string(), "call_1");
}

// Rows that cannot be read still come back in session order, flagged as unreadable, instead of
// failing the read.
TEST(RecoveryCheckpoints, UnreadableRowStaysWithItsSession) {
  SeededStore s;
  s.checkpoint("A", "run_a", 2, "sampling", "{not json");
  // A negative sequence is reported as unreadable with the binding-mismatch message, and its
  // sequence reads as 0.
  s.checkpoint("B", "run_b", -1, "sampling");
  s.checkpoint("C", "run_c", 3, "sampling", R"({"ok":true})");
  s.session("D");
  s.exec("INSERT INTO checkpoints(checkpoint_id, session_id, run_id, sequence, phase, context_json, created_at_ms) "
         "VALUES('checkpoint_blob', 'D', 'run_d', 1, 'sampling', x'7b7d', 0)");

  auto latest = read_latest_checkpoints(s.store());
  ASSERT_TRUE(latest.has_value()) << latest.error().text();
  ASSERT_EQ(latest->size(), 4u);
  const LatestCheckpoint& a = (*latest)[0];
  EXPECT_TRUE(a.unreadable.has_value());
  // An unreadable context comes back as JSON null, not as an empty object.
  EXPECT_TRUE(a.context.is_null());
  EXPECT_EQ(a.sequence, 2u);
  const LatestCheckpoint& b = (*latest)[1];
  ASSERT_TRUE(b.unreadable.has_value());
  EXPECT_EQ(*b.unreadable, "session store binding does not match worker scope");
  EXPECT_EQ(b.sequence, 0u);
  const LatestCheckpoint& c = (*latest)[2];
  EXPECT_FALSE(c.unreadable.has_value());
  EXPECT_TRUE(c.context.get("ok")->as_bool());
  const LatestCheckpoint& d = (*latest)[3];
  ASSERT_TRUE(d.unreadable.has_value());  // a blob where text belongs
  EXPECT_EQ(d.run_id, "run_d");
}

// Upserting the same session, run, sequence and action updates the row in place. dispatch_id and
// created_at_ms keep their first values, while updated_at_ms, state and detail take the new ones,
// and a nullopt detail stores NULL.
TEST(RecoveryDispatches, UpsertKeepsOneRowPerCheckpointAndAction) {
  SeededStore s;
  s.session("S");
  ASSERT_TRUE(upsert_recovery_dispatch(s.store(), "S", "run_1", 7, "needs_attention", "needs_attention",
                                       std::string("automatic retry is unsafe for this checkpoint"), 1000)
                  .has_value());
  auto first_id = s.store().with_connection([](sqlite::Db& db) -> std::expected<std::string, StoreError> {
    return db.query_row("SELECT dispatch_id FROM recovery_dispatches")->text(0).value();
  });
  ASSERT_TRUE(first_id.has_value());
  // 41 characters: the 9-character "recovery_" prefix followed by 32 lowercase hex digits, as the
  // next two checks confirm.
  EXPECT_EQ(first_id->size(), 41u);
  EXPECT_EQ(first_id->rfind("recovery_", 0), 0u);
  EXPECT_EQ(first_id->find_first_not_of("0123456789abcdef", 9), std::string::npos);

  ASSERT_TRUE(upsert_recovery_dispatch(s.store(), "S", "run_1", 7, "needs_attention", "completed", std::nullopt, 2000)
                  .has_value());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM recovery_dispatches"), 1);
  // s.count returns the single integer from the query, so here it also reads plain column values
  // and boolean expressions.
  EXPECT_EQ(s.count("SELECT created_at_ms FROM recovery_dispatches"), 1000);
  EXPECT_EQ(s.count("SELECT updated_at_ms FROM recovery_dispatches"), 2000);
  EXPECT_EQ(s.count("SELECT detail IS NULL FROM recovery_dispatches"), 1);
  EXPECT_EQ(s.count("SELECT state = 'completed' FROM recovery_dispatches"), 1);
  auto same_id = s.store().with_connection([](sqlite::Db& db) -> std::expected<std::string, StoreError> {
    return db.query_row("SELECT dispatch_id FROM recovery_dispatches")->text(0).value();
  });
  EXPECT_EQ(*same_id, *first_id);

  // Another action, another sequence or another run of the same session: separate rows.
  ASSERT_TRUE(upsert_recovery_dispatch(s.store(), "S", "run_1", 7, "resume", "running", std::string("run_2"), 3000)
                  .has_value());
  ASSERT_TRUE(upsert_recovery_dispatch(s.store(), "S", "run_1", 8, "resume", "running", std::nullopt, 3000)
                  .has_value());
  ASSERT_TRUE(upsert_recovery_dispatch(s.store(), "S", "run_0", 7, "resume", "running", std::nullopt, 3000)
                  .has_value());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM recovery_dispatches"), 4);
  EXPECT_EQ(s.count("SELECT COUNT(DISTINCT dispatch_id) FROM recovery_dispatches"), 4);
}

// An unknown session breaks the foreign key. A sequence or time of 2^63, which does not fit a
// signed 64-bit column, is refused with the binding-mismatch error, and nothing is written for any
// of these attempts.
TEST(RecoveryDispatches, Refusals) {
  SeededStore s;
  s.session("S");
  auto no_session = upsert_recovery_dispatch(s.store(), "nobody", "run_1", 1, "resume", "running", std::nullopt, 1);
  ASSERT_FALSE(no_session.has_value());
  EXPECT_EQ(no_session.error().kind(), StoreErrorKind::Sqlite);
  EXPECT_EQ(no_session.error().text(), "FOREIGN KEY constraint failed");

  const std::uint64_t too_big = std::uint64_t{1} << 63;
  for (auto [sequence, now] : {std::pair{too_big, std::uint64_t{1}}, std::pair{std::uint64_t{1}, too_big}}) {
    auto r = upsert_recovery_dispatch(s.store(), "S", "run_1", sequence, "resume", "running", std::nullopt, now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "session store binding does not match worker scope");
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM recovery_dispatches"), 0);
}

}  // namespace
}  // namespace zavik::runtime
