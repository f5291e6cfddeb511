/*
 * Serves the host methods that act on a live session (delivering a steer or follow-up message,
 * cancelling, clearing the queue) and those that read a session's event stream back. Live runs are
 * looked up by session id in state.active_runs; each entry shares a steering queue and a run
 * control, each behind its own lock. A parameter of the wrong JSON type counts as absent. A
 * session with no active run yields accepted false rather than an error, a lock that cannot be
 * taken yields NotInitialized, and store failures become store errors.
 */
#include "zavik/worker/session_control.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "zavik/runtime/durable_replay.h"
#include "zavik/runtime/recovery_view.h"
#include "zavik/runtime/runtime_event.h"
#include "zavik/runtime/steering.h"
#include "zavik/runtime/store_error.h"

namespace zavik::worker {
namespace {

// A member of an object `params` whose value is a string; anything else counts as missing.
const std::string* text_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.get(key);
  return (v != nullptr && v->is_string()) ? &v->as_string() : nullptr;
}

// A missing or non-string sessionId is an invalid request carrying kSessionIdRequiredText.
std::expected<std::string, WorkerError> session_id_param(const json::Value& params) {
  const std::string* id = text_param(params, "sessionId");
  if (id == nullptr) return std::unexpected(WorkerError::invalid_request(std::string(kSessionIdRequiredText)));
  return *id;
}

// A delivery word when `delivery` is a string: exactly "steer" or "followup". Absent or of
// another JSON type: none (the caller's default).
std::expected<std::optional<std::string_view>, WorkerError> delivery_param(const json::Value& params) {
  const std::string* word = text_param(params, "delivery");
  if (word == nullptr) return std::nullopt;
  if (*word == runtime::kSteerDelivery) return runtime::kSteerDelivery;
  if (*word == runtime::kFollowupDelivery) return runtime::kFollowupDelivery;
  // Any other string, such as "Steer" with a capital letter, is refused rather than defaulted.
  return std::unexpected(WorkerError::invalid_request(std::string(kDeliveryWordText)));
}

// A JSON integer from 0 up; anything else (absent, negative, fractional, another type) is 0.
std::uint64_t after_sequence_param(const json::Value& params) {
  // For example, -3 and 2.5 both read as 0.
  const json::Value* v = params.get("afterSequence");
  return (v != nullptr && v->is_u64()) ? v->as_u64() : 0;
}

WorkerError store_failure(const runtime::StoreError& error) {
  return WorkerError::store(runtime::format_store_error(error));
}

json::Value accepted(bool yes) {
  json::Object r;
  r.insert("accepted", json::Value(yes));
  return json::Value(std::move(r));
}

}  // namespace

// Cancels the entry's own token and, when its lock can be taken, the run's control; the result is
// false only for a missing entry.
bool cancel_active_run(ActiveRun* entry) {
  if (entry == nullptr) return false;
  entry->cancel.cancel();
  if (auto control = entry->run_control->lock()) (**control).cancel();
  return true;
}

// With a delivery word, only queued items of that kind are erased, so "steer" leaves follow-ups
// queued; with none, the whole queue is cleared. Returns false for a missing entry or a queue lock
// that cannot be taken.
bool clear_run_queue(ActiveRun* entry, std::optional<std::string_view> delivery) {
  if (entry == nullptr) return false;
  auto queue = entry->steering->lock();
  if (!queue) return false;
  if (delivery) {
    std::erase_if(**queue, [&](const runtime::QueuedDelivery& q) { return q.delivery == *delivery; });
  } else {
    (*queue)->clear();
  }
  return true;
}

