#include "talvo/shell/session_vault.h"

#include "base/encoding.h"
#include "base/utf8.h"

namespace talvo::shell {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool no_entry(const platform::CredentialError& e) {
  return e.kind == platform::CredentialError::Kind::NoEntry;
}

}  // namespace

std::expected<std::unique_ptr<platform::CredentialEntry>, std::string> session_credential_entry(
    platform::CredentialStore& store) {
  auto entry = store.open(kSessionService, kSessionAccount);
  if (!entry) return fail(kCredentialStoreUnavailable);
  return std::move(*entry);
}

std::expected<std::optional<std::string>, std::string> zavik_session_get(
    platform::CredentialStore& store) {
  auto entry = session_credential_entry(store);
  if (!entry) return std::unexpected(std::move(entry).error());
  auto stored = (*entry)->read();
  if (!stored) {
    if (no_entry(stored.error())) return std::nullopt;
    return fail(kSessionNotRead);
  }
  std::string value(stored->begin(), stored->end());
  if (!base::is_valid_utf8(value)) return fail(kSessionNotRead);
  if (!base::has_non_space(value)) {
    // A blank value (left by another program) is no session; clear it on the way.
    (void)(*entry)->remove();
    return std::nullopt;
  }
  return value;
}

std::expected<void, std::string> zavik_session_set(platform::CredentialStore& store,
                                                   std::string_view token) {
  const std::string_view trimmed = base::trim_unicode(token);
  if (trimmed.empty()) return fail(kSessionTokenRequired);
  if (trimmed.size() > kSessionTokenLimit) return fail(kSessionTokenTooLarge);
  auto entry = session_credential_entry(store);
  if (!entry) return std::unexpected(std::move(entry).error());
  if (!(*entry)->set(base::as_bytes(trimmed))) return fail(kSessionNotSaved);
  return {};
}

std::expected<void, std::string> zavik_session_delete(platform::CredentialStore& store) {
  auto entry = session_credential_entry(store);
  if (!entry) return std::unexpected(std::move(entry).error());
  auto removed = (*entry)->remove();
  if (!removed && !no_entry(removed.error())) return fail(kSessionNotRemoved);
  return {};
}

}  // namespace talvo::shell
