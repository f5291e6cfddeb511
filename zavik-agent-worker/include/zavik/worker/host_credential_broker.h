// HostCredentialBroker: the worker's CredentialBroker. The worker's model providers hold no
// secret of their own; before each model call the provider asks here, and the broker asks the
// host with a credential.request frame and waits, at most 30 seconds from the moment the frame
// was queued, for the host's credential.result, which the HostBridge checks and delivers.
// Cancellation of the model call's token ends the wait with Cancelled; every other failure is
// CredentialUnavailable. The token and expiry are handed on exactly as the host sent them (the
// provider checks them).
//
// Thread-safety: stateless apart from the shared bridge; any number of model calls may request
// credentials at once, each blocking only its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "zavik/runtime/credential_broker.h"
#include "zavik/worker/host_bridge.h"

namespace zavik::worker {

inline constexpr std::chrono::milliseconds kCredentialWait{30000};

class HostCredentialBroker final : public runtime::CredentialBroker {
 public:
  // `wait` is the time allowed for the host's answer; anything but kCredentialWait is for tests.
  explicit HostCredentialBroker(std::shared_ptr<HostBridge> bridge, std::chrono::milliseconds wait = kCredentialWait);

  // Nothing is sent when the bridge has no identity or a request text is empty.
  std::expected<runtime::ProviderCredential, runtime::ProviderError> request_credential(
      const runtime::CredentialRequest& request, const base::CancellationToken& token) override;

 private:
  std::shared_ptr<HostBridge> bridge_;
  std::chrono::milliseconds wait_;
};

// The compact credential.request frame (eleven text members in byte order of their keys).
std::string credential_request_frame(const WorkerIdentity& identity, const runtime::CredentialRequest& request,
                                     std::string_view request_id);

// Completes a request whose answer passed every check and whose entry has been taken out of
// the map: sends the token and the instant `expires_at_ms` after the Unix epoch. True when the
// request still listened.
bool complete_credential_request(std::string token, std::uint64_t expires_at_ms, PendingCredential entry);

}  // namespace zavik::worker
