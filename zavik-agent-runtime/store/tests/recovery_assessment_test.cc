// load_recovery_assessments over a real store seeded with interrupted, finished and damaged
// sessions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"
#include "zavik/runtime/durable_replay.h"
#include "recovery_support.h"
#include "zavik/runtime/recovery_decision.h"

namespace zavik::runtime {
namespace {

using testing::SeededStore;
using B = RecoveryBoundary;
using A = RecoveryAction;

// One checkpoint row to seed. The sequence is signed so it can be passed straight to
// SeededStore::checkpoint, and the context defaults to the text of an empty JSON object.
struct Checkpoint {
  std::int64_t sequence;
  const char* phase;
  const char* context = "{}";
};
struct Event {
  std::int64_t sequence;
  const char* type;
};
// One session's seeded rows and the verdict the test expects for it. An empty expected means the
// session must not appear in the loaded list at all.
struct SessionCase {
  const char* session;
  std::vector<Checkpoint> checkpoints;
  std::vector<Event> events;
  std::optional<std::pair<B, A>> expected;  // none: left out
};

TEST(RecoveryAssessments, OneStoreManySessions) {
  // The cases are listed in session-id order because the checks below walk the loaded list in step
  // with this vector. Compare s01 and s02: a delta at 9 comes before checkpoint 10 and is ignored,
  // while a delta at 12 comes after it and makes the stream partial. In s12, a delta at the
  // checkpoint's own sequence 6 does not count as after it. In s03, the later settled checkpoint
  // hides the earlier tool_executing one, and the capitalised "Sampling" in s06 does not match any
  // phase.
  const std::vector<SessionCase> cases = {
      {"s01_sampling_quiet", {{10, "sampling"}}, {{9, "message.delta"}}, {{B::BeforeModelDispatch, A::Resume}}},
      {"s02_sampling_streamed", {{10, "sampling"}}, {{12, "message.delta"}}, {{B::PartialModelStream, A::NeedsAttention}}},
      {"s03_settled_latest", {{3, "tool_executing"}, {8, "settled"}}, {}, std::nullopt},
      {"s04_failed", {{2, "failed"}}, {}, std::nullopt},
      {"s05_cancelled", {{2, "cancelled"}}, {}, std::nullopt},
      {"s06_other_case", {{2, "Sampling"}}, {}, std::nullopt},
      {"s07_read_only", {{4, "tool_executing", R"({"sideEffect":"read_only"})"}}, {}, {{B::DuringToolExecution, A::RetrySameKey}}},
      {"s08_keyed_retry",
       {{4, "result_committing", R"({"sideEffect":"destructive","idempotency":"keyed","recovery":"retry_same_key"})"}},
       {},
       {{B::AfterToolBeforeCommit, A::RetrySameKey}}},
      {"s09_inspectable",
       {{4, "tool_executing", R"({"sideEffect":"external_mutation","idempotency":"inspectable","recovery":"compensate"})"}},
       {},
       {{B::DuringToolExecution, A::InspectThenDecide}}},
      {"s10_no_classes", {{4, "tool_executing"}}, {}, {{B::DuringToolExecution, A::NeedsAttention}}},
      {"s11_projecting_streamed", {{4, "projecting"}}, {{5, "message.delta"}}, {{B::PartialModelStream, A::ReplayProjection}}},
      {"s12_approval", {{6, "approval_wait"}}, {{6, "message.delta"}}, {{B::BeforeToolDispatch, A::Resume}}},
      {"s13_blocked", {{6, "needs_attention"}}, {}, {{B::DuringToolExecution, A::NeedsAttention}}},
  };
  SeededStore s;
  // Every checkpoint of a case is written under the same run id, "run_1", which the loop below
  // checks on each assessment.
  for (const SessionCase& c : cases) {
    for (const Checkpoint& k : c.checkpoints) s.checkpoint(c.session, "run_1", k.sequence, k.phase, k.context);
    for (const Event& e : c.events) s.event(c.session, e.sequence, e.type);
  }
  // A session row with no checkpoints must yield no assessment. The final size check is what
  // catches a stray entry for it.
  s.session("s99_no_checkpoint");

  auto loaded = load_recovery_assessments(s.store());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // Index into the loaded list. It only advances on cases that expect a verdict, so left-out
  // sessions must leave no gap.
  std::size_t next = 0;
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.session);
    if (!c.expected) {
      // A left-out session is checked against every loaded entry, not just the current position,
      // so it cannot appear anywhere in the list.
      for (const RecoveryAssessment& a : *loaded) EXPECT_NE(a.session_id, c.session);
      continue;
    }
    // Checked before indexing, so that a short list fails the test instead of reading past the
    // end.
    ASSERT_LT(next, loaded->size());
    const RecoveryAssessment& a = (*loaded)[next++];
    EXPECT_EQ(a.session_id, c.session);  // in session order, the left-out ones skipped
    EXPECT_EQ(a.run_id, "run_1");
    // The last checkpoint listed is the highest sequence in every case, so it is the one the
    // assessment must report.
    EXPECT_EQ(a.sequence, static_cast<std::uint64_t>(c.checkpoints.back().sequence));
    EXPECT_EQ(a.boundary, c.expected->first);
    EXPECT_EQ(a.action, c.expected->second);
  }
  // This rules out extra entries beyond the expected ones, such as one for s99_no_checkpoint.
  EXPECT_EQ(next, loaded->size());
}

