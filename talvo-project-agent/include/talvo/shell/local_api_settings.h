// LocalApiSettings: the three values the shell and its local API share for the life of one
// shell process: the loopback port, the bridge secret (the HMAC key of the health proof and of
// request signing) and the bridge epoch. In managed mode the shell draws them and hands them to
// the API it starts; in external mode (TALVO_DESKTOP_EXTERNAL_API) a developer runs the API and
// gives the shell the same values, which the shell never changes.
//
// This header holds the record, how it is created from the environment and rotated, and the
// small helpers every local-API step uses. The process-wide slot that holds the record lives in
// LocalApiRuntime.
//
// Thread-safety: the free functions are stateless and may run on any thread;
// rotate_local_api_port changes the record it is given (the caller holds the runtime lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.h"

namespace talvo::shell {

struct LocalApiSettings {
  std::string bridge_secret;
  std::string bridge_epoch;
  std::uint16_t port = 0;
  bool explicit_external = false;
  bool desktop_managed = false;
  // Port, secret and epoch came from a rotation and no started API has received them yet.
  bool fresh_credentials = false;

  friend bool operator==(const LocalApiSettings&, const LocalApiSettings&) = default;
};

// The header that carries the bridge epoch, in health probes and in signed requests.
inline constexpr std::string_view kEpochHeader = "x-zavik-desktop-epoch";

// (old port, new port) of a rotation.
using PortChange = std::pair<std::uint16_t, std::uint16_t>;

// Where ports and random texts come from: the system, or a test's stand-ins.
struct LocalApiSources {
  std::function<std::expected<std::uint16_t, std::string>()> reserve_port;
  std::function<std::expected<std::string, std::string>(std::size_t)> random_hex;

  static LocalApiSources system();
};

// Texts of the settings and rotation failures.
inline constexpr std::string_view kRuntimeLockPoisoned = "Local API runtime lock was poisoned";
inline constexpr std::string_view kRuntimeNotInitialized = "Local API runtime is not initialized";
inline constexpr std::string_view kExternalPortInvalid =
    "TALVO_DESKTOP_EXTERNAL_API=1 requires a valid TALVO_API_PORT";
inline constexpr std::string_view kExternalSecretMissing =
    "TALVO_DESKTOP_EXTERNAL_API=1 requires an explicit TALVO_DESKTOP_BRIDGE_SECRET";
inline constexpr std::string_view kExternalSecretLength =
    "TALVO_DESKTOP_BRIDGE_SECRET must contain between 32 and 512 UTF-8 bytes";
inline constexpr std::string_view kExternalEpochInvalid =
    "TALVO_DESKTOP_EXTERNAL_API=1 requires a 16-256 character URL-safe TALVO_DESKTOP_BRIDGE_EPOCH";
inline constexpr std::string_view kExternalNotRotatable =
    "External API runtime credentials cannot be rotated by the desktop";
inline constexpr std::string_view kNoDifferentPort =
    "Unable to allocate a different random local API port";
inline constexpr std::string_view kRandomUnavailable =
    "The operating system random generator is unavailable";

// A new record from the environment: external mode when TALVO_DESKTOP_EXTERNAL_API is "1",
// "true" or "TRUE" after trimming, else managed mode with a fresh port, secret and epoch.
std::expected<LocalApiSettings, std::string> create_local_api_settings(
    const platform::Environment& env, const LocalApiSources& sources);

// Moves a managed record to a different port with a new secret and epoch and marks them fresh.
// External records are refused unchanged.
std::expected<PortChange, std::string> rotate_local_api_port(LocalApiSettings& settings,
                                                             const LocalApiSources& sources);

// TALVO_SERVER_API_KEY trimmed; nothing when absent, not UTF-8 or blank. Read on every call.
std::optional<std::string> server_api_key(const platform::Environment& env);

// n random bytes from the operating system as 2n lowercase hexadecimal digits.
std::expected<std::string, std::string> os_random_hex(std::size_t n);

// A port the system just assigned to a loopback listener (free at that moment only).
std::expected<std::uint16_t, std::string> reserve_random_port();

// "unix:" and whole seconds since the Unix epoch; "unix:0" before it.
std::string unix_timestamp_text();

}  // namespace talvo::shell
