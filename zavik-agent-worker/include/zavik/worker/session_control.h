// The session control requests: session.deliver hands a steer or a follow-up to a running
// session, session.cancel cancels its run, session.queue.clear withdraws queued messages the run
// has not taken yet, session.resume returns the session's whole history with its folded
// recovery view, and events.replay the events after a sequence. Each reads its parameters in
// the order of its table and answers at once with its result object; none starts or ends a run.
//
// The acceptance event of a delivery goes to the store and into the reply, never out as an event
// frame. A steer is queued and then the run's current step cancelled while the queue lock is
// still held, so the step that wakes always finds the message.
//
// Thread-safety: called by the router on the main loop while the runs work on the same queues
// and controls. Lock order: `active_runs`, then a SteeringQueue, then a RunControl; none is held
// across a store call (deliver releases `active_runs` before it appends).
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "json/value.h"
#include "zavik/worker/worker_error.h"
#include "zavik/worker/worker_state.h"

namespace zavik::worker {

// Refusal texts of the parameters (shown after "request was malformed: ").
inline constexpr std::string_view kSessionIdRequiredText = "sessionId is required";
inline constexpr std::string_view kContentRequiredText = "content is required";
inline constexpr std::string_view kDeliveryWordText = "delivery must be steer or followup";
inline constexpr std::string_view kBrokenStreamText = "event stream is not contiguous or crosses sessions";
// The run id a delivery's event is recorded under when the request names none.
inline constexpr std::string_view kDeliveryRunId = "run_delivery";

// The result objects of the five methods ({"accepted":...}, {"accepted":true,"event":...},
// {"events":[...],"state":{...}}, {"events":[...]}).
std::expected<json::Value, WorkerError> deliver_to_session(WorkerState& state, const json::Value& params);
std::expected<json::Value, WorkerError> cancel_session(WorkerState& state, const json::Value& params);
std::expected<json::Value, WorkerError> clear_session_queue(WorkerState& state, const json::Value& params);
std::expected<json::Value, WorkerError> resume_session(WorkerState& state, const json::Value& params);
std::expected<json::Value, WorkerError> replay_events(WorkerState& state, const json::Value& params);

// On an entry found under the `active_runs` lock (none: not accepted): cancels the run's token
// and the step token its RunControl holds (a poisoned RunControl is passed over). True when
// there was an entry.
bool cancel_active_run(ActiveRun* entry);
// Removes the queued messages of one delivery word, or all of them without a word. False when
// there is no entry or its queue lock is poisoned.
bool clear_run_queue(ActiveRun* entry, std::optional<std::string_view> delivery);

}  // namespace zavik::worker
