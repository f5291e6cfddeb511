// CredentialBroker: where an HTTP model provider gets the secret for one model call. The
// provider asks once per call, before it builds or sends anything, and keeps the answer only
// for that call. CredentialRequest says which call; ProviderCredential is the answer.
//
// What a provider relies on: a fired `token` ends the wait with ProviderError::cancelled();
// every other failure (the broker's own time limit included) is credential_unavailable(). The
// provider hands either back unchanged.
//
// Thread-safety: one broker is shared by every run of the worker; request_credential may be
// called from any number of threads at once and blocks only its caller.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/cancellation.h"
#include "zavik/runtime/provider_error.h"

namespace zavik::runtime {

struct CredentialRequest {
  std::string provider_id;  // the profile's
  std::string model_id;     // the profile's
  std::string session_id;   // the ModelCallRequest's
  std::string run_id;
  std::string model_call_id;

  bool operator==(const CredentialRequest&) const = default;
};

struct ProviderCredential {
  std::string token;  // the provider secret, exactly as the host gave it
  std::chrono::system_clock::time_point expires_at;
};

class CredentialBroker {
 public:
  virtual ~CredentialBroker() = default;
  virtual std::expected<ProviderCredential, ProviderError> request_credential(
      const CredentialRequest& request, const base::CancellationToken& token) = 0;
};

}  // namespace zavik::runtime