// A checkpoint whose context does not parse must not fail the load or disturb its neighbours. Its
// session still gets an assessment. d_damaged_but_finished has a settled phase, so it is left out
// despite its bad context, which leaves three entries.
TEST(RecoveryAssessments, DamagedCheckpointIsThatSessionsVerdictOnly) {
  SeededStore s;
  s.checkpoint("a_before", "run_1", 3, "sampling");
  s.checkpoint("b_damaged", "run_7", 5, "tool_executing", R"({"sideEffect": "read_only")");
  s.checkpoint("c_after", "run_1", 3, "sampling");
  s.checkpoint("d_damaged_but_finished", "run_1", 3, "settled", "nope");

  auto loaded = load_recovery_assessments(s.store());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].session_id, "a_before");
  EXPECT_EQ((*loaded)[0].action, A::Resume);
  EXPECT_EQ((*loaded)[2].session_id, "c_after");
  EXPECT_EQ((*loaded)[2].action, A::Resume);

  // The damaged row keeps its own run, sequence and phase-derived boundary. Only the action and
  // the context change.
  const RecoveryAssessment& damaged = (*loaded)[1];
  EXPECT_EQ(damaged.session_id, "b_damaged");
  EXPECT_EQ(damaged.run_id, "run_7");
  EXPECT_EQ(damaged.sequence, 5u);
  EXPECT_EQ(damaged.phase, RunPhase::ToolExecuting);
  EXPECT_EQ(damaged.boundary, B::DuringToolExecution);
  EXPECT_EQ(damaged.action, A::NeedsAttention);  // never retried, even for a read-only tool
  ASSERT_TRUE(damaged.context.is_object());
  ASSERT_EQ(damaged.context.as_object().size(), 1u);
  // The bad context is replaced by an object whose only member is "error", holding the parser's
  // rendered message for the same text.
  const json::Value* error = damaged.context.get("error");
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(error->is_string());
  EXPECT_EQ(error->as_string(), json::parse(R"({"sideEffect": "read_only")").error().render());
}

// The interrupted run as the event log writes it: a sampling checkpoint, then either nothing
// or a streamed delta; the list in the JSON form that health and recovery.inspect report.
TEST(RecoveryAssessments, InterruptedRunWrittenThroughTheEventLog) {
  // The same event-log sequence is run twice: once ending at the checkpoint, and once with a delta
  // written after it.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "delta after the checkpoint" : "nothing after the checkpoint");
    SeededStore s;
    SessionStore& store = s.store();
    ASSERT_TRUE(store.ensure_session_row("session_1").has_value());
    // session.started gets sequence 1 and the old delta gets 2, so the checkpoint event lands at
    // sequence 3. That is the sequence both expected JSON strings report.
    ASSERT_TRUE(store.append_runtime_event("session_1", "run_1", "session.started", json::Value(json::Object())).has_value());
    ASSERT_TRUE(store.append_runtime_event("session_1", "run_1", "message.delta", json::parse(R"({"content":"old"})").value())
                    .has_value());
    auto checkpoint = store.append_checkpoint_event("session_1", "run_1", "sampling",
                                                    json::parse(R"({"turnId":"turn_run_1_2"})").value(), 5000);
    ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().text();
    if (streamed) {
      ASSERT_TRUE(store.append_runtime_event("session_1", "run_1", "message.delta", json::parse(R"({"content":"new"})").value())
                      .has_value());
    }

    auto assessments = load_recovery_assessments(store);
    ASSERT_TRUE(assessments.has_value()) << assessments.error().text();
    // The members are in sorted key order, as the JSON writer emits them. The whole string
    // comparison depends on that ordering.
    const std::string expected =
        streamed ? R"([{"action":"needs_attention","boundary":"partial_model_stream","context":{"turnId":"turn_run_1_2"},)"
                   R"("phase":"sampling","runId":"run_1","sequence":3,"sessionId":"session_1"}])"
                 : R"([{"action":"resume","boundary":"before_model_dispatch","context":{"turnId":"turn_run_1_2"},)"
                   R"("phase":"sampling","runId":"run_1","sequence":3,"sessionId":"session_1"}])";
    EXPECT_EQ(json::to_string(recovery_assessment_list_value(*assessments)), expected);

    // The same stream, replayed, ends in the checkpoint's phase with the latest delta's text.
    auto events = store.read_events_after("session_1", 0);
    ASSERT_TRUE(events.has_value());
    auto view = replay_session_events(*events);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->phase, RunPhase::Sampling);
    EXPECT_EQ(view->last_message, streamed ? "new" : "old");
    // The checkpoint event at 3 counts toward the high-water mark. The extra delta raises it to 4.
    EXPECT_EQ(view->high_water_sequence, streamed ? 4u : 3u);
  }
}

// With the checkpoints table gone, the load fails as a whole with a SQLite error, rather than
// returning a partial or empty list.
TEST(RecoveryAssessments, StoreFailureFailsTheWholeLoad) {
  SeededStore s;
  s.checkpoint("a", "run_1", 3, "sampling");
  s.exec("DROP TABLE checkpoints");
  auto loaded = load_recovery_assessments(s.store());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), StoreErrorKind::Sqlite);
}

}  // namespace
}  // namespace zavik::runtime
