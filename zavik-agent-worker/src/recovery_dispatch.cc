#include "zavik/worker/recovery_dispatch.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/uuid.h"
#include "zavik/runtime/checkpoints.h"
#include "zavik/runtime/context_compiler.h"
#include "zavik/runtime/model_call_budget.h"
#include "zavik/runtime/recovery_decision.h"
#include "zavik/runtime/run_events.h"
#include "zavik/runtime/session_claims.h"
#include "zavik/runtime/session_recovery_input.h"
#include "zavik/runtime/store_error.h"

namespace zavik::worker {
namespace {

using runtime::RecoveryAction;
using runtime::RecoveryBoundary;
using runtime::SessionRecoveryMode;

WorkerError store_failure(const runtime::StoreError& error) {
  return WorkerError::store(runtime::format_store_error(error));
}

std::expected<void, WorkerError> write_row(WorkerState& state, const runtime::RecoveryAssessment& a,
                                           std::string_view action, std::string_view row_state, std::string detail,
                                           std::uint64_t now) {
  auto r = runtime::upsert_recovery_dispatch(*state.store, a.session_id, a.run_id, a.sequence, action, row_state,
                                             std::optional<std::string>(std::move(detail)), now);
  if (!r) return std::unexpected(store_failure(r.error()));
  return {};
}

// The run id the recovering run gets: the request's when it is a text starting "run_" of at most
// 160 bytes, a generated one otherwise.
std::string recovering_run_id(const json::Value& params) {
  const json::Value* v = params.get("runId");
  if (v != nullptr && v->is_string()) {
    const std::string& id = v->as_string();
    if (id.starts_with("run_") && id.size() <= kMaxDispatchRunIdBytes) return id;
  }
  std::string uuid = base::uuid_v7();
  std::erase(uuid, '-');
  return std::string(kRecoveryRunPrefix) + uuid;
}

// The mode by action and boundary; none for "resume" after the tool call.
std::optional<SessionRecoveryMode> recovery_mode(RecoveryAction action, RecoveryBoundary boundary) {
  if (action == RecoveryAction::RetrySameKey) return SessionRecoveryMode::RetryToolSameKey;
  switch (boundary) {
    case RecoveryBoundary::BeforeModelDispatch:
    case RecoveryBoundary::PartialModelStream:
      return SessionRecoveryMode::ResumeModel;
    case RecoveryBoundary::BeforeToolDispatch:
    case RecoveryBoundary::DuringToolExecution:
      return SessionRecoveryMode::ResumeTool;
    case RecoveryBoundary::AfterToolBeforeCommit:
    case RecoveryBoundary::AfterCommitBeforeProjection:
      break;
  }
  return std::nullopt;
}

json::Value assessment_reply(const runtime::RecoveryAssessment& a, std::string_view status) {
  json::Object r;
  r.insert("assessment", runtime::recovery_assessment_value(a));
  r.insert("status", json::Value(status));
  return json::Value(std::move(r));
}

// Whether the run's budget, with its dead reservation handed back, can pay for a recovering
// run: one tool call (the store will not mark a run without one recovered) and one model call.
std::expected<bool, runtime::StoreError> budget_covers_recovery(runtime::SessionStore& store,
                                                                const runtime::RecoveryAssessment& a,
                                                                const runtime::ModelProfile& profile,
                                                                std::uint64_t now) {
  auto row = runtime::budget_after_release(store, a.session_id, a.run_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return true;  // nothing to judge by: the store's verdict stands
  const runtime::BudgetRow& b = **row;
  if (b.state != "active" || b.remaining_tool_calls == 0 || b.wall_deadline_ms <= now) return false;
  const std::uint64_t input_budget = runtime::context_input_budget(profile);
  const std::uint64_t tokens = runtime::model_call_reserved_tokens(profile, input_budget);
  if (b.remaining_tokens == 0 || b.remaining_tokens < tokens) return false;
  if (b.cost_limit_microusd != 0) {
    const std::uint64_t cost = runtime::model_call_cost_microusd(profile, input_budget, profile.max_output_tokens);
    if (b.remaining_cost_microusd == 0 || b.remaining_cost_microusd < cost) return false;
  }
  return true;
}

// A run that dies with its worker leaves the row of the dispatch that started it "running";
// once it is itself dispatched, that row says what became of it.
std::expected<void, WorkerError> close_interrupted_row(WorkerState& state, const runtime::RecoveryAssessment& a,
                                                       const runtime::SessionStartInput& input, std::uint64_t now) {
  if (!input.recovery) return {};
  const runtime::SessionRecoveryInput& r = *input.recovery;
  const std::string_view action = recovery_dispatch_action(r);
  auto written = runtime::upsert_recovery_dispatch(*state.store, a.session_id, r.source_run_id, r.source_sequence,
                                                   action, kInterruptedRowState, a.run_id, now);
  if (!written) return std::unexpected(store_failure(written.error()));
  return {};
}

}  // namespace

std::string_view recovery_dispatch_action(const runtime::SessionRecoveryInput& recovery) {
  return runtime::recovery_action_word(recovery.mode == SessionRecoveryMode::RetryToolSameKey
                                           ? RecoveryAction::RetrySameKey
                                           : RecoveryAction::Resume);
}

std::expected<std::vector<runtime::RecoveryAssessment>, runtime::StoreError> offered_recovery_assessments(
    runtime::SessionStore& store, const runtime::ModelProfile& profile, std::uint64_t now) {
  auto assessments = runtime::load_recovery_assessments(store);
  if (!assessments) return assessments;
  for (runtime::RecoveryAssessment& a : *assessments) {
    if (a.action != RecoveryAction::Resume && a.action != RecoveryAction::RetrySameKey) continue;
    auto covered = budget_covers_recovery(store, a, profile, now);
    if (!covered) return std::unexpected(std::move(covered.error()));
    if (!*covered) a.action = RecoveryAction::NeedsAttention;
  }
  return assessments;
}

std::expected<std::optional<runtime::ToolCall>, WorkerError> recovery_tool_call(
    const runtime::RecoveryAssessment& assessment) {
  const json::Value& context = assessment.context;
  const json::Value* id = context.get("toolCallId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const json::Value* name = context.get("toolName");
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(WorkerError::invalid_request(std::string(kToolNameUnavailableText)));
  }
  const json::Value* arguments = context.get("toolArguments");
  if (arguments == nullptr) {
    return std::unexpected(WorkerError::invalid_request(std::string(kToolArgumentsUnavailableText)));
  }
  return runtime::ToolCall{id->as_string(), name->as_string(), *arguments};
}

std::expected<DispatchOutcome, WorkerError> dispatch_recovery(WorkerState& state, std::string_view request_id,
                                                              const json::Value& params) {
  // 1. The session.
  const json::Value* session = params.get("sessionId");
  if (session == nullptr || !session->is_string()) {
    return std::unexpected(WorkerError::invalid_request("sessionId is required"));
  }
  const std::string& session_id = session->as_string();

  // 2. Its current assessment, as inspect offers it.
  auto assessments =
      offered_recovery_assessments(*state.store, state.runtime->model_backend->profile(), base::now_epoch_ms());
  if (!assessments) return std::unexpected(store_failure(assessments.error()));
  auto found = std::find_if(assessments->begin(), assessments->end(),
                            [&](const runtime::RecoveryAssessment& a) { return a.session_id == session_id; });
  if (found == assessments->end()) {
    return std::unexpected(WorkerError::invalid_request(std::string(kAssessmentUnavailableText)));
  }
  const runtime::RecoveryAssessment& assessment = *found;

  // A running session is not interrupted, whatever its latest checkpoint says.
  {
    auto runs = state.active_runs.lock();
    if (!runs) return std::unexpected(WorkerErrorKind::NotInitialized);
    if ((*runs)->contains(session_id)) return std::unexpected(WorkerErrorKind::DuplicateSession);
  }
  // Nor is one that another worker on this store runs now.
  auto held = runtime::session_is_held(runtime::session_lock_path(state.config.session_store), session_id);
  if (held && *held) return std::unexpected(WorkerErrorKind::DuplicateSession);

  // 3. The time every row of this dispatch carries.
  const std::uint64_t now = base::now_epoch_ms();
  const std::string_view action = runtime::recovery_action_word(assessment.action);

  // 4. The actions handled in place. A recovering run that died has its own row closed first
  //    (best effort: a run without a stored input has no such row).
  if (assessment.action != RecoveryAction::Resume && assessment.action != RecoveryAction::RetrySameKey) {
    if (auto input = state.store->load_run_input(session_id, assessment.run_id)) {
      if (auto r = close_interrupted_row(state, assessment, *input, now); !r) return std::unexpected(r.error());
    }
  }
  switch (assessment.action) {
    case RecoveryAction::InspectThenDecide:
    case RecoveryAction::NeedsAttention: {
      if (auto r = write_row(state, assessment, action, "needs_attention", std::string(kUnsafeRetryDetail), now); !r) {
        return std::unexpected(r.error());
      }
      return DispatchOutcome(json_response_frame(request_id, assessment_reply(assessment, "needs_attention")));
    }
    case RecoveryAction::ReplayProjection: {
      auto replayed = runtime::drain_projection_outbox(*state.runtime);
      if (!replayed) return std::unexpected(store_failure(replayed.error()));
      const std::uint64_t n = *replayed;
      if (auto r = write_row(state, assessment, action, "completed",
                             "replayed " + std::to_string(n) + " projection event(s)", now);
          !r) {
        return std::unexpected(r.error());
      }
      json::Object reply;
      reply.insert("action", json::Value(action));
      reply.insert("replayed", json::Value::from_u64(n));
      reply.insert("status", json::Value("completed"));
      return DispatchOutcome(json_response_frame(request_id, json::Value(std::move(reply))));
    }
    case RecoveryAction::Terminal:
      return DispatchOutcome(json_response_frame(request_id, assessment_reply(assessment, "terminal")));
    case RecoveryAction::Resume:
    case RecoveryAction::RetrySameKey:
      break;
  }

  // 5. The interrupted run's input; when it was a recovering run, its own row is closed.
  auto input = state.store->load_run_input(session_id, assessment.run_id);
  if (!input) return std::unexpected(store_failure(input.error()));
  if (auto r = close_interrupted_row(state, assessment, *input, now); !r) return std::unexpected(r.error());

  // 6-7. The tool call and the mode.
  auto tool_call = recovery_tool_call(assessment);
  if (!tool_call) return std::unexpected(tool_call.error());
  const auto mode = recovery_mode(assessment.action, assessment.boundary);
  if (!mode) return std::unexpected(WorkerError::invalid_request(std::string(kNotDispatchableText)));
  if (*mode != SessionRecoveryMode::ResumeModel && !*tool_call) {
    return std::unexpected(WorkerError::invalid_request(std::string(kToolCallUnavailableText)));
  }

  // 8. The recovering run's id.
  std::string run_id = recovering_run_id(params);

  // 9. The interrupted run hands over what is left of its budget, the reservation it died
  //    holding included.
  if (auto r = runtime::release_unsettled_model_budget(*state.store, session_id, assessment.run_id, now); !r) {
    return std::unexpected(store_failure(r.error()));
  }
  auto remaining = state.store->mark_run_recovered(session_id, assessment.run_id, now);
  if (!remaining) return std::unexpected(store_failure(remaining.error()));

  // 10. The recovering run's input and its "running" row; a row that cannot be written puts the
  //     interrupted run back, so the dispatch can be made again.
  input->run_id = run_id;
  input->session_budget = *remaining;
  input->recovery = runtime::SessionRecoveryInput{assessment.run_id, assessment.sequence, *mode, std::move(*tool_call)};
  if (auto r = write_row(state, assessment, action, "running", run_id, now); !r) {
    (void)state.store->reactivate_run(session_id, assessment.run_id, base::now_epoch_ms());
    return std::unexpected(r.error());
  }

  // 11. Admission, as for any start.
  auto job = start_session_run(state, std::string(request_id), std::move(*input), false);
  if (job) return DispatchOutcome(std::move(*job));

  // 12. Not admitted: the interrupted run is active again and the row says why.
  const std::uint64_t later = base::now_epoch_ms();
  if (auto r = state.store->reactivate_run(session_id, assessment.run_id, later); !r) {
    return std::unexpected(store_failure(r.error()));
  }
  if (auto r = write_row(state, assessment, action, "failed", worker_error_message(job.error()), later); !r) {
    return std::unexpected(r.error());
  }
  return std::unexpected(job.error());
}

}  // namespace zavik::worker
