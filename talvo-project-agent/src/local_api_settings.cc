/*
 * Decides the port and bridge credentials that the shell and the local API share.
 * create_local_api_settings has two paths. For an external service it reads the port, secret and
 * epoch from the environment and checks them. For a managed child it reserves a loopback port and
 * draws a hex secret and epoch through LocalApiSources, whose system() pairs reserve_random_port
 * with os_random_hex. rotate_local_api_port replaces the port and credentials of managed settings
 * only, and marks them fresh for the next start.
 */
#include "talvo/shell/local_api_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace talvo::shell {
namespace {

constexpr std::size_t kRandomBytes = 32;
constexpr int kRotationAttempts = 9;

// Only the trimmed values "1", "true" and "TRUE" turn on external mode; "True", "yes" or a blank
// value leave the shell managing its own child.
bool external_mode_requested(const platform::Environment& env) {
  auto v = env.text("TALVO_DESKTOP_EXTERNAL_API");
  if (!v) return false;
  auto t = base::trim_unicode(*v);
  return t == "1" || t == "true" || t == "TRUE";
}

// An unsigned 16-bit decimal: an optional "+", then digits only; no blanks, no sign "-".
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // A lone "+" becomes empty and is refused next; leading zeros pass, so "+0080" gives 80.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps value at most 655359, so "65536" is refused at its last
    // digit without unsigned overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool url_safe_epoch(std::string_view s) {
  if (s.size() < 16 || s.size() > 256) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<LocalApiSettings, std::string> external_settings(const platform::Environment& env) {
  LocalApiSettings s;
  auto port_text = env.non_blank("TALVO_API_PORT");
  auto port = port_text ? parse_port(*port_text) : std::nullopt;
  // Port 0 parses but is refused, because it names no fixed port to reach.
  if (!port || *port == 0) return std::unexpected(std::string(kExternalPortInvalid));
  s.port = *port;

  auto secret = env.text("TALVO_DESKTOP_BRIDGE_SECRET");
  auto secret_trimmed = secret ? base::trim_unicode(*secret) : std::string_view();
  if (secret_trimmed.empty()) return std::unexpected(std::string(kExternalSecretMissing));
  // size() counts bytes of the trimmed secret, so 32 to 512 bytes pass.
  if (secret_trimmed.size() < 32 || secret_trimmed.size() > 512) {
    return std::unexpected(std::string(kExternalSecretLength));
  }
  s.bridge_secret = std::string(secret_trimmed);

  auto epoch = env.text("TALVO_DESKTOP_BRIDGE_EPOCH");
  auto epoch_trimmed = epoch ? base::trim_unicode(*epoch) : std::string_view();
  if (!epoch || !url_safe_epoch(epoch_trimmed)) {
    return std::unexpected(std::string(kExternalEpochInvalid));
  }
  s.bridge_epoch = std::string(epoch_trimmed);
  s.explicit_external = true;
  s.desktop_managed = false;
  return s;
}

}  // namespace

LocalApiSources LocalApiSources::system() { return {reserve_random_port, os_random_hex}; }

std::expected<LocalApiSettings, std::string> create_local_api_settings(
    const platform::Environment& env, const LocalApiSources& sources) {
  // External mode takes its values only from the environment and never reserves a port or draws
  // randomness.
  if (external_mode_requested(env)) return external_settings(env);
  LocalApiSettings s;
  auto port = sources.reserve_port();
  if (!port) return std::unexpected(port.error());
  s.port = *port;
  auto secret = sources.random_hex(kRandomBytes);
  if (!secret) return std::unexpected(secret.error());
  s.bridge_secret = std::move(*secret);
  auto epoch = sources.random_hex(kRandomBytes);
  if (!epoch) return std::unexpected(epoch.error());
  s.bridge_epoch = std::move(*epoch);
  s.explicit_external = false;
  s.desktop_managed = true;
  return s;
}

std::expected<PortChange, std::string> rotate_local_api_port(LocalApiSettings& settings,
                                                             const LocalApiSources& sources) {
  if (settings.explicit_external || !settings.desktop_managed) {
    return std::unexpected(std::string(kExternalNotRotatable));
  }
  std::optional<std::uint16_t> next;
  // Stops at the first reserved port that differs from settings.port; if all nine draws equal it,
  // the result is kNoDifferentPort.
  for (int i = 0; i < kRotationAttempts && !next; ++i) {
    auto port = sources.reserve_port();
    if (!port) return std::unexpected(port.error());
    if (*port != settings.port) next = *port;
  }
  if (!next) return std::unexpected(std::string(kNoDifferentPort));
  const std::uint16_t old = settings.port;
  // Field by field: a failed draw leaves the fields already replaced with their new values.
  settings.port = *next;
  auto secret = sources.random_hex(kRandomBytes);
  if (!secret) return std::unexpected(std::string(kRandomUnavailable));
  settings.bridge_secret = std::move(*secret);
  auto epoch = sources.random_hex(kRandomBytes);
  if (!epoch) return std::unexpected(std::string(kRandomUnavailable));
  settings.bridge_epoch = std::move(*epoch);
  // fresh_credentials lets claim_settings_for_start hand these values to the next child without
  // rotating them again.
  settings.fresh_credentials = true;
  return PortChange{old, *next};
}

std::optional<std::string> server_api_key(const platform::Environment& env) {
  auto v = env.text("TALVO_SERVER_API_KEY");
  if (!v) return std::nullopt;
  auto t = base::trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// n random bytes become 2n hex characters, so kRandomBytes of 32 yields a 64-character secret or
// epoch.
std::expected<std::string, std::string> os_random_hex(std::size_t n) {
  auto bytes = base::random_bytes(n);
  if (!bytes) return std::unexpected(std::string(kRandomUnavailable));
  return base::hex_encode(*bytes);
}

std::expected<std::uint16_t, std::string> reserve_random_port() {
  const auto reserve_failed = [](int err) {
    return std::unexpected("Unable to reserve a random local API port: " +
                           platform::SystemError::from_errno(err).message);
  };
  // Binding loopback to port 0 makes the kernel pick a free port, which getsockname reads back in
  // network byte order.
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return reserve_failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), 1) != 0) {
    return reserve_failed(errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected("Unable to inspect the random local API port: " +
                           platform::SystemError::from_errno(errno).message);
  }
  // sock closes on return, so the port is released, not held for the child.
  return ntohs(addr.sin_port);
}

std::string unix_timestamp_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock reading before the Unix epoch clamps to zero, giving "unix:0".
  return "unix:" + std::to_string(secs < 0 ? 0 : secs);
}

}  // namespace talvo::shell
