/*
 * Runs a leaf tool call by asking the host to execute it and waiting for the answer. A
 * LeafExecutionScope puts a binding key in a thread-local slot, and execute_leaf_tool reads it.
 * run_leaf_via_host then finds the binding in the bridge, registers a pending result with a
 * one-shot sender, queues a leaf.request frame, and waits until the deadline or cancellation. On
 * timeout a leaf.cancel frame is sent without waiting for an answer. On cancellation,
 * cancel_exchange sends leaf.cancel and, unless the caller watches the token, waits for the host's
 * acknowledgement. A received output is converted into a tool handler result.
 */
#include "zavik/worker/leaf_tool_handler.h"

#include <algorithm>
#include <utility>

#include "base/one_shot.h"
#include "json/value.h"
#include "json/writer.h"
#include "prefixed_id.h"

namespace zavik::worker {
namespace {

using runtime::ToolError;

// Points at the key held by the innermost LeafExecutionScope on this thread, or is null outside
// any scope.
thread_local const std::string* t_leaf_scope = nullptr;

// Builds the members shared by leaf.request and leaf.cancel frames, inserted in alphabetical key
// order.
json::Object binding_members(const LeafBinding& binding, std::string_view kind, std::string_view request_id) {
  json::Object frame;
  frame.insert("kind", json::Value(kind));
  frame.insert("projectId", json::Value(binding.project_id));
  frame.insert("requestId", json::Value(request_id));
  frame.insert("runId", json::Value(binding.run_id));
  frame.insert("sessionId", json::Value(binding.session_id));
  frame.insert("tenantId", json::Value(binding.tenant_id));
  frame.insert("toolCallId", json::Value(binding.tool_call_id));
  frame.insert("workerGeneration", json::Value(binding.worker_generation));
  return frame;
}

// What the cancellation exchange ends with: cancelled, or a failure text.
struct ExchangeOutcome {
  enum class Kind { Cancelled, TimedOut, Failed } kind;
  std::string_view failure;  // Failed only

