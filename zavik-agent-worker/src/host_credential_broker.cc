/*
 * Obtains a model-provider credential from the host. request_credential registers a pending entry
 * holding a one-shot sender in the bridge's credential map, queues a credential.request frame
 * naming the identity and call ids, then waits for the configured time or until the token is
 * cancelled. The host's answer reaches complete_credential_request through the bridge. That
 * function converts the expiry in epoch milliseconds into a clock time point and sends the
 * credential to the waiter.
 */
#include "zavik/worker/host_credential_broker.h"

#include <utility>

#include "json/value.h"
#include "json/writer.h"
#include "prefixed_id.h"

namespace zavik::worker {
namespace {

using runtime::ProviderError;

// The instant `ms` after the epoch, or the latest the clock can hold.
std::chrono::system_clock::time_point epoch_plus(std::uint64_t ms) {
  using Clock = std::chrono::system_clock;
  constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  // A count beyond what the clock's duration can hold saturates to the latest time point instead
  // of overflowing in the conversion.
  if (ms > static_cast<std::uint64_t>(kMaxMs)) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
}

}  // namespace

HostCredentialBroker::HostCredentialBroker(std::shared_ptr<HostBridge> bridge, std::chrono::milliseconds wait)
    : bridge_(std::move(bridge)), wait_(wait) {}

// Members are inserted in alphabetical key order, and workerGeneration carries the worker id, as
// the bridge's answer check expects.
std::string credential_request_frame(const WorkerIdentity& identity, const runtime::CredentialRequest& request,
                                     std::string_view request_id) {
  json::Object frame;
  frame.insert("kind", json::Value("credential.request"));
  frame.insert("modelCallId", json::Value(request.model_call_id));
  frame.insert("modelId", json::Value(request.model_id));
  frame.insert("projectId", json::Value(identity.project_id));
  frame.insert("providerId", json::Value(request.provider_id));
  frame.insert("purpose", json::Value("model_provider"));
  frame.insert("requestId", json::Value(request_id));
  frame.insert("runId", json::Value(request.run_id));
  frame.insert("sessionId", json::Value(request.session_id));
  frame.insert("tenantId", json::Value(identity.tenant_id));
  frame.insert("workerGeneration", json::Value(identity.worker_id));
  return json::to_string(json::Value(std::move(frame)));
}

// Returns whether the one-shot accepted the credential.
bool complete_credential_request(std::string token, std::uint64_t expires_at_ms, PendingCredential entry) {
  return entry.sender.send(runtime::ProviderCredential{std::move(token), epoch_plus(expires_at_ms)}).has_value();
}

std::expected<runtime::ProviderCredential, ProviderError> HostCredentialBroker::request_credential(
    const runtime::CredentialRequest& request, const base::CancellationToken& token) {
  const auto unavailable = std::unexpected(ProviderError::credential_unavailable());
  // Without a bridge or a worker identity, nothing is sent to the host.
  if (!bridge_ || !bridge_->worker_identity()) return unavailable;
  const WorkerIdentity& identity = *bridge_->worker_identity();
  // All five call ids must be non-empty; an empty one fails before anything is registered or
  // queued.
  for (const std::string* text : {&request.provider_id, &request.model_id, &request.session_id, &request.run_id,
                                  &request.model_call_id}) {
    if (text->empty()) return unavailable;
  }

  // A fresh prefixed id keys the pending entry, and the host's answer must name it.
  const std::string request_id = prefixed_uuid("credential_");
  auto [sender, receiver] = base::OneShot<runtime::ProviderCredential>::make();
  {
    auto pending = bridge_->pending_credentials.lock();
    // The entry is registered before the frame is queued, so an answer that arrives at once finds
    // it.
    if (!pending) return unavailable;
    (**pending).insert_or_assign(request_id,
                                 PendingCredential{identity.tenant_id, identity.project_id, identity.worker_id,
                                                   request.session_id, request.run_id, request.model_call_id,
                                                   request.provider_id, request.model_id, std::move(sender)});
  }

  // When queuing fails, the entry is removed again so no waiter is left behind.
  if (!bridge_->frame_sender().send(credential_request_frame(identity, request, request_id))) {
    (void)remove_pending(bridge_->pending_credentials, request_id);
    return unavailable;
  }

  // Counted from the moment the frame was queued.
  auto received = receiver.receive(base::deadline_in(wait_), token);
  if (received) return std::move(*received);
  switch (received.error()) {
    // On cancellation the entry is dropped, so a later answer for this id is refused.
    case base::ChannelError::Cancelled:
      (void)remove_pending(bridge_->pending_credentials, request_id);
      return std::unexpected(ProviderError::cancelled());
    case base::ChannelError::TimedOut:
      // An answer that took the entry just before the removal has already been sent (the
      // handler sends under the map's lock): it is used rather than lost.
      if (!remove_pending(bridge_->pending_credentials, request_id)) {
        if (auto late = receiver.try_receive()) return std::move(*late);
      }
      return unavailable;
    // Any other channel error is reported as unavailable.
    default:
      return unavailable;
  }
}

}  // namespace zavik::worker
