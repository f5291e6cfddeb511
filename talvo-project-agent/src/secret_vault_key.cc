#include "talvo/shell/secret_vault_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/encoding.h"
#include "platform/unique_fd.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/local_api_process.h"

namespace talvo::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kKeyBytes = 32;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool hex_key(std::string_view s) {
  if (s.size() != 2 * kKeyBytes) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Whether the path's metadata can be read (symlinks followed).
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The legacy file's bytes, reading no more than one byte past a valid key: a larger file is
// invalid whatever else it holds.
std::expected<std::string, int> read_legacy(const fs::path& p) {
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  std::string out;
  std::array<char, kKeyBytes + 1> buf;
  while (out.size() <= kKeyBytes) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size() - out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The lock every shell of this user takes to create the key, held while the descriptor is open.
std::expected<platform::UniqueFd, std::string> lock_key_creation(const fs::path& data) {
  if (create_private_folder(data)) return fail(kDataDirectoryUnavailable);
  platform::UniqueFd fd(
      ::open((data / kVaultKeyLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(kDataDirectoryUnavailable);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(kDataDirectoryUnavailable);
  }
  return fd;
}

}  // namespace

std::expected<std::string, std::string> prepare_secret_vault_key(AppHandle& app) {
  // The entry and the folder are both resolved before the store is read, so either can fail
  // even when a key is stored.
  auto entry = app.credentials().open(kVaultKeyService, kVaultKeyAccount);
  if (!entry) return fail(kCredentialStoreUnavailable);
  auto data = app.paths().data_dir();
  if (!data) return fail(kDataDirectoryUnavailable);
  const fs::path legacy = *data / "config" / "secret-vault.key";

  const auto no_entry = [](const platform::CredentialError& e) {
    return e.kind == platform::CredentialError::Kind::NoEntry;
  };
  auto stored = (*entry)->read();
  // Creation runs under a lock that every shell of this user takes, and reads again once it
  // holds it: two shells starting together must not each make a key, the second write winning
  // while the first shell's sidecar runs with a key the store no longer holds.
  platform::UniqueFd creation_lock;
  if (!stored && no_entry(stored.error())) {
    auto locked = lock_key_creation(*data);
    if (!locked) return std::unexpected(std::move(locked).error());
    creation_lock = std::move(*locked);
    stored = (*entry)->read();
  }
  if (!stored && no_entry(stored.error())) {
    std::string made;
    if (path_exists(legacy)) {
      auto bytes = read_legacy(legacy);
      if (!bytes) return fail(kLegacyKeyUnreadable);
      if (bytes->size() != kKeyBytes) return fail(kLegacyKeyInvalid);
      made = base::hex_encode(*bytes);
    } else {
      auto fresh = app.local_api().sources().random_hex(kKeyBytes);
      if (!fresh) return std::unexpected(fresh.error());
      made = std::move(*fresh);
    }
    if (!(*entry)->set(base::as_bytes(made))) return fail(kVaultKeyNotSaved);
    // What the store holds now is the key, whoever wrote it last.
    stored = (*entry)->read();
    if (!stored && no_entry(stored.error())) return fail(kVaultKeyNotSaved);
  }
  if (!stored) return fail(kVaultKeyUnreadable);
  std::string key(stored->begin(), stored->end());
  // Any case is accepted and handed on unchanged; the stored value is never touched.
  if (!hex_key(key)) return fail(kVaultKeyInvalid);

  // Whatever the key's source, a legacy file left now is stale: the stored key wins.
  if (path_exists(legacy) && ::unlink(legacy.c_str()) != 0) return fail(kLegacyKeyNotRemoved);
  return key;
}

}  // namespace talvo::shell
