// The runtime event log: sequences, causation and correlation, lifted ids, all-or-nothing
// appends, checkpoint events, reads, and the projection outbox.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "store_support.h"
#include "zavik/runtime/session_store.h"

namespace zavik::runtime::test {
namespace {

// Builds a JSON object value from key/value entries, so test payloads can be written inline.
json::Value object(std::vector<json::Object::Entry> entries) {
  return json::Value(json::Object::from_entries(std::move(entries)));
}

// Fixture with a fresh store in a temporary folder and session rows s1 and s2. Events need an
// existing session row, as the foreign-key case further down shows.
class StoreEventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_ / "sessions.db");
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_->ensure_session_row("s1").has_value());
    ASSERT_TRUE(store_->ensure_session_row("s2").has_value());
  }
  // Appends a "run.step" event and records a test failure with the store's error text if the
  // append fails. It then returns a default RuntimeEvent so the test can go on to its other
  // expectations.
  RuntimeEvent append(std::string_view session, std::string_view run, json::Value payload = json::Value()) {
    auto event = store_->append_runtime_event(session, run, "run.step", std::move(payload));
    EXPECT_TRUE(event.has_value()) << (event ? "" : event.error().text());
    return event ? *event : RuntimeEvent{};
  }
  // Opens a separate raw connection on each call, so the count reflects only what the store has
  // committed. It yields -1 when the query gives no integer.
  std::int64_t count(std::string_view sql) {
    auto db = raw_db(dir_ / "sessions.db");
    return query_int(db, sql).value_or(-1);
  }
  TempDir dir_;
  std::shared_ptr<SessionStore> store_;
};

// Sequence numbers are per session, and causation follows the session rather than the run. The
// first event of a session is caused by its run id, and each later one by the session's previous
// event, whatever its run.
TEST_F(StoreEventLog, SequenceAndCausationChainAcrossTwoRuns) {
  const RuntimeEvent a = append("s1", "run_1");
  const RuntimeEvent b = append("s1", "run_1");
  const RuntimeEvent c = append("s1", "run_2");
  const RuntimeEvent other = append("s2", "run_9");

  EXPECT_EQ(a.sequence, 1u);
  EXPECT_EQ(a.causation_id, "run_1");
  EXPECT_EQ(b.sequence, 2u);
  EXPECT_EQ(b.causation_id, a.event_id);
  EXPECT_EQ(c.sequence, 3u);
  EXPECT_EQ(c.causation_id, b.event_id);  // the previous event of the session, from another run
  EXPECT_EQ(c.correlation_id, "run_2");
  EXPECT_EQ(other.sequence, 1u);
  EXPECT_EQ(other.causation_id, "run_9");
  for (const auto* e : {&a, &b, &c}) {
    EXPECT_EQ(e->worker_instance_id, kWorker);
    EXPECT_EQ(e->scope_id, kProject);
    EXPECT_EQ(e->correlation_id, e->run_id);
    // An event id is 36 characters: the "evt_" prefix and 32 lowercase hex digits, which are
    // checked from index 4 on.
    ASSERT_EQ(e->event_id.size(), 36u);
    EXPECT_EQ(e->event_id.substr(0, 4), "evt_");
    EXPECT_EQ(e->event_id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  }
  // Ids within one session compare in append order as plain strings.
  EXPECT_LT(a.event_id, b.event_id);
  EXPECT_LT(b.event_id, c.event_id);

  auto all = store_->read_events_after("s1", 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].event_id, a.event_id);
  EXPECT_EQ((*all)[2].causation_id, b.event_id);
  EXPECT_EQ((*all)[2].session_id, "s1");
  // The cursor is exclusive: reading after sequence 2 of three returns only the third event.
  auto tail = store_->read_events_after("s1", 2);
  ASSERT_EQ(tail.value().size(), 1u);
  EXPECT_EQ(tail->front().event_id, c.event_id);
  // A cursor equal to the last sequence gives an empty list, but one past it is refused with the
  // binding-mismatch text. For a session with no events, any cursor above 0 is refused with that
  // kind.
  EXPECT_TRUE(store_->read_events_after("s1", 3).value().empty());
  EXPECT_EQ(store_->read_events_after("s1", 4).error().text(), "session store binding does not match worker scope");
  EXPECT_TRUE(store_->read_events_after("no-events", 0).value().empty());
  EXPECT_EQ(store_->read_events_after("no-events", 1).error().kind(), StoreErrorKind::BindingMismatch);
}

