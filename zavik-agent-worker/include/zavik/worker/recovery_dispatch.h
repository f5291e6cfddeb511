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
//    recovered): session_store_error, nothing changed.
//
// Thread-safety: runs on the main loop only, one request at a time.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"
#include "zavik/runtime/recovery_assessment.h"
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

// What a dispatch answers: a reply frame at once, or a recovering run.
using DispatchOutcome = std::variant<std::string, SessionRunJob>;

std::expected<DispatchOutcome, WorkerError> dispatch_recovery(WorkerState& state, std::string_view request_id,
                                                              const json::Value& params);

// The tool call recorded in the assessment's context ("toolCallId", "toolName",
// "toolArguments"): none without a text "toolCallId".
std::expected<std::optional<runtime::ToolCall>, WorkerError> recovery_tool_call(
    const runtime::RecoveryAssessment& assessment);

}  // namespace zavik::worker
