// Recovery dispatch: carries out what the current recovery assessment of one session
// recommends. "inspect_then_decide" and "needs_attention" are recorded as needing attention,
// "replay_projection" drains the projection outbox, "terminal" changes nothing; each answers at
// once. "resume" and "retry_same_key" mark the interrupted run recovered and start a recovering
// run of the session (a SessionRunJob, admitted like any start), whose reply answers the
// dispatch. Every decision is recorded in the store's recovery dispatch rows.
//
// Beyond the checks of each step:
//  - a session that is running now is refused with duplicate_session before anything is written
//    (marking its live run recovered would hand its budget to a second run);
//  - when the "running" row cannot be written, the interrupted run is made active again before
//    the error is returned, so the same dispatch can be made again;
//  - a run whose cost limit is used up cannot be resumed (the store refuses to mark it
//    recovered): session_store_error, nothing changed;
//  - the interrupted run's budget first gets back the model-call reservation it died holding
//    (release_unsettled_model_budget), which its own end would have handed back;
//  - an interrupted run that was itself a recovering run has its own dispatch row, left
//    "running" by its death, set to "interrupted" (detail: its run id).
// The recovering run's end settles its row (session_task.h).
//
// Thread-safety: runs on the main loop only, one request at a time.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "zavik/runtime/model_profile.h"
#include "zavik/runtime/recovery_assessment.h"
#include "zavik/runtime/session_recovery_input.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/tool_call.h"
#include "zavik/worker/session_start.h"
#include "zavik/worker/worker_error.h"
#include "zavik/worker/worker_state.h"

namespace zavik::worker {

// Refusal texts (shown after "request was malformed: ").
inline constexpr std::string_view kAssessmentUnavailableText = "recovery assessment is unavailable";
inline constexpr std::string_view kToolNameUnavailableText = "recovery toolName is unavailable";
inline constexpr std::string_view kToolArgumentsUnavailableText = "recovery toolArguments are unavailable";
inline constexpr std::string_view kNotDispatchableText = "recovery action is not dispatchable";
inline constexpr std::string_view kToolCallUnavailableText = "exact recovery ToolCall is unavailable";

// The detail of a dispatch that needs a person.
inline constexpr std::string_view kUnsafeRetryDetail = "automatic retry is unsafe for this checkpoint";
// A generated recovering run id: this prefix, then a UUID v7 as 32 lowercase hex digits.
inline constexpr std::string_view kRecoveryRunPrefix = "run_recovery_";
// The longest run id a dispatch request may name.
inline constexpr std::size_t kMaxDispatchRunIdBytes = 160;

// The dispatch state of a recovering run's row once its run has died with its worker.
inline constexpr std::string_view kInterruptedRowState = "interrupted";

// The recovery assessments the worker offers (health, recovery.inspect, recovery.dispatch): the
// store's assessments, except that "resume" and "retry_same_key" become "needs_attention" for a
// run whose budget, once its dead reservation is handed back, cannot pay for a recovering run:
// a row that is no longer "active", no tool call left, the wall deadline passed, or
// fewer tokens (or, with a cost limit, micro-USD) left than one model call of `profile`
// reserves. Such a dispatch would only fail.
std::expected<std::vector<runtime::RecoveryAssessment>, runtime::StoreError> offered_recovery_assessments(
    runtime::SessionStore& store, const runtime::ModelProfile& profile, std::uint64_t now);

// The action word of the dispatch that started a recovering run of `recovery`'s mode:
// "retry_same_key" for a same-key retry, "resume" otherwise.
std::string_view recovery_dispatch_action(const runtime::SessionRecoveryInput& recovery);

// What a dispatch answers: a reply frame at once, or a recovering run.
using DispatchOutcome = std::variant<std::string, SessionRunJob>;

std::expected<DispatchOutcome, WorkerError> dispatch_recovery(WorkerState& state, std::string_view request_id,
                                                              const json::Value& params);

// The tool call recorded in the assessment's context ("toolCallId", "toolName",
// "toolArguments"): none without a text "toolCallId".
std::expected<std::optional<runtime::ToolCall>, WorkerError> recovery_tool_call(
    const runtime::RecoveryAssessment& assessment);

}  // namespace zavik::worker