TEST_F(StoreEventLog, IdsAreLiftedOnlyFromNonEmptyStringMembers) {
  struct Case {
    const char* name;
    json::Value payload;
    std::optional<std::string> turn, model_call, tool_call, idempotency;
  };
  // Each case gives a payload and the turn, model call, tool call and idempotency ids expected
  // from it. Only top-level members whose value is a non-empty string are lifted, so numbers,
  // null, empty strings, nested objects and non-object payloads yield none.
  const std::vector<Case> cases = {
      {"all four", object({{"turnId", "t1"}, {"modelCallId", "m1"}, {"toolCallId", "c1"}, {"idempotencyKey", "k1"}}),
       "t1", "m1", "c1", "k1"},
      {"empty tool call id", object({{"turnId", "t1"}, {"toolCallId", ""}}), "t1", {}, {}, {}},
      {"number turn id", object({{"turnId", json::Value::from_u64(7)}, {"modelCallId", nullptr}}), {}, {}, {}, {}},
      {"nested object", object({{"turnId", object({{"turnId", "inner"}})}}), {}, {}, {}, {}},
      {"array payload", json::Value(json::Array{json::Value("turnId")}), {}, {}, {}, {}},
      {"string payload", json::Value("turnId"), {}, {}, {}, {}},
      {"null payload", json::Value(), {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeEvent e = append("s1", "run_1", c.payload);
    EXPECT_EQ(e.turn_id, c.turn);
    EXPECT_EQ(e.model_call_id, c.model_call);
    EXPECT_EQ(e.tool_call_id, c.tool_call);
    EXPECT_EQ(e.idempotency_key, c.idempotency);
    EXPECT_EQ(e.payload, c.payload);
    // Using e.sequence - 1 as the cursor reads back exactly the event just appended, so the lifted
    // ids are checked after a round trip through the database.
    auto back = store_->read_events_after("s1", e.sequence - 1);
    ASSERT_EQ(back.value().size(), 1u);
    EXPECT_EQ(back->front().turn_id, c.turn);
    EXPECT_EQ(back->front().tool_call_id, c.tool_call);
    EXPECT_EQ(back->front().payload, c.payload);  // the payload keeps every member
  }
  // The idempotency key is not unique.
  append("s2", "run_1", object({{"idempotencyKey", "same"}}));
  append("s2", "run_1", object({{"idempotencyKey", "same"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE idempotency_key = 'same'"), 2);
  // Sequence 2 of s1 is the "empty tool call id" case, because "all four" took sequence 1. Its
  // stored text keeps the empty member and lists the keys in sorted order.
  auto db = raw_db(dir_ / "sessions.db");
  EXPECT_EQ(query_text(db, "SELECT payload_json FROM runtime_events WHERE session_id = 's1' AND sequence = 2"),
            R"({"toolCallId":"","turnId":"t1"})");
}

TEST_F(StoreEventLog, FailedAppendLeavesNothingAndUsesNoSequence) {
  const RuntimeEvent first = append("s1", "run_1");
  {
    auto db = raw_db(dir_ / "sessions.db");
    // These triggers make the outbox and checkpoint inserts fail inside the append, after the
    // event row has been written. The test therefore shows that the event insert is rolled back
    // with them.
    exec(db,
         "CREATE TRIGGER refuse_outbox BEFORE INSERT ON projection_outbox BEGIN SELECT RAISE(ABORT, 'outbox "
         "refused'); END;"
         "CREATE TRIGGER refuse_checkpoint BEFORE INSERT ON checkpoints BEGIN SELECT RAISE(ABORT, 'checkpoint "
         "refused'); END;");
  }
  // The trigger's RAISE message comes back as the error text.
  auto failed = store_->append_runtime_event("s1", "run_1", "run.step", json::Value());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "outbox refused");
  {
    auto db = raw_db(dir_ / "sessions.db");
    exec(db, "DROP TRIGGER refuse_outbox;");
  }
  // With only the checkpoint trigger left, a checkpoint append now fails on its checkpoint row
  // instead.
  auto failed_checkpoint = store_->append_checkpoint_event("s1", "run_1", "planned", json::Value(), 5);
  ASSERT_FALSE(failed_checkpoint.has_value());
  EXPECT_EQ(failed_checkpoint.error().text(), "checkpoint refused");
  // No session row: the foreign key refuses the event.
  auto orphan = store_->append_runtime_event("no-row", "run_1", "run.step", json::Value());
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().sqlite_error().code, SQLITE_CONSTRAINT_FOREIGNKEY);

  // After all three failures, only the first event and its outbox row remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projection_outbox"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 0);
  {
    auto db = raw_db(dir_ / "sessions.db");
    exec(db, "DROP TRIGGER refuse_checkpoint;");
  }
  // The next successful append takes sequence 2 and chains to the first event, so the failed
  // attempts used up no sequence number.
  const RuntimeEvent next = append("s1", "run_1");
  EXPECT_EQ(next.sequence, 2u);
  EXPECT_EQ(next.causation_id, first.event_id);
}

// A value nested deeper than the JSON reader accepts, or a text that is not UTF-8, would be
// written as text that no later read can parse: the session's replay and the outbox drain would
// fail on it for good. Such an append is refused and leaves nothing.
json::Value nested_arrays(int depth) {
  // Wraps the empty value in `depth` single-element arrays, adding one level per iteration.
  json::Value v;
  for (int i = 0; i < depth; ++i) v = json::Value(json::Array{std::move(v)});
  return v;
}

TEST_F(StoreEventLog, PayloadThatCouldNotBeReadBackIsRefused) {
  const RuntimeEvent first = append("s1", "run_1");
  struct Case {
    const char* name;
    json::Value value;
    std::string text;  // the reader's error on the value's compact text
  };
  // Each case gives the reader's error for the value's compact text. Plain and checkpoint appends
  // both return that same text, with kind Json.
  const std::vector<Case> cases = {
      {"nested too deep", object({{"arguments", nested_arrays(200)}}), "recursion limit exceeded at line 1 column 140"},
      {"text that is not UTF-8", object({{"text", std::string("ok \xff\xfe")}}),
       "invalid unicode code point at line 1 column 15"},
      {"key that is not UTF-8", object({{std::string("\xc3("), "v"}}), "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = store_->append_runtime_event("s1", "run_1", "run.step", c.value);
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error().kind(), StoreErrorKind::Json);
    EXPECT_EQ(event.error().text(), c.text);
    auto checkpoint = store_->append_checkpoint_event("s1", "run_1", "planned", c.value, 10);
    ASSERT_FALSE(checkpoint.has_value());
    EXPECT_EQ(checkpoint.error().kind(), StoreErrorKind::Json);
    EXPECT_EQ(checkpoint.error().text(), c.text);
  }
  // The phase text is checked too, since it ends up in the stored JSON payload.
  auto bad_phase = store_->append_checkpoint_event("s1", "run_1", std::string("plan\xffned"), json::Value(), 10);
  ASSERT_FALSE(bad_phase.has_value());
  EXPECT_EQ(bad_phase.error().kind(), StoreErrorKind::Json);
  EXPECT_EQ(bad_phase.error().text(), "invalid unicode code point at line 1 column 19");
  // None of the refused appends left rows, and the outbox still holds only the first event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projection_outbox"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints"), 0);
  EXPECT_EQ(store_->read_events_after("s1", 0).value().size(), 1u);
  EXPECT_EQ(store_->fetch_undelivered_outbox(10).value().size(), 1u);
  // The deepest value the reader takes back is still stored.
  const RuntimeEvent deep = append("s1", "run_1", nested_arrays(127));
  EXPECT_EQ(deep.sequence, 2u);
  EXPECT_EQ(deep.causation_id, first.event_id);
  EXPECT_EQ(store_->read_events_after("s1", 1).value().front().payload, nested_arrays(127));
}

TEST_F(StoreEventLog, CheckpointEventCarriesItsRowInTheSameTransaction) {
  append("s1", "run_1");
  const json::Value context = object({{"toolName", "read_file"}, {"attempt", json::Value::from_u64(2)}});
  // The last argument, 1234, is stored as created_at_ms in the checkpoint row, as the check below
  // shows.
  auto event = store_->append_checkpoint_event("s1", "run_1", "planned", context, 1234);
  ASSERT_TRUE(event.has_value()) << event.error().text();
  EXPECT_EQ(event->event_type, "checkpoint.created");
  EXPECT_EQ(event->sequence, 2u);
  // The event payload holds only the phase. The context goes to the checkpoint row, and no ids are
  // lifted from it.
  EXPECT_EQ(event->payload, object({{"phase", "planned"}}));
  EXPECT_FALSE(event->turn_id.has_value());

  auto db = raw_db(dir_ / "sessions.db");
  EXPECT_EQ(query_text(db, "SELECT payload_json FROM runtime_events WHERE sequence = 2"), R"({"phase":"planned"})");
  auto row = db.query_row("SELECT checkpoint_id, run_id, sequence, phase, context_json, created_at_ms FROM checkpoints");
  ASSERT_TRUE(row.has_value());
  const std::string id = row->text(0).value();
  // A checkpoint id is 43 characters: the 11-character "checkpoint_" prefix plus 32 more.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(id.substr(0, 11), "checkpoint_");
  EXPECT_EQ(row->text(1).value(), "run_1");
  EXPECT_EQ(row->integer(2).value(), 2);
  EXPECT_EQ(row->text(3).value(), "planned");
  // The context is stored as compact text with its keys in sorted order.
  EXPECT_EQ(row->text(4).value(), R"({"attempt":2,"toolName":"read_file"})");
  EXPECT_EQ(row->integer(5).value(), 1234);

  // A time of 2^63 does not fit a signed 64-bit integer, so the append is refused with
  // BindingMismatch and no event is added.
  auto too_late = store_->append_checkpoint_event("s1", "run_1", "planned", context, std::uint64_t{1} << 63);
  ASSERT_FALSE(too_late.has_value());
  EXPECT_EQ(too_late.error().kind(), StoreErrorKind::BindingMismatch);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM runtime_events"), 2);
}

TEST_F(StoreEventLog, OutboxDrainsBySessionThenSequence) {
  // A limit of 0, and an empty outbox, both give an empty list.
  EXPECT_TRUE(store_->fetch_undelivered_outbox(0).value().empty());
  EXPECT_TRUE(store_->fetch_undelivered_outbox(256).value().empty());
  // Interleaved commits across two sessions; the fetch orders by session id, not commit order.
  for (int i = 0; i < 150; ++i) {
    // 150 rounds with one append to each session make 300 outbox rows.
    append("s2", "run_b");
    append("s1", "run_a");
  }
  // The first 256 rows are all 150 of s1 in sequence order, then s2 sequences 1 to 106 (150 + 106
  // = 256).
  auto first = store_->fetch_undelivered_outbox(256);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 256u);
  for (std::size_t i = 0; i < 150; ++i) {
    EXPECT_EQ((*first)[i].session_id, "s1");
    EXPECT_EQ((*first)[i].sequence, i + 1);
  }
  EXPECT_EQ((*first)[150].session_id, "s2");
  EXPECT_EQ((*first)[255].sequence, 106u);

  for (const auto& e : *first) ASSERT_TRUE(store_->mark_outbox_delivered(e.event_id, 99).has_value());
  auto rest = store_->fetch_undelivered_outbox(256);
  // 300 - 256 = 44 rows remain, all of them from s2, starting at sequence 107.
  ASSERT_EQ(rest.value().size(), 44u);
  EXPECT_EQ(rest->front().sequence, 107u);
  EXPECT_EQ(rest->front().run_id, "run_b");

  // Marking again overwrites; an unknown id is refused.
  EXPECT_TRUE(store_->mark_outbox_delivered(first->front().event_id, 100).has_value());
  // The second mark replaced the delivery time 99 with 100.
  EXPECT_EQ(count("SELECT delivered_at_ms FROM projection_outbox WHERE sequence = 1 AND session_id = 's1'"), 100);
  EXPECT_EQ(store_->mark_outbox_delivered("evt_missing", 1).error().text(), "session does not exist");
  // 2^63 is refused both as a delivery time and as a fetch limit, since neither fits a signed
  // 64-bit integer.
  EXPECT_EQ(store_->mark_outbox_delivered(rest->front().event_id, std::uint64_t{1} << 63).error().kind(),
            StoreErrorKind::BindingMismatch);
  EXPECT_EQ(store_->fetch_undelivered_outbox(std::uint64_t{1} << 63).error().kind(), StoreErrorKind::BindingMismatch);
}

TEST_F(StoreEventLog, UnreadableStoredPayloadFailsTheWholeRead) {
  append("s1", "run_1");
  append("s1", "run_1");
  {
    auto db = raw_db(dir_ / "sessions.db");
    // Trailing text after a valid object makes the stored payload unparseable.
    exec(db, "UPDATE runtime_events SET payload_json = '{\"a\":1} x' WHERE sequence = 2;");
  }
  auto read = store_->read_events_after("s1", 0);
  // One bad row fails the whole read rather than being skipped, and the outbox fetch fails the
  // same way.
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), StoreErrorKind::Json);
  EXPECT_EQ(store_->fetch_undelivered_outbox(10).error().kind(), StoreErrorKind::Json);
}

TEST_F(StoreEventLog, ConcurrentAppendsToOneSessionChainWithoutGaps) {
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = store_->append_runtime_event("s1", "run_" + std::to_string(t), "run.step", json::Value());
        EXPECT_TRUE(e.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads of 20 appends make 80 events. Sequences must run from 1 to 80, and each event must
  // be caused by the one before it, whichever thread appended it.
  auto events = store_->read_events_after("s1", 0);
  ASSERT_EQ(events.value().size(), std::size_t{kThreads * kEach});
  for (std::size_t i = 0; i < events->size(); ++i) {
    EXPECT_EQ((*events)[i].sequence, i + 1);
    EXPECT_EQ((*events)[i].causation_id, i == 0 ? (*events)[i].run_id : (*events)[i - 1].event_id);
  }
}

}  // namespace
}  // namespace zavik::runtime::test
