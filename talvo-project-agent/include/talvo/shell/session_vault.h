// The desktop session vault: the web UI's session token kept in the system credential store,
// where it outlives the shell, as one credential (service "Zavik", account "local-api-session").
// Three commands read, write and delete it; the shell itself never reads the token (the web UI
// passes it to the bridge commands as a request's sessionToken).
//
// The stored value is the token trimmed of Unicode white space, 1 to 8192 bytes of UTF-8 without
// a control character. Every
// failure is one of the texts below; the credential store's own error is never passed on.
//
// Thread-safety: the commands hold no lock of their own; each opens the entry afresh, so what
// one writes is what the next reads. They may run on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace talvo::shell {

inline constexpr std::string_view kSessionService = "Zavik";
inline constexpr std::string_view kSessionAccount = "local-api-session";
// Also the limit on a session token a relayed request forwards.
inline constexpr std::size_t kSessionTokenLimit = 8192;

inline constexpr std::string_view kCredentialStoreUnavailable =
    "The system credential store is unavailable.";
inline constexpr std::string_view kSessionTokenRequired = "A non-empty session token is required.";
inline constexpr std::string_view kSessionTokenTooLarge = "The session token is too large.";
// A token holding a control character (NUL, a line end, DEL, a C1 control): no request could
// carry it in its session header.
inline constexpr std::string_view kSessionTokenInvalid = "The session token is invalid.";
inline constexpr std::string_view kSessionNotSaved =
    "The desktop session could not be saved to the system credential store.";
inline constexpr std::string_view kSessionNotRead =
    "The desktop session could not be read from the system credential store.";
inline constexpr std::string_view kSessionNotRemoved =
    "The desktop session could not be removed from the system credential store.";

// The session credential's entry, or kCredentialStoreUnavailable.
std::expected<std::unique_ptr<platform::CredentialEntry>, std::string> session_credential_entry(
    platform::CredentialStore& store);

// The stored token exactly as stored; nothing when none is stored. A value that is empty or
// white space only is deleted (whatever that deletion gives) and reads as none; one that is not
// UTF-8 is a read failure.
std::expected<std::optional<std::string>, std::string> zavik_session_get(
    platform::CredentialStore& store);
// Stores the trimmed token over any earlier value.
std::expected<void, std::string> zavik_session_set(platform::CredentialStore& store,
                                                   std::string_view token);
// Deletes the credential; nothing stored counts as done.
std::expected<void, std::string> zavik_session_delete(platform::CredentialStore& store);

}  // namespace talvo::shell
