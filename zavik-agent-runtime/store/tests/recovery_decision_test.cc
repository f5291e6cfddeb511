// decide_recovery as tables: phase x streamed-after, then tool classes for interrupted tools.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zavik/runtime/recovery_decision.h"

namespace zavik::runtime {
namespace {

using B = RecoveryBoundary;
using A = RecoveryAction;

// Builds an object Value from entries, so that table cases read as literal JSON shapes.
json::Value obj(std::vector<json::Object::Entry> entries) {
  return json::Value(json::Object::from_entries(std::move(entries)));
}

// Fixed session, run and sequence 10, so each test can check that decide_recovery copies these
// into its result unchanged.
LatestCheckpoint checkpoint(std::string phase, bool streamed, json::Value context = obj({})) {
  LatestCheckpoint c;
  c.session_id = "s1";
  c.run_id = "run_1";
  c.sequence = 10;
  c.phase = std::move(phase);
  c.context = std::move(context);
  c.streamed_after = streamed;
  return c;
}

struct PhaseCase {
  const char* phase;
  std::optional<std::pair<B, A>> quiet;     // streamed_after false
  std::optional<std::pair<B, A>> streamed;  // streamed_after true
};

// In this table, a delta after the checkpoint turns every resumable phase into PartialModelStream
// with NeedsAttention, except projecting, which keeps ReplayProjection. Finished phases, the
// capitalised "Sampling", the empty string and unknown names give no verdict in either column.
TEST(RecoveryDecision, PhaseByStreamedAfter) {
  // Tool phases use a read_only context here; the tool-class table below covers the rest.
  const std::vector<PhaseCase> cases = {
      {"planned", {{B::BeforeModelDispatch, A::Resume}}, {{B::PartialModelStream, A::NeedsAttention}}},
      {"sampling", {{B::BeforeModelDispatch, A::Resume}}, {{B::PartialModelStream, A::NeedsAttention}}},
      {"preflight", {{B::BeforeToolDispatch, A::Resume}}, {{B::PartialModelStream, A::NeedsAttention}}},
      {"approval_wait", {{B::BeforeToolDispatch, A::Resume}}, {{B::PartialModelStream, A::NeedsAttention}}},
      {"tool_executing", {{B::DuringToolExecution, A::RetrySameKey}}, {{B::PartialModelStream, A::NeedsAttention}}},
      {"result_committing", {{B::AfterToolBeforeCommit, A::RetrySameKey}}, {{B::PartialModelStream, A::NeedsAttention}}},
      {"projecting", {{B::AfterCommitBeforeProjection, A::ReplayProjection}}, {{B::PartialModelStream, A::ReplayProjection}}},
      {"needs_attention", {{B::DuringToolExecution, A::NeedsAttention}}, {{B::PartialModelStream, A::NeedsAttention}}},
      {"settled", std::nullopt, std::nullopt},
      {"failed", std::nullopt, std::nullopt},
      {"cancelled", std::nullopt, std::nullopt},
      {"Sampling", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"terminal", std::nullopt, std::nullopt},
  };
  for (const PhaseCase& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.phase) + (streamed ? " streamed" : " quiet"));
      const auto& want = streamed ? c.streamed : c.quiet;
      // Every phase gets a read_only context, so quiet tool phases expect RetrySameKey here. Other
      // phases must ignore the context.
      auto got = decide_recovery(checkpoint(c.phase, streamed, obj({{"sideEffect", "read_only"}})));
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!got) continue;
      EXPECT_EQ(got->boundary, want->first);
      EXPECT_EQ(got->action, want->second);
      EXPECT_EQ(got->session_id, "s1");
      EXPECT_EQ(got->run_id, "run_1");
      EXPECT_EQ(got->sequence, 10u);
      // The checkpoint's context is passed into the verdict unchanged.
      EXPECT_EQ(got->context, obj({{"sideEffect", "read_only"}}));
    }
  }
}

struct ClassCase {
  json::Value context;
  A action;
};

