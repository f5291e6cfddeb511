/*
 * Holds the shared state between the host and a running session: a locked queue of deliveries and
 * a RunControl that holds the cancellation token of the current step. That token is a child of the
 * run token, so a step can be cancelled without cancelling the run. The run checks for steers,
 * takes one steer into the transcript, or drains the whole queue after an answer. When both locks
 * are needed, the queue is locked before RunControl.
 */
#include "zavik/runtime/steering.h"

#include <algorithm>
#include <utility>

namespace zavik::runtime {
namespace {

// Any lock that cannot be taken is reported as a store mutex-poisoned error.
RuntimeError poisoned() { return RuntimeError(StoreError::mutex_poisoned()); }

bool is_steer(const QueuedDelivery& entry) { return entry.delivery == kSteerDelivery; }

}  // namespace

std::shared_ptr<SteeringQueue> new_steering_queue() { return std::make_shared<SteeringQueue>(); }

// The first step token is already a child of the run token.
std::shared_ptr<RunControl> new_run_control(const base::CancellationToken& run_token) {
  return std::make_shared<RunControl>(run_token.child());
}

// A fresh child token is made only when no steer is waiting; otherwise the current step token is
// handed back unchanged. The token is returned by copy.
std::expected<base::CancellationToken, RuntimeError> begin_step_cancellation(const base::CancellationToken& run_token,
                                                                             RunControl& control,
                                                                             SteeringQueue& queue) {
  // Queue before RunControl, as session.deliver takes them.
  auto entries = queue.lock();
  if (!entries) return std::unexpected(poisoned());
  auto held = control.lock();
  if (!held) return std::unexpected(poisoned());
  if (std::any_of((*entries)->begin(), (*entries)->end(), is_steer)) return **held;
  **held = run_token.child();
  return **held;
}

std::expected<bool, RuntimeError> has_queued_steer(SteeringQueue& queue) {
  auto found = queue.with([](const std::deque<QueuedDelivery>& entries) {
    return std::any_of(entries.begin(), entries.end(), is_steer);
  });
  if (!found) return std::unexpected(poisoned());
  return *found;
}

RuntimeMessage queued_user_message(std::string content) {
  RuntimeMessage message;
  message.role = MessageRole::User;
  message.content = std::move(content);
  return message;
}

// Takes only the first steer and leaves the other deliveries in place and in order. The transcript
// is saved before the event is recorded. Returns false, with nothing changed, when no steer is
// queued.
std::expected<bool, RuntimeError> apply_steer_messages(const AgentRuntime& runtime, const RunIdentity& run,
                                                       SteeringQueue& queue, std::vector<RuntimeMessage>& transcript,
                                                       RunEventList& events, std::string_view semantic) {
  auto taken = queue.with([](std::deque<QueuedDelivery>& entries) -> std::optional<QueuedDelivery> {
    auto it = std::find_if(entries.begin(), entries.end(), is_steer);
    if (it == entries.end()) return std::nullopt;
    QueuedDelivery entry = std::move(*it);
    entries.erase(it);
    return entry;
  });
  if (!taken) return std::unexpected(poisoned());
  if (!*taken) return false;

  std::string content = std::move((*taken)->content);
  // The transcript message gets a copy of the text, since the helper takes it by value; the event
  // gets the moved original below.
  transcript.push_back(queued_user_message(content));
  if (auto saved = runtime.store->save_session_messages(run.session_id, transcript); !saved) {
    return std::unexpected(RuntimeError(std::move(saved.error())));
  }
  json::Object payload;
  payload.insert("semantic", json::Value(semantic));
  payload.insert("content", json::Value(std::move(content)));
  if (auto appended = append_run_event(runtime, run, "session.steer.applied", json::Value(std::move(payload)), events);
      !appended) {
    return std::unexpected(RuntimeError(std::move(appended.error())));
  }
  return true;
}

// Does nothing while the run token is not cancelled.
std::expected<void, RuntimeError> cancel_session_run(const AgentRuntime& runtime, const RunIdentity& run,
                                                     const base::CancellationToken& run_token, RunEventList& events) {
  if (!run_token.is_cancelled()) return {};
  return end_cancelled_run(runtime, run, events);
}

// Always ends in an error. It records the Cancelled phase and a session.cancelled event, then
// returns the cancelled error; if either write fails, that failure is returned instead.
std::unexpected<RuntimeError> end_cancelled_run(const AgentRuntime& runtime, const RunIdentity& run,
                                                RunEventList& events) {
  if (auto phase = transition_run_phase(runtime, run, RunPhase::Cancelled, json::Value(json::Object()), events);
      !phase) {
    return std::unexpected(RuntimeError(std::move(phase.error())));
  }
  if (auto event = append_run_event(runtime, run, "session.cancelled", json::Value(json::Object()), events); !event) {
    return std::unexpected(RuntimeError(std::move(event.error())));
  }
  return std::unexpected(RuntimeError::cancelled());
}

// Takes every delivery, steer or not, in queue order, and leaves the queue empty.
std::expected<std::vector<QueuedDelivery>, RuntimeError> take_queued_deliveries(SteeringQueue& queue) {
  auto taken = queue.with([](std::deque<QueuedDelivery>& entries) {
    std::vector<QueuedDelivery> out(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    entries.clear();
    return out;
  });
  if (!taken) return std::unexpected(poisoned());
  return std::move(*taken);
}

}  // namespace zavik::runtime
