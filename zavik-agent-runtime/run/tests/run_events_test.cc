// Recording a run's steps: store first, then the sink, then the run's list; and the outbox
// drain into the projection store. Real store and projection files in a scratch folder.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "run_support.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/runtime/run_events.h"

namespace zavik::runtime {
namespace {

using testing::RunFixture;

// Builds a JSON object by inserting each name/value pair in the order given. It is used for event
// payloads and phase contexts.
json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert(k, v);
  return json::Value(std::move(o));
}

// Serializes the whole event value, not just the payload, so two lists compare equal only when
// every field that runtime_event_value writes matches.
std::string text_of(const RuntimeEvent& event) { return json::to_string(runtime_event_value(event)); }

std::vector<std::string> texts(const std::vector<RuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const RuntimeEvent& e : events) out.push_back(text_of(e));
  return out;
}

// Reads the fixture session's log from after sequence 0, that is from its first event. A failed
// read is flagged and yields an empty list, so the comparison that follows fails instead of using
// an error value.
std::vector<RuntimeEvent> stored(const RunFixture& f) {
  auto events = f.store()->read_events_after(f.run().session_id, 0);
  EXPECT_TRUE(events.has_value());
  return events ? *events : std::vector<RuntimeEvent>{};
}

TEST(RunEventsTest, SinkSeesEachEventAfterItsCommitInStoreOrder) {
  RunFixture f;
  // At emit time a second connection must already see the event (and a phase's checkpoint row).
  std::vector<std::string> unseen;
  // The hook runs inside the emit call, while f.raw() opens a separate connection. A count that
  // includes the row therefore shows it was committed before the sink was called, not just written
  // inside an open transaction.
  f.sink()->set_hook([&](const RuntimeEvent& event) {
    sqlite::Db db = f.raw();
    auto row = db.query_row(
        "SELECT (SELECT COUNT(*) FROM runtime_events WHERE event_id = ?1) + "
        "(SELECT COUNT(*) FROM checkpoints WHERE sequence = ?2 AND session_id = ?3)",
        event.event_id, static_cast<std::int64_t>(event.sequence), event.session_id);
    // A checkpoint.created event should have its own row plus a checkpoint row at the same
    // sequence and session, giving 2. Every other event type has no checkpoint row, giving 1.
    const std::int64_t expected = event.event_type == "checkpoint.created" ? 2 : 1;
    if (!row || row->integer(0).value_or(0) != expected) unseen.push_back(event.event_type);
  });
  AgentRuntime runtime = f.runtime();
  RunEventList events;
  const json::Value sampling = object({{"pass", json::Value::from_u64(1)}, {"turnId", "turn_run_one_1"}});
  ASSERT_TRUE(transition_run_phase(runtime, f.run(), RunPhase::Sampling, sampling, events).has_value());
  ASSERT_TRUE(append_run_event(runtime, f.run(), "turn.started",
                               object({{"turnId", "turn_run_one_1"}, {"modelCallId", "modelcall_run_one_1"}}), events)
                  .has_value());
  ASSERT_TRUE(append_run_event(runtime, f.run(), "message.delta", object({{"content", "Hel"}}), events).has_value());
  ASSERT_TRUE(
      transition_run_phase(runtime, f.run(), RunPhase::Cancelled, json::Value(json::Object()), events).has_value());

  // The streamed front() is only evaluated when the expectation fails. It then names the first
  // event type that the second connection could not see.
  EXPECT_TRUE(unseen.empty()) << unseen.front();
  ASSERT_EQ(events.size(), 4u);
  // The fixture session starts empty, so the four recordings take sequences 1 to 4 in call order.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1);
  // The sink, the run's list and the store must hold the same four events in the same order.
  EXPECT_EQ(texts(f.sink()->events()), texts(events));
  EXPECT_EQ(texts(stored(f)), texts(events));

  // Ids lifted from the payload; the phase events carry only the phase word.
  EXPECT_EQ(events[1].turn_id, "turn_run_one_1");
  EXPECT_EQ(events[1].model_call_id, "modelcall_run_one_1");
  // The context passed to transition_run_phase does not reach the event payload; it lands in the
  // checkpoint row, as the following lines check.
  EXPECT_EQ(json::to_string(events[0].payload), R"({"phase":"sampling"})");
  EXPECT_EQ(json::to_string(events[3].payload), R"({"phase":"cancelled"})");
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints WHERE sequence = 1"), R"({"pass":1,"turnId":"turn_run_one_1"})");
  // An empty context object is kept as "{}", not as NULL or an empty string.
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints WHERE sequence = 4"), "{}");
  EXPECT_EQ(f.query_text("SELECT phase FROM checkpoints WHERE sequence = 4"), "cancelled");
  EXPECT_EQ(f.query_text("SELECT run_id FROM checkpoints WHERE sequence = 4"), f.run().run_id);
  // Only checks that the timestamp is a large epoch-millisecond value from a clock, rather than
  // zero or a small counter.
  EXPECT_GT(f.query_int("SELECT created_at_ms FROM checkpoints WHERE sequence = 4").value_or(0), 1600000000000);
}

