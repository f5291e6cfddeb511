// Request signing for everything the shell relays to its local API for the web UI. Each request
// carries the bridge epoch, a timestamp, a fresh nonce and an HMAC-SHA256 signature keyed with
// the per-run bridge secret, so the API can tell that it comes from this run of the shell and
// was not altered. The signed message ("v2") is nine lines joined by "\n":
//
//   v2 / METHOD (ASCII letters upper-cased) / request target (parsed path, then "?" and the
//   query whenever the URL has one, even empty: exactly the request line's target) / epoch /
//   timestamp / nonce / sha256(body) / sha256(x-zavik-session value) / sha256(x-talvo-api-key
//   value)
//
// each digest in lowercase hexadecimal, an absent value hashed as empty input. Headers go out in
// this order: the epoch, timestamp, nonce and signature headers, then x-talvo-api-key (when a
// server API key is configured), then x-zavik-session (when a non-blank token is given), then
// the JSON content type (when there is a body).
//
// The token and the key are checked before anything is signed (a control byte, then a byte
// outside visible ASCII, each with its own text), so no header value can smuggle a line break;
// neither ever appears in an error text.
//
// Calling order of a relay: parse_api_method, local_api_url, serialize_request_body,
// build_bridged_request, attach_json_body, then send. The bytes signed are the bytes sent.
//
// Thread-safety: stateless apart from the settings read under the runtime's lock; any number of
// requests may be signed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "json/value.h"

namespace talvo::shell {

class AppHandle;
class LocalApiRuntime;

struct BridgeSignature {
  std::string epoch;      // the settings' bridge epoch
  std::string timestamp;  // whole seconds since the Unix epoch, decimal
  std::string nonce;      // 32 random bytes as 64 lowercase hexadecimal digits
  std::string signature;  // HMAC-SHA256 of the v2 message, 64 lowercase hexadecimal digits

  friend bool operator==(const BridgeSignature&, const BridgeSignature&) = default;
};

inline constexpr std::string_view kTimestampHeader = "x-zavik-desktop-timestamp";
inline constexpr std::string_view kNonceHeader = "x-zavik-desktop-nonce";
inline constexpr std::string_view kSignatureHeader = "x-zavik-desktop-signature";
inline constexpr std::string_view kApiKeyHeader = "x-talvo-api-key";
inline constexpr std::string_view kSessionHeader = "x-zavik-session";
inline constexpr std::string_view kContentTypeHeader = "content-type";
inline constexpr std::string_view kJsonContentType = "application/json";

// Failure texts ("{}" parts are appended).
inline constexpr std::string_view kUnsupportedMethod = "Unsupported API method: ";
inline constexpr std::string_view kUnparsableUrl = "Unable to parse local API URL: ";
inline constexpr std::string_view kTokenInvalidCharacters =
    "Desktop session token contains invalid header characters.";
inline constexpr std::string_view kApiKeyInvalidCharacters =
    "Server API key contains invalid header characters.";
inline constexpr std::string_view kTokenNotVisibleAscii =
    "Desktop session token must be a visible ASCII header value.";
inline constexpr std::string_view kApiKeyNotVisibleAscii =
    "Server API key must be a visible ASCII header value.";
inline constexpr std::string_view kClockBeforeEpoch = "The system clock is before the Unix epoch";

// The nine standard methods in upper case as themselves; any other HTTP token as an extension
// method spelled exactly as given ("get" is not GET); anything else refused.
std::expected<std::string, std::string> parse_api_method(std::string_view method);

// Compact JSON with every object's keys in ascending byte order; nothing for an absent or null
// body. (The writer cannot fail, so there is no error case.)
std::optional<std::string> serialize_request_body(const std::optional<json::Value>& body);

// The signing core, pure: the v2 message over these exact inputs, signed with `secret`.
BridgeSignature sign_bridge_message(std::string_view secret, std::string_view epoch,
                                    std::string_view timestamp, std::string_view nonce,
                                    std::string_view method, std::string_view signed_path,
                                    std::string_view body,
                                    std::optional<std::string_view> session,
                                    std::optional<std::string_view> api_key);

// Whole seconds since the Unix epoch in decimal; kClockBeforeEpoch before it.
std::expected<std::string, std::string> unix_seconds_text(
    std::chrono::system_clock::time_point now);

// Signs with the current settings (created when there are none), the system clock and a fresh
// nonce from the runtime's random source.
std::expected<BridgeSignature, std::string> sign_bridge_request(
    LocalApiRuntime& runtime, std::string_view method, std::string_view signed_path,
    std::string_view body, std::optional<std::string_view> session,
    std::optional<std::string_view> api_key);

// The request for `method` and `url` (from local_api_url) with the bridge headers, the server
// API key header and the session header; `body` is what will be sent (empty: none). Not sent.
std::expected<base::HttpRequest, std::string> build_bridged_request(
    AppHandle& app, std::string_view method, std::string_view url, std::string_view body,
    std::optional<std::string_view> session_token);

// Adds the JSON content type and the body when there is one; otherwise the request unchanged.
base::HttpRequest attach_json_body(base::HttpRequest request, std::optional<std::string> body);

}  // namespace talvo::shell
