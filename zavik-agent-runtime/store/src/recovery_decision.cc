/*
 * Decides, for each session's latest checkpoint, whether and how an interrupted run can be
 * recovered. The checkpoint's phase picks a boundary that says where the run stopped and an action
 * that says what to do next. For tool steps the action comes from the tool's side effect,
 * idempotency and recovery classes. load_recovery_assessments reads every latest checkpoint and
 * keeps only those whose phase is known and not finished.
 */
#include "zavik/runtime/recovery_decision.h"

#include <utility>

#include "zavik/runtime/durable_replay.h"
#include "zavik/runtime/tool_enums.h"

namespace zavik::runtime {
namespace {

bool is_finished(RunPhase phase) {
  return phase == RunPhase::Settled || phase == RunPhase::Failed || phase == RunPhase::Cancelled;
}

// streamed_after overrides the phase, so any checkpoint followed by model output is treated as a
// partial model stream.
RecoveryBoundary boundary_for(RunPhase phase, bool streamed_after) {
  if (streamed_after) return RecoveryBoundary::PartialModelStream;
  switch (phase) {
    case RunPhase::Planned:
    case RunPhase::Sampling:
      return RecoveryBoundary::BeforeModelDispatch;
    case RunPhase::Preflight:
    case RunPhase::ApprovalWait:
      return RecoveryBoundary::BeforeToolDispatch;
    case RunPhase::ResultCommitting:
      return RecoveryBoundary::AfterToolBeforeCommit;
    case RunPhase::Projecting:
      return RecoveryBoundary::AfterCommitBeforeProjection;
    case RunPhase::ToolExecuting:
    case RunPhase::NeedsAttention:
    case RunPhase::Settled:
    case RunPhase::Failed:
    case RunPhase::Cancelled:
      break;
  }
  // ToolExecuting and every phase without a boundary of its own fall through to
  // DuringToolExecution.
  return RecoveryBoundary::DuringToolExecution;
}

// The action for an interrupted tool step, from the tool's classes. A missing side effect is
// not read_only, a missing idempotency is non_idempotent, a missing recovery needs attention.
RecoveryAction action_for_tool(const json::Value& context) {
  const auto [side_effect, idempotency, recovery] = read_tool_classes_lenient(context);
  // A read-only tool can always be re-run. For example, side effect ReadOnly with recovery missing
  // still gives RetrySameKey.
  if (side_effect == ToolSideEffect::ReadOnly) return RecoveryAction::RetrySameKey;
  if (recovery == ToolRecovery::RetrySameKey) {
    if (idempotency == ToolIdempotency::Intrinsic || idempotency == ToolIdempotency::Keyed) {
      return RecoveryAction::RetrySameKey;
    }
    // A tool that asks to be retried but can only be inspected, not deduplicated, is inspected
    // first. Idempotency that is missing or non-idempotent gives NeedsAttention.
    if (idempotency == ToolIdempotency::Inspectable) return RecoveryAction::InspectThenDecide;
    return RecoveryAction::NeedsAttention;
  }
  // Without a retry request, an inspectable tool or a tool whose recovery is inspect_then_decide
  // is inspected; every other combination needs a person.
  if (idempotency == ToolIdempotency::Inspectable) return RecoveryAction::InspectThenDecide;
  if (recovery == ToolRecovery::InspectThenDecide) return RecoveryAction::InspectThenDecide;
  return RecoveryAction::NeedsAttention;
}

RecoveryAction action_for(RunPhase phase, bool streamed_after, const json::Value& context) {
  // Tested before streamed_after, so a projection step is always replayed even when output was
  // streamed after the checkpoint.
  if (phase == RunPhase::Projecting) return RecoveryAction::ReplayProjection;
  // For any other phase, streamed output cannot be safely redone or resumed automatically.
  if (streamed_after) return RecoveryAction::NeedsAttention;
  switch (phase) {
    case RunPhase::Planned:
    case RunPhase::Sampling:
    case RunPhase::Preflight:
    case RunPhase::ApprovalWait:
      return RecoveryAction::Resume;
    case RunPhase::ToolExecuting:
    case RunPhase::ResultCommitting:
      return action_for_tool(context);
    case RunPhase::Projecting:
    case RunPhase::NeedsAttention:
    case RunPhase::Settled:
    case RunPhase::Failed:
    case RunPhase::Cancelled:
      break;
  }
  return RecoveryAction::NeedsAttention;
}

}  // namespace

std::optional<RecoveryAssessment> decide_recovery(LatestCheckpoint checkpoint) {
  const std::optional<RunPhase> phase = parse_run_phase(checkpoint.phase);
  // An unknown phase word and a finished run both give no assessment, so load_recovery_assessments
  // skips them.
  if (!phase || is_finished(*phase)) return std::nullopt;

  RecoveryAssessment assessment;
  assessment.session_id = std::move(checkpoint.session_id);
  assessment.run_id = std::move(checkpoint.run_id);
  assessment.sequence = checkpoint.sequence;
  assessment.phase = *phase;
  // The boundary is set the same way whether or not the checkpoint's context could be read.
  assessment.boundary = boundary_for(*phase, checkpoint.streamed_after);
  if (checkpoint.unreadable) {
    // Nothing about the interrupted step can be trusted, so nothing is retried or resumed
    // automatically; the error stays visible to whoever inspects the session.
    assessment.action = RecoveryAction::NeedsAttention;
    json::Object context;
    context.insert("error", json::Value(std::move(*checkpoint.unreadable)));
    assessment.context = json::Value(std::move(context));
  } else {
    assessment.action = action_for(*phase, checkpoint.streamed_after, checkpoint.context);
    // A readable context is passed through unchanged, for whoever acts on the assessment.
    assessment.context = std::move(checkpoint.context);
  }
  return assessment;
}

}  // namespace zavik::runtime

namespace zavik::runtime {

// Read failures from read_latest_checkpoints are returned whole; the result may be shorter than
// the checkpoint list, since finished or unknown-phase sessions are dropped.
std::expected<std::vector<RecoveryAssessment>, StoreError> load_recovery_assessments(SessionStore& store) {
  auto latest = read_latest_checkpoints(store);
  if (!latest) return std::unexpected(std::move(latest.error()));
  std::vector<RecoveryAssessment> assessments;
  assessments.reserve(latest->size());
  for (LatestCheckpoint& checkpoint : *latest) {
    if (auto assessment = decide_recovery(std::move(checkpoint))) {
      assessments.push_back(std::move(*assessment));
    }
  }
  return assessments;
}

}  // namespace zavik::runtime
