// The secret-vault master key of the packaged API sidecar: 64 hexadecimal digits, kept in the
// system credential store (service "Zavik", account "local-secret-vault-master"), created on
// first use and migrated once from the legacy 32-byte file config/secret-vault.key in the
// application data folder, which is deleted afterwards. It leaves the shell only in the
// sidecar's environment: no text below ever holds the key or the file's content.
//
// A key is created only under an exclusive lock (flock) on "secret-vault.lock" in the
// application data folder (made 0700 when missing), after reading the store again, and once
// written it is read back: shells that start together all use the one key the store holds.
// Failing to take the lock is "The desktop data directory is unavailable.".
//
// Thread-safety: runs under the local API process lock, so two preparations of one shell never
// overlap; the file lock orders those of shells (and AppHandles) that share a data folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvo::shell {

class AppHandle;

inline constexpr std::string_view kVaultKeyService = "Zavik";
inline constexpr std::string_view kVaultKeyAccount = "local-secret-vault-master";
inline constexpr std::string_view kVaultKeyLockName = "secret-vault.lock";

inline constexpr std::string_view kCredentialStoreUnavailable =
    "The system credential store is unavailable.";
inline constexpr std::string_view kDataDirectoryUnavailable =
    "The desktop data directory is unavailable.";
inline constexpr std::string_view kVaultKeyInvalid = "The desktop secret-vault key is invalid.";
inline constexpr std::string_view kVaultKeyUnreadable =
    "The desktop secret-vault key could not be read.";
inline constexpr std::string_view kLegacyKeyUnreadable =
    "The legacy secret-vault key could not be read.";
inline constexpr std::string_view kLegacyKeyInvalid = "The legacy secret-vault key is invalid.";
inline constexpr std::string_view kVaultKeyNotSaved =
    "The desktop secret-vault key could not be saved.";
inline constexpr std::string_view kLegacyKeyNotRemoved =
    "The migrated secret-vault key file could not be removed.";

// The key, read from the credential store, else migrated from the legacy file, else new.
std::expected<std::string, std::string> prepare_secret_vault_key(AppHandle& app);

}  // namespace talvo::shell
