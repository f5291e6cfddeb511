/*
 * Checks the JSON values written for recovery records: RecoveryView, RecoveryAssessment and its
 * list, and the snake_case words of RunPhase, RecoveryBoundary and RecoveryAction. Each check
 * writes through text_of and compares exact text. That fixes member names, the byte order of keys,
 * and the rule that absent members are written as null.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wire_support.h"
#include "zavik/runtime/recovery_assessment.h"
#include "zavik/runtime/recovery_view.h"
#include "zavik/runtime/run_phase.h"

namespace zavik::runtime {
namespace {

using testing::parse;
using testing::text_of;

// A view with only a session id still writes every member. Absent optionals become null, the
// sequence is 0 and the followups are an empty array.
TEST(RecoveryViewValue, AbsentMembersAreNullNeverLeftOut) {
  RecoveryView view;
  view.session_id = "s1";
  EXPECT_EQ(text_of(recovery_view_value(view)),
            R"({"highWaterSequence":0,"lastMessage":null,"pendingFollowups":[],"phase":null,)"
            R"("sessionId":"s1","terminalEvent":null,"usage":null})");
}

// usage is given with keys out of order and comes back in byte order of keys. The escaped quotes
// and the newline in the strings pass through as escapes.
TEST(RecoveryViewValue, FullView) {
  RecoveryView view;
  view.session_id = "s1";
  view.high_water_sequence = 42;
  view.phase = RunPhase::ApprovalWait;
  view.pending_followups = {"first", "second \"quoted\""};
  view.last_message = "partial\n";
  view.usage = parse(R"({"outputTokens":2,"inputTokens":1,"costUsd":"0.000001"})");
  view.terminal_event = "session.settled";
  EXPECT_EQ(text_of(recovery_view_value(view)),
            R"({"highWaterSequence":42,"lastMessage":"partial\n",)"
            R"("pendingFollowups":["first","second \"quoted\""],"phase":"approval_wait",)"
            R"("sessionId":"s1","terminalEvent":"session.settled",)"
            R"("usage":{"costUsd":"0.000001","inputTokens":1,"outputTokens":2}})");
}

// The sequence is the u64 maximum, which must come out as an exact integer rather than a rounded
// floating form. Keys appear in byte order, not declaration order.
TEST(RecoveryAssessmentValue, MembersInByteOrder) {
  RecoveryAssessment a{.session_id = "s",
                       .run_id = "r",
                       .sequence = 18446744073709551615u,
                       .phase = RunPhase::ToolExecuting,
                       .boundary = RecoveryBoundary::AfterCommitBeforeProjection,
                       .action = RecoveryAction::ReplayProjection,
                       .context = json::Value(json::Object())};
  EXPECT_EQ(text_of(recovery_assessment_value(a)),
            R"({"action":"replay_projection","boundary":"after_commit_before_projection",)"
            R"("context":{},"phase":"tool_executing","runId":"r","sequence":18446744073709551615,)"
            R"("sessionId":"s"})");

  // An empty list writes as []. Each list element equals the single-record value, so the list adds
  // no wrapping and keeps the order it was given.
  EXPECT_EQ(text_of(recovery_assessment_list_value({})), "[]");
  std::vector<RecoveryAssessment> list{a, a};
  list[1].session_id = "t";
  list[1].context = parse(R"({"sideEffect":"destructive"})");
  const json::Value v = recovery_assessment_list_value(list);
  ASSERT_EQ(v.as_array().size(), 2u);
  EXPECT_EQ(v.as_array()[0], recovery_assessment_value(list[0]));
  EXPECT_EQ(v.as_array()[1], recovery_assessment_value(list[1]));
}

// Phases are checked in both directions. The parse is exact: a capitalised word, a trailing space
// and the empty string all give nullopt.
TEST(RecoveryEnums, EveryWordExactly) {
  const std::vector<std::pair<RunPhase, std::string>> phases = {
      {RunPhase::Planned, "planned"},
      {RunPhase::Sampling, "sampling"},
      {RunPhase::Preflight, "preflight"},
      {RunPhase::ApprovalWait, "approval_wait"},
      {RunPhase::ToolExecuting, "tool_executing"},
      {RunPhase::ResultCommitting, "result_committing"},
      {RunPhase::Projecting, "projecting"},
      {RunPhase::Settled, "settled"},
      {RunPhase::NeedsAttention, "needs_attention"},
      {RunPhase::Failed, "failed"},
      {RunPhase::Cancelled, "cancelled"}};
  for (const auto& [phase, word] : phases) {
    EXPECT_EQ(run_phase_word(phase), word);
    EXPECT_EQ(text_of(run_phase_value(phase)), "\"" + word + "\"");
    EXPECT_EQ(run_phase_from_word(word), phase);
  }
  EXPECT_EQ(run_phase_from_word("Planned"), std::nullopt);
  EXPECT_EQ(run_phase_from_word("planned "), std::nullopt);
  EXPECT_EQ(run_phase_from_word(""), std::nullopt);

  const std::vector<std::pair<RecoveryBoundary, std::string>> boundaries = {
      {RecoveryBoundary::BeforeModelDispatch, "before_model_dispatch"},
      {RecoveryBoundary::PartialModelStream, "partial_model_stream"},
      {RecoveryBoundary::BeforeToolDispatch, "before_tool_dispatch"},
      {RecoveryBoundary::DuringToolExecution, "during_tool_execution"},
      {RecoveryBoundary::AfterToolBeforeCommit, "after_tool_before_commit"},
      {RecoveryBoundary::AfterCommitBeforeProjection, "after_commit_before_projection"}};
  // Boundaries, and actions below, are checked only in the writing direction.
  for (const auto& [b, word] : boundaries) {
    EXPECT_EQ(recovery_boundary_word(b), word);
    EXPECT_EQ(text_of(recovery_boundary_value(b)), "\"" + word + "\"");
  }

  const std::vector<std::pair<RecoveryAction, std::string>> actions = {
      {RecoveryAction::Resume, "resume"},
      {RecoveryAction::RetrySameKey, "retry_same_key"},
      {RecoveryAction::InspectThenDecide, "inspect_then_decide"},
      {RecoveryAction::ReplayProjection, "replay_projection"},
      {RecoveryAction::NeedsAttention, "needs_attention"},
      {RecoveryAction::Terminal, "terminal"}};
  for (const auto& [a, word] : actions) {
    EXPECT_EQ(recovery_action_word(a), word);
    EXPECT_EQ(text_of(recovery_action_value(a)), "\"" + word + "\"");
  }
}

}  // namespace
}  // namespace zavik::runtime
