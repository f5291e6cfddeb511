#include "zavik/runtime/continuation_sealing.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"

namespace zavik::runtime {

std::expected<EncryptedContinuation, ContinuationErrorKind> seal_continuation(
    const std::optional<ContinuationKey>& key, std::string_view provider_id, std::string_view model_id,
    std::string_view continuation) {
  if (!key) return std::unexpected(ContinuationErrorKind::KeyUnavailable);
  std::array<std::uint8_t, base::kGcmNonceSize> nonce{};
  if (!base::fill_random(nonce)) return std::unexpected(ContinuationErrorKind::Invalid);
  // The model id is bound in as associated data: a continuation moved under another model's
  // name no longer authenticates.
  auto sealed = base::aes256gcm_seal(*key, nonce, base::as_bytes(continuation), base::as_bytes(model_id));
  if (!sealed) return std::unexpected(ContinuationErrorKind::Invalid);
  return EncryptedContinuation{std::string(provider_id), std::string(model_id), base::base64url_encode(nonce),
                               base::base64url_encode(*sealed)};
}

}  // namespace zavik::runtime
