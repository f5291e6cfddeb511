// Steering: the two objects a running session shares with the request loop, and the run's
// operations on them.
//
// - SteeringQueue: the messages the host delivered to the running session ("steer" or
//   "followup"), first in, first out. session.deliver appends, session.queue.clear removes,
//   apply_steer_messages takes the first steer, the after-pass consumption takes everything.
// - RunControl: the cancellation token of the current step, a child of the run's token, replaced
//   at each step. A steer cancels the token it holds (the step, not the run); session.cancel
//   cancels the run's token (every step with it) and also the held token.
//
// Both are base::Guarded values held through std::shared_ptr by the run and the worker's
// active-run entry. Lock order wherever two are held: the worker's active-runs map before
// either; the SteeringQueue before the RunControl. Every lock here is held only for a queue
// scan or a token swap, never across a store call or a wait. A poisoned lock fails the run's
// operations with the store's poisoned-mutex error ("session store mutex was poisoned").
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/guarded.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/run_events.h"
#include "zavik/runtime/runtime_error.h"
#include "zavik/runtime/runtime_message.h"

namespace zavik::runtime {

// The two delivery words; only these exact texts.
inline constexpr std::string_view kSteerDelivery = "steer";
inline constexpr std::string_view kFollowupDelivery = "followup";

// The semantic word of session.steer.applied: a steer that interrupted the step, and one taken
// up after a pass had ended.
inline constexpr std::string_view kCancelCurrentAndReplan = "cancel_current_and_replan";
inline constexpr std::string_view kAppendAfterStep = "append_after_step";

struct QueuedDelivery {
  std::string delivery;  // "steer" or "followup"
  std::string content;

  bool operator==(const QueuedDelivery&) const = default;
};

using SteeringQueue = base::Guarded<std::deque<QueuedDelivery>>;
using RunControl = base::Guarded<base::CancellationToken>;

std::shared_ptr<SteeringQueue> new_steering_queue();

// A RunControl holding a child of the run's token.
std::shared_ptr<RunControl> new_run_control(const base::CancellationToken& run_token);

// The token for the step about to start. With a steer queued, the token the RunControl already
// holds (cancelled when the steer was delivered), so the step stops at once and the steer is not
// lost between two steps; otherwise a new child of the run's token, which replaces the held one.
// Locks the queue, then the RunControl.
std::expected<base::CancellationToken, RuntimeError> begin_step_cancellation(const base::CancellationToken& run_token,
                                                                             RunControl& control,
                                                                             SteeringQueue& queue);

// Whether any queued entry's delivery is exactly "steer".
std::expected<bool, RuntimeError> has_queued_steer(SteeringQueue& queue);

// The user message a queued delivery becomes: role user, the content, nothing else.
RuntimeMessage queued_user_message(std::string content);

// Takes the first "steer" entry out of the queue (the others keep their order), appends it to
// the transcript as a user message, saves the transcript and records session.steer.applied
// {"content", "semantic"}. False, with no other effect, when no steer is queued. The entry is
// removed before the save: when the save or the event fails, the error is returned and the
// entry is not put back.
std::expected<bool, RuntimeError> apply_steer_messages(const AgentRuntime& runtime, const RunIdentity& run,
                                                       SteeringQueue& queue, std::vector<RuntimeMessage>& transcript,
                                                       RunEventList& events, std::string_view semantic);

// Success at once while the run's token is live. Once it has fired: end_cancelled_run.
std::expected<void, RuntimeError> cancel_session_run(const AgentRuntime& runtime, const RunIdentity& run,
                                                     const base::CancellationToken& run_token, RunEventList& events);

// Records the phase cancelled (context {}) and session.cancelled {}, then fails with Cancelled
// (or with the store error when recording fails). Also for a step the host's own control cut
// short with nothing left to replan with (a steer it withdrew with session.queue.clear): the
// run stops because of the host, not because of the model or the tool.
std::unexpected<RuntimeError> end_cancelled_run(const AgentRuntime& runtime, const RunIdentity& run,
                                                RunEventList& events);

// Every queued entry in queue order, leaving the queue empty (the after-pass consumption).
std::expected<std::vector<QueuedDelivery>, RuntimeError> take_queued_deliveries(SteeringQueue& queue);

}  // namespace zavik::runtime