  static ExchangeOutcome cancelled() { return {Kind::Cancelled, {}}; }
  // The caller's own limit passed during the acknowledgement wait.
  static ExchangeOutcome timed_out() { return {Kind::TimedOut, {}}; }
  static ExchangeOutcome failed(std::string_view text) { return {Kind::Failed, text}; }
};

// Cancelled means the host confirmed with settled true, or the caller waits for no confirmation.
// TimedOut means the caller's own deadline cut the wait short. Everything else is Failed with its
// reason text.
ExchangeOutcome cancel_exchange(HostBridge& bridge, const std::string& request_id, const LeafBinding& binding,
                                const LeafWait& wait) {
  auto [sender, receiver] = base::OneShot<bool>::make();
  {
    auto pending = bridge.pending_leaf_cancellations.lock();
    if (!pending) return ExchangeOutcome::failed(kLeafCancelStateUnavailable);
    (**pending).insert_or_assign(request_id, PendingLeafCancellation{binding, std::move(sender)});
  }
  // If the cancel frame cannot be queued, its pending entry is removed and the failure reported.
  if (!bridge.frame_sender().send(leaf_cancel_frame(binding, request_id))) {
    (void)remove_pending(bridge.pending_leaf_cancellations, request_id);
    return ExchangeOutcome::failed(kLeafCancelChannelUnavailable);
  }
  if (wait.caller_watches_token) {
    // The caller has given the call up: the host is told, nobody waits for its word.
    (void)remove_pending(bridge.pending_leaf_cancellations, request_id);
    return ExchangeOutcome::cancelled();
  }

  // Counted from the queued frame; the channel is looked at before the timer.
  const base::Deadline ack_deadline = base::deadline_in(wait.cancel_ack_wait);
  // The wait ends at whichever comes first, the acknowledgement limit or the caller's deadline.
  auto settled = receiver.receive_until(std::min(ack_deadline, wait.deadline));
  if (!settled && settled.error() == base::ChannelError::TimedOut &&
      !remove_pending(bridge.pending_leaf_cancellations, request_id)) {
    // The acknowledgement took the entry just before the removal; it was sent under the lock.
    settled = receiver.try_receive();
  }
  // An acknowledgement with settled false is a failure: the host did not confirm the work stopped.
  if (settled) return *settled ? ExchangeOutcome::cancelled() : ExchangeOutcome::failed(kLeafCancelUnsettled);
  if (settled.error() == base::ChannelError::TimedOut) {
    // With the acknowledgement limit 5 s away and the caller's deadline 2 s away, the wait stopped
    // at the caller's limit, which gives TimedOut. Reversed, the host failed to acknowledge in
    // time.
    if (ack_deadline > wait.deadline) return ExchangeOutcome::timed_out();
    return ExchangeOutcome::failed(kLeafCancelNotAcknowledged);
  }
  // Any other channel error ends as a closed-channel failure.
  return ExchangeOutcome::failed(kLeafCancelChannelClosed);
}

}  // namespace

// Scopes nest. Each saves the previous pointer and restores it in its destructor, so on one thread
// they must end in reverse order of creation. The slot points at this object's own key, so the
// scope must stay in place while active.
LeafExecutionScope::LeafExecutionScope(std::string binding_key) : key_(std::move(binding_key)), previous_(t_leaf_scope) {
  t_leaf_scope = &key_;
}

LeafExecutionScope::~LeafExecutionScope() { t_leaf_scope = previous_; }

// Returns a copy of the innermost key, which stays valid after the scope ends.
std::optional<std::string> current_leaf_scope() {
  if (t_leaf_scope == nullptr) return std::nullopt;
  return *t_leaf_scope;
}

// The call's arguments are inserted as given into a toolCall object beside its id and name.
std::string leaf_request_frame(const LeafBinding& binding, std::string_view request_id,
                               const runtime::ToolCall& call) {
  json::Object frame = binding_members(binding, "leaf.request", request_id);
  json::Object tool_call;
  tool_call.insert("arguments", call.arguments);
  tool_call.insert("toolCallId", json::Value(call.tool_call_id));
  tool_call.insert("toolName", json::Value(call.tool_name));
  frame.insert("toolCall", json::Value(std::move(tool_call)));
  return json::to_string(json::Value(std::move(frame)));
}

std::string leaf_cancel_frame(const LeafBinding& binding, std::string_view request_id) {
  return json::to_string(json::Value(binding_members(binding, "leaf.cancel", request_id)));
}

std::expected<runtime::ToolOutput, ToolError> run_leaf_via_host(HostBridge& bridge, std::string_view binding_key,
                                                                const runtime::ToolCall& call,
                                                                const base::CancellationToken& token,
                                                                const LeafWait& wait) {
  // Every failure to set the call up is reported as the tool being unavailable, without naming the
  // failed step.
  const auto unavailable = [&] { return std::unexpected(ToolError::unavailable(call.tool_name)); };
  // This id keys the pending result and is reused by any cancel frame for this call.
  const std::string request_id = prefixed_uuid("leaf_");

  std::optional<LeafBinding> found;
  {
    auto bindings = bridge.active_leaf_bindings.lock();
    if (!bindings) return unavailable();
    auto it = (*bindings)->find(binding_key);
    // The binding must exist and belong to this very tool call; a key registered for another tool
    // call id is refused.
    if (it == (*bindings)->end() || it->second.tool_call_id != call.tool_call_id) return unavailable();
    // Copied out so the map's lock is released before queuing and waiting.
    found = clone_leaf_binding(it->second);
  }
  const LeafBinding& binding = *found;

  auto [sender, receiver] = base::OneShot<runtime::ToolOutput>::make();
  {
    auto pending = bridge.pending_leaf_results.lock();
    if (!pending) return unavailable();
    (**pending).insert_or_assign(request_id, PendingLeafResult{clone_leaf_binding(binding), std::move(sender)});
  }
  // If the request cannot be queued, its pending entry is removed again.
  if (!bridge.frame_sender().send(leaf_request_frame(binding, request_id, call))) {
    (void)remove_pending(bridge.pending_leaf_results, request_id);
    return unavailable();
  }

  // The token is first looked at here, once the request is queued.
  auto output = receiver.receive(wait.deadline, token);
  if (output) return std::move(*output);
  switch (output.error()) {
    case base::ChannelError::TimedOut:
      // The caller's limit. A result that took the entry just before the removal was sent under
      // the lock and is kept; otherwise the host is told to stop the work it may still be doing,
      // as on a cancellation, and nobody waits for its word.
      if (!remove_pending(bridge.pending_leaf_results, request_id)) {
        if (auto late = receiver.try_receive()) return std::move(*late);
      }
      (void)bridge.frame_sender().send(leaf_cancel_frame(binding, request_id));
      return std::unexpected(ToolError::timed_out());
    case base::ChannelError::Cancelled: {
      // The exchange registers its own pending acknowledgement under the same request id, in the
      // separate cancellations map.
      const ExchangeOutcome outcome = cancel_exchange(bridge, request_id, binding, wait);
      // Whatever the exchange gave, a result arriving from now on finds no waiter.
      (void)remove_pending(bridge.pending_leaf_results, request_id);
      if (outcome.kind == ExchangeOutcome::Kind::Cancelled) return std::unexpected(ToolError::cancelled());
      if (outcome.kind == ExchangeOutcome::Kind::TimedOut) return std::unexpected(ToolError::timed_out());
      // A failed exchange surfaces as an authorization error carrying the failure text.
      return std::unexpected(ToolError::authorization(std::string(outcome.failure)));
    }
    default:
      // Any other channel error is reported as the tool being unavailable.
      return unavailable();
  }
}

// Lifecycle payloads become updates in their original order. Structured output, when present, is
// the whole result, and content and is_error are then ignored. Otherwise the content goes to the
// model, and is_error adds a fixed leaf_error terminal error.
tools::ToolHandlerResult leaf_output_to_result(runtime::ToolOutput output) {
  tools::ToolHandlerResult handled;
  handled.updates.reserve(output.lifecycle.size());
  for (runtime::ToolLifecycleEvent& entry : output.lifecycle) handled.updates.push_back(std::move(entry.payload));
  if (output.structured) {
    handled.result = std::move(*output.structured);
    return handled;
  }
  handled.result.model_content = std::move(output.content);
  if (output.is_error) {
    handled.result.error = runtime::ToolTerminalError{"leaf_error", "leaf tool execution failed", false};
  }
  return handled;
}

std::expected<tools::ToolHandlerResult, ToolError> execute_leaf_tool(HostBridge& bridge,
                                                                     const runtime::ToolCall& call,
                                                                     const base::CancellationToken& token,
                                                                     const LeafWait& wait) {
  std::optional<std::string> scope = current_leaf_scope();
  // Outside a LeafExecutionScope no binding is known, so the call is refused as unauthorized.
  if (!scope) return std::unexpected(ToolError::authorization(std::string(kLeafScopeUnavailable)));
  auto output = run_leaf_via_host(bridge, *scope, call, token, wait);
  if (!output) return std::unexpected(std::move(output.error()));
  return leaf_output_to_result(std::move(*output));
}

LeafToolHandler::LeafToolHandler(std::shared_ptr<HostBridge> bridge) : bridge_(std::move(bridge)) {}

std::expected<tools::ToolHandlerResult, ToolError> LeafToolHandler::invoke(const runtime::ToolCall& call,
                                                                           const base::CancellationToken& stop,
                                                                           base::Deadline deadline) const {
  // caller_watches_token is always set here. On cancellation, the leaf.cancel frame is queued and
  // the call ends at once without waiting for the host's acknowledgement.
  return execute_leaf_tool(*bridge_, call, stop, LeafWait{.deadline = deadline, .caller_watches_token = true});
}

}  // namespace zavik::worker