TEST(RunEventsTest, WithoutASinkEventsAreStillCommittedAndListed) {
  RunFixture f;
  // The sink is not attached to this runtime, so the fixture's sink must stay empty while the
  // store and the list still get both events.
  AgentRuntime runtime = f.runtime(/*with_sink=*/false);
  RunEventList events;
  ASSERT_TRUE(append_run_event(runtime, f.run(), "turn.started", json::Value(json::Object()), events).has_value());
  ASSERT_TRUE(
      transition_run_phase(runtime, f.run(), RunPhase::Settled, json::Value(json::Object()), events).has_value());
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(texts(stored(f)), texts(events));
  EXPECT_TRUE(f.sink()->events().empty());
}

// A failed recording leaves no event, no checkpoint row, nothing emitted and nothing listed, and
// uses up no sequence.
TEST(RunEventsTest, AFailedRecordingLeavesStoreSinkAndListUntouched) {
  // Describes one way to make the second recording fail, applied after a first good recording.
  struct Case {
    std::string name;
    std::string sabotage;  // SQL run on a second connection first
    bool phase;            // transition_run_phase rather than append_run_event
    json::Value value;     // payload or context
  };
  // The two trigger cases let the event row insert and then abort a later insert in the same
  // recording, so they show the event row is rolled back as well. The two value cases need no
  // trigger, because the payload or context itself is refused.
  const std::vector<Case> cases = {
      {"checkpoint row refused after the event row", "CREATE TRIGGER refuse BEFORE INSERT ON checkpoints BEGIN "
       "SELECT RAISE(ABORT, 'checkpoint refused'); END;", true, json::Value(json::Object())},
      {"outbox row refused after the event row", "CREATE TRIGGER refuse BEFORE INSERT ON projection_outbox BEGIN "
       "SELECT RAISE(ABORT, 'outbox refused'); END;", false, json::Value(json::Object())},
      {"payload that could not be read back", "", false, object({{"content", std::string("bad \xff byte")}})},
      {"context that could not be read back", "", true, object({{"note", std::string("\xc3")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    AgentRuntime runtime = f.runtime();
    RunEventList events;
    // This first good recording sets the baseline: one event row, one outbox row, one sink call
    // and one list entry. It leaves no checkpoint row, since it is not a phase change.
    ASSERT_TRUE(append_run_event(runtime, f.run(), "turn.started", json::Value(json::Object()), events).has_value());
    // The trigger is installed only after the baseline, on a second connection, so the first
    // recording is unaffected.
    if (!c.sabotage.empty()) f.exec(c.sabotage);

    auto failed = c.phase ? transition_run_phase(runtime, f.run(), RunPhase::Preflight, c.value, events)
                          : append_run_event(runtime, f.run(), "message.delta", c.value, events);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(f.sink()->events().size(), 1u);
    EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM runtime_events"), 1);
    EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox"), 1);
    EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM checkpoints"), 0);

    if (!c.sabotage.empty()) f.exec("DROP TRIGGER refuse;");
    ASSERT_TRUE(append_run_event(runtime, f.run(), "turn.started", json::Value(json::Object()), events).has_value());
    // The failed attempt would have taken sequence 2. Getting 2 here shows that no number was used
    // up.
    EXPECT_EQ(events.back().sequence, 2u);
  }
}

// Appends `n` events for the fixture's session straight through the store.
void append_many(RunFixture& f, std::size_t n) {
  // Writes go straight to the store, bypassing the sink and any run list. Only the store's event
  // and outbox rows are produced for the drain to find.
  auto store = f.store();
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(store->append_runtime_event(f.run().session_id, f.run().run_id, "message.delta",
                                            object({{"content", std::to_string(i)}}))
                    .has_value());
  }
}

std::int64_t projected(RunFixture& f) {
  // Opens the projection database at the path derived from the store file. value() throws if the
  // open fails, which ends the test with an error.
  sqlite::Db db = sqlite::Db::open(projection_store_path(f.store_path())).value();
  return db.query_row("SELECT COUNT(*) FROM projected_events")->integer(0).value();
}

TEST(RunEventsTest, DrainDeliversEveryWaitingEventAcrossBatches) {
  // Zero checks that an empty outbox reports 0. 256 and 257 differ by one, so if the drain works
  // in batches of 256, the last event of the 257 case has to come from a second batch.
  for (std::size_t n : {std::size_t{0}, std::size_t{256}, std::size_t{257}}) {
    SCOPED_TRACE(n);
    RunFixture f;
    append_many(f, n);
    AgentRuntime runtime = f.runtime(true, /*with_projection=*/true);
    auto drained = drain_projection_outbox(runtime);
    ASSERT_TRUE(drained.has_value()) << drained.error().text();
    EXPECT_EQ(*drained, n);
    EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NULL"), 0);
    EXPECT_EQ(projected(f), static_cast<std::int64_t>(n));
    // A second drain finds nothing left. value_or(99) makes an error show up as 99 instead of
    // passing as 0.
    EXPECT_EQ(drain_projection_outbox(runtime).value_or(99), 0u);
  }
}

// Runs that end together drain at once: between them they deliver each event once, not once
// each.
TEST(RunEventsTest, DrainsAtOnceDeliverEachEventOnce) {
  RunFixture f;
  constexpr std::size_t kEvents = 300;
  append_many(f, kEvents);
  AgentRuntime runtime = f.runtime(true, true);
  std::atomic<std::uint64_t> delivered{0};
  // All eight threads spin until go is set, so their drains overlap instead of running one after
  // another as the threads start.
  std::atomic<bool> go{false};
  std::vector<std::thread> drains;
  for (int i = 0; i < 8; ++i) {
    drains.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto drained = drain_projection_outbox(runtime);
      EXPECT_TRUE(drained.has_value());
      delivered += drained.value_or(0);
    });
  }
  go = true;
  for (auto& t : drains) t.join();
  // The per-thread counts must sum to exactly 300; an event counted by two drains would push the
  // sum over. The projection count then checks that no event was written twice.
  EXPECT_EQ(delivered.load(), kEvents);
  EXPECT_EQ(projected(f), static_cast<std::int64_t>(kEvents));
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NULL"), 0);
}

TEST(RunEventsTest, DrainWithoutAProjectionStoreDeliversNothing) {
  RunFixture f;
  append_many(f, 3);
  // Even an unreadable outbox is not looked at.
  f.exec("CREATE TRIGGER never BEFORE UPDATE ON projection_outbox BEGIN SELECT RAISE(ABORT, 'touched'); END;");
  // This runtime has no projection store, so the drain returns 0 without marking anything. Any
  // attempt to mark a row would hit the UPDATE trigger and abort, and all three rows stay
  // undelivered.
  EXPECT_EQ(drain_projection_outbox(f.runtime()).value_or(99), 0u);
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NULL"), 3);
}

// A drain that stops halfway keeps the marks it made; the next drain delivers the rest, and an
// event projected but left unmarked is projected again without a second copy.
TEST(RunEventsTest, ADrainStoppedHalfwayIsFinishedByTheNext) {
  struct Case {
    std::string name;
    // Installs the trigger either in the projection database, to stop the projection write, or in
    // the store, to stop the delivered mark after the projection has succeeded.
    bool in_projection;  // where the sabotage goes: projection db, else the store's outbox mark
    std::string sabotage;
    std::int64_t marked_after_failure;
    std::int64_t projected_after_failure;
  };
  // In the first case the sixth projection insert aborts, so events 1 to 5 are both projected and
  // marked. In the second case the sixth event is projected but its mark aborts, leaving 5 marked
  // and 6 projected.
  const std::vector<Case> cases = {
      {"projection refuses the sixth event", true,
       "CREATE TRIGGER refuse BEFORE INSERT ON projection_receipts WHEN NEW.sequence = 6 BEGIN "
       "SELECT RAISE(ABORT, 'projection refused'); END;",
       5, 5},
      {"marking the sixth event fails after its projection", false,
       "CREATE TRIGGER refuse BEFORE UPDATE ON projection_outbox WHEN NEW.sequence = 6 BEGIN "
       "SELECT RAISE(ABORT, 'mark refused'); END;",
       5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    append_many(f, 10);
    AgentRuntime runtime = f.runtime(true, true);
    // A separate connection to the projection database, so the trigger can be installed there and
    // dropped again later.
    sqlite::Db projection_db = sqlite::Db::open(projection_store_path(f.store_path())).value();
    auto sabotage = [&](std::string_view sql) {
      if (c.in_projection) {
        ASSERT_TRUE(projection_db.execute_batch(sql).has_value());
      } else {
        f.exec(sql);
      }
    };
    sabotage(c.sabotage);
    auto failed = drain_projection_outbox(runtime);
    ASSERT_FALSE(failed.has_value());
    // The error text carries the trigger's RAISE message, showing that the reported failure comes
    // from the sabotaged step.
    EXPECT_NE(failed.error().text().find("refused"), std::string::npos) << failed.error().text();
    EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NOT NULL"),
              c.marked_after_failure);
    // The marks made before the failure survive, and they are the first five in sequence order.
    EXPECT_EQ(f.query_int("SELECT MAX(sequence) FROM projection_outbox WHERE delivered_at_ms IS NOT NULL"), 5);
    EXPECT_EQ(projected(f), c.projected_after_failure);

    sabotage("DROP TRIGGER refuse;");
    // The rerun delivers events 6 to 10, five in all. In the second case event 6 is projected
    // again, yet the total stays 10, so reprojecting an already projected event adds no copy.
    EXPECT_EQ(drain_projection_outbox(runtime).value_or(99), 5u);
    EXPECT_EQ(drain_projection_outbox(runtime).value_or(99), 0u);
    EXPECT_EQ(projected(f), 10);
    EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NULL"), 0);
  }
}

}  // namespace
}  // namespace zavik::runtime
