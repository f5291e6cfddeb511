// SecretServiceCredentialStore: the credential store on the desktop's Secret Service (GNOME
// Keyring, KWallet, KeePassXC, ...) through libsecret. An entry is the one item whose
// attributes "service" and "account" hold the entry's names; its label names both for the
// user's keyring browser. Secrets are bytes: reads use the binary lookup and hand back what was
// stored, UTF-8 or not, and callers check the text themselves.
//
// Opening an entry reaches the Secret Service (a session is opened with it); without a session
// bus or a Secret Service every operation fails. There is no fallback of any kind: nothing is
// ever written to a file by this store.
//
// The calls block until the Secret Service answers; a locked keyring may make it ask the user
// to unlock it first.
//
// Thread-safety: every operation may run concurrently, on the store and on entries, from any
// thread.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "platform/credential_store.h"

namespace platform {

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, CredentialError> open(
      std::string_view service, std::string_view account) override;
};

}  // namespace platform