std::expected<json::Value, WorkerError> deliver_to_session(WorkerState& state, const json::Value& params) {
  // 1. Parameters, in the order of their table.
  auto session_id = session_id_param(params);
  if (!session_id) return std::unexpected(session_id.error());
  const std::string* content = text_param(params, "content");
  if (content == nullptr || content->empty()) {
    return std::unexpected(WorkerError::invalid_request(std::string(kContentRequiredText)));
  }
  auto word = delivery_param(params);
  if (!word) return std::unexpected(word.error());
  // An absent delivery means a follow-up.
  const std::string_view delivery = word->value_or(runtime::kFollowupDelivery);

  // 2-3. The run's queue and control; the map's lock is not held across the store call.
  std::shared_ptr<runtime::RunControl> control;
  std::shared_ptr<runtime::SteeringQueue> steering;
  {
    // The shared pointers are copied out so that the map lock is released before the store append.
    auto runs = state.active_runs.lock();
    if (!runs) return std::unexpected(WorkerErrorKind::NotInitialized);
    auto it = (*runs)->find(*session_id);
    // With no active run the reply is accepted false and nothing is appended.
    if (it == (*runs)->end()) return accepted(false);
    control = it->second.run_control;
    steering = it->second.steering;
  }

  // 4-5. The acceptance event, committed; the host sees it only in this reply.
  const std::string* run_id = text_param(params, "runId");
  const bool steer = delivery == runtime::kSteerDelivery;
  json::Object payload;
  payload.insert("content", json::Value(*content));
  // A missing runId falls back to kDeliveryRunId. The event is appended before queuing, so a store
  // failure leaves the queue untouched.
  auto event = state.store->append_runtime_event(*session_id, run_id ? *run_id : std::string(kDeliveryRunId),
                                                 steer ? "session.steer.accepted" : "session.followup.accepted",
                                                 json::Value(std::move(payload)));
  if (!event) return std::unexpected(store_failure(event.error()));

  // 6-7. The message first, then (for a steer) the step's cancellation, under the queue lock.
  json::Object result;
  {
    auto queue = steering->lock();
    if (!queue) return std::unexpected(WorkerErrorKind::NotInitialized);
    (*queue)->push_back(runtime::QueuedDelivery{std::string(delivery), *content});
    // The control is cancelled only after the push, so the message is already queued when
    // cancellation is signalled.
    if (steer) {
      auto held = control->lock();
      if (!held) return std::unexpected(WorkerErrorKind::NotInitialized);
      (**held).cancel();
    }
    // 8. The answer, built before the queue lock is released.
    result.insert("accepted", json::Value(true));
    result.insert("event", runtime::runtime_event_value(*event));
  }
  return json::Value(std::move(result));
}

std::expected<json::Value, WorkerError> cancel_session(WorkerState& state, const json::Value& params) {
  auto session_id = session_id_param(params);
  if (!session_id) return std::unexpected(session_id.error());
  auto runs = state.active_runs.lock();
  if (!runs) return std::unexpected(WorkerErrorKind::NotInitialized);
  auto it = (*runs)->find(*session_id);
  // A session with no entry gives accepted false.
  return accepted(cancel_active_run(it == (*runs)->end() ? nullptr : &it->second));
}

std::expected<json::Value, WorkerError> clear_session_queue(WorkerState& state, const json::Value& params) {
  auto session_id = session_id_param(params);
  if (!session_id) return std::unexpected(session_id.error());
  auto word = delivery_param(params);
  if (!word) return std::unexpected(word.error());
  auto runs = state.active_runs.lock();
  if (!runs) return std::unexpected(WorkerErrorKind::NotInitialized);
  auto it = (*runs)->find(*session_id);
  // An absent delivery word passes as none, which clears the whole queue.
  return accepted(clear_run_queue(it == (*runs)->end() ? nullptr : &it->second, *word));
}

std::expected<json::Value, WorkerError> resume_session(WorkerState& state, const json::Value& params) {
  auto session_id = session_id_param(params);
  if (!session_id) return std::unexpected(session_id.error());
  // Reads the whole stream from sequence 0 and replays it into a recovery view; a stream that
  // fails to replay is reported as an invalid request with kBrokenStreamText, not as a store
  // error.
  auto events = state.store->read_events_after(*session_id, 0);
  if (!events) return std::unexpected(store_failure(events.error()));
  auto view = runtime::replay_session_events(*events);
  if (!view) return std::unexpected(WorkerError::invalid_request(std::string(kBrokenStreamText)));
  json::Object result;
  result.insert("events", runtime::runtime_event_list_value(*events));
  result.insert("state", runtime::recovery_view_value(*view));
  return json::Value(std::move(result));
}

std::expected<json::Value, WorkerError> replay_events(WorkerState& state, const json::Value& params) {
  auto session_id = session_id_param(params);
  if (!session_id) return std::unexpected(session_id.error());
  // Returns the events after afterSequence without replaying them, so a broken stream is not
  // detected here.
  auto events = state.store->read_events_after(*session_id, after_sequence_param(params));
  if (!events) return std::unexpected(store_failure(events.error()));
  json::Object result;
  result.insert("events", runtime::runtime_event_list_value(*events));
  return json::Value(std::move(result));
}

}  // namespace zavik::worker
