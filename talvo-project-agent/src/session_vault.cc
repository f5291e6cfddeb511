/*
 * Keeps one session token in the platform credential store under a fixed service and account. Get,
 * set and delete each open the entry anew through session_credential_entry and map store failures
 * to fixed message strings. A missing entry means no session, not an error, for both get and
 * delete. set trims and checks the token before anything is written, so a refused token leaves the
 * stored value as it was.
 */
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

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (UTF-8 C2 80 to C2 9F).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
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
    // An absent entry is simply no session.
    if (no_entry(stored.error())) return std::nullopt;
    return fail(kSessionNotRead);
  }
  std::string value(stored->begin(), stored->end());
  // Bytes that are not valid UTF-8 are reported as unreadable instead of being returned.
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
  // Trimmed first, so surrounding white space neither counts against kSessionTokenLimit nor gets
  // stored.
  const std::string_view trimmed = base::trim_unicode(token);
  if (trimmed.empty()) return fail(kSessionTokenRequired);
  // The limit is in bytes of the trimmed UTF-8 text, not characters.
  if (trimmed.size() > kSessionTokenLimit) return fail(kSessionTokenTooLarge);
  // Stored, it would break every relayed request that forwards it.
  if (has_control_character(trimmed)) return fail(kSessionTokenInvalid);
  auto entry = session_credential_entry(store);
  if (!entry) return std::unexpected(std::move(entry).error());
  if (!(*entry)->set(base::as_bytes(trimmed))) return fail(kSessionNotSaved);
  return {};
}

std::expected<void, std::string> zavik_session_delete(platform::CredentialStore& store) {
  auto entry = session_credential_entry(store);
  if (!entry) return std::unexpected(std::move(entry).error());
  auto removed = (*entry)->remove();
  // Removing an absent session succeeds, so delete can be repeated.
  if (!removed && !no_entry(removed.error())) return fail(kSessionNotRemoved);
  return {};
}

}  // namespace talvo::shell
