// Continuation sealing: a provider continuation (the reasoning signature a model stream hands
// back) is never kept in the clear. It is encrypted with AES-256-GCM under the project
// continuation key, with the model id as additional authenticated data, and stored as an
// EncryptedContinuation whose nonce and ciphertext (tag appended) are unpadded Base64url. The
// worker never opens a sealed continuation again; it only stores and passes it on.
//
// Stateless: reads only its arguments, draws a fresh random nonce per call; any number of
// threads may seal at once.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/encrypted_continuation.h"
#include "zavik/runtime/runtime_error.h"

namespace zavik::runtime {

// KeyUnavailable without a key (nothing else is done); Invalid when the random generator or
// the cipher fails. The continuation's bytes are sealed as they are, an empty one included.
std::expected<EncryptedContinuation, ContinuationErrorKind> seal_continuation(
    const std::optional<ContinuationKey>& key, std::string_view provider_id, std::string_view model_id,
    std::string_view continuation);

}  // namespace zavik::runtime