// The table expects the following. A read_only side effect retries whatever the other classes say.
// Keyed or intrinsic idempotency with retry_same_key recovery also retries. Inspectable
// idempotency or inspect_then_decide recovery gives InspectThenDecide. Anything else, including a
// missing or non-object context, needs attention.
TEST(RecoveryDecision, ToolClasses) {
  const json::Value null;
  const std::vector<ClassCase> cases = {
      {obj({{"sideEffect", "read_only"}}), A::RetrySameKey},
      {obj({{"sideEffect", "read_only"}, {"recovery", "needs_attention"}, {"idempotency", "non_idempotent"}}), A::RetrySameKey},
      {obj({{"sideEffect", obj({{"read_only", null}})}}), A::RetrySameKey},  // one-member object form
      {obj({{"sideEffect", "destructive"}, {"idempotency", "keyed"}, {"recovery", "retry_same_key"}}), A::RetrySameKey},
      {obj({{"sideEffect", "project_mutation"}, {"idempotency", "intrinsic"}, {"recovery", "retry_same_key"}}), A::RetrySameKey},
      {obj({{"idempotency", "keyed"}, {"recovery", "retry_same_key"}}), A::RetrySameKey},  // missing side effect
      {obj({{"sideEffect", "destructive"}, {"idempotency", "inspectable"}, {"recovery", "retry_same_key"}}), A::InspectThenDecide},
      {obj({{"sideEffect", "destructive"}, {"idempotency", "non_idempotent"}, {"recovery", "retry_same_key"}}), A::NeedsAttention},
      {obj({{"sideEffect", "destructive"}, {"recovery", "retry_same_key"}}), A::NeedsAttention},
      {obj({{"sideEffect", "external_mutation"}, {"idempotency", "inspectable"}, {"recovery", "compensate"}}), A::InspectThenDecide},
      {obj({{"sideEffect", "external_mutation"}, {"idempotency", "inspectable"}}), A::InspectThenDecide},
      {obj({{"sideEffect", "project_mutation"}, {"recovery", "inspect_then_decide"}}), A::InspectThenDecide},
      {obj({{"sideEffect", "project_mutation"}, {"idempotency", "keyed"}, {"recovery", "inspect_then_decide"}}), A::InspectThenDecide},
      {obj({{"sideEffect", "project_mutation"}, {"idempotency", "keyed"}, {"recovery", "compensate"}}), A::NeedsAttention},
      {obj({{"sideEffect", "project_mutation"}, {"idempotency", "intrinsic"}, {"recovery", "needs_attention"}}), A::NeedsAttention},
      {obj({}), A::NeedsAttention},
      {json::Value("read_only"), A::NeedsAttention},  // context not an object
      {json::Value(), A::NeedsAttention},
      // Undecodable classes count as missing.
      {obj({{"sideEffect", "READ_ONLY"}}), A::NeedsAttention},
      {obj({{"sideEffect", null}, {"idempotency", "keyed"}, {"recovery", "retry_same_key"}}), A::RetrySameKey},
      {obj({{"sideEffect", json::Value::from_u64(0)}}), A::NeedsAttention},
      {obj({{"sideEffect", obj({{"read_only", "x"}})}}), A::NeedsAttention},
      {obj({{"sideEffect", obj({{"read_only", null}, {"destructive", null}})}}), A::NeedsAttention},
      {obj({{"idempotency", "keyed"}, {"recovery", "retry-same-key"}}), A::NeedsAttention},
  };
  // The same class table must hold for both tool phases, since the tests expect a tool interrupted
  // either mid-run or before commit to be judged the same way.
  for (const char* phase : {"tool_executing", "result_committing"}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(phase) + " case " + std::to_string(i));
      auto got = decide_recovery(checkpoint(phase, false, cases[i].context));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->action, cases[i].action);
      EXPECT_EQ(got->context, cases[i].context);
    }
  }
}

// An unreadable checkpoint always needs attention. The boundary still comes from its phase, and
// its context becomes an object holding the error text.
TEST(RecoveryDecision, UnreadableCheckpointNeedsAttentionWithItsError) {
  LatestCheckpoint c = checkpoint("sampling", false, json::Value());
  c.unreadable = "unexpected character at line 1 column 1";
  auto got = decide_recovery(c);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->boundary, B::BeforeModelDispatch);
  EXPECT_EQ(got->action, A::NeedsAttention);
  EXPECT_EQ(got->context, obj({{"error", "unexpected character at line 1 column 1"}}));

  c.phase = "settled";  // a finished run stays left out whatever its context
  EXPECT_FALSE(decide_recovery(c).has_value());
}

}  // namespace
}  // namespace zavik::runtime
