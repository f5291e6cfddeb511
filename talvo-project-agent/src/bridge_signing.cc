/*
 * Signs requests forwarded to the local API and builds the HTTP request that carries the
 * signature. build_bridged_request turns the URL into the signed path, trims and checks the
 * session token and server API key, and asks sign_bridge_request for a signature.
 * sign_bridge_request takes the bridge secret and epoch from the runtime settings, adds the
 * current Unix seconds and a random nonce, and passes them to sign_bridge_message.
 * sign_bridge_message computes an HMAC over a newline-joined message. The epoch, timestamp, nonce
 * and signature headers carry the same values that went into that message.
 */
#include "talvo/shell/bridge_signing.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/url.h"
#include "base/utf8.h"
#include "json/writer.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/local_api_runtime.h"
#include "talvo/shell/local_api_settings.h"

namespace talvo::shell {
namespace {

// Thirty-two random bytes, requested as hex through random_hex.
constexpr std::size_t kNonceBytes = 32;

// Exact, case-sensitive matches return the canonical string; "get" misses this list but passes the
// token check and stays lowercase.
constexpr std::array<std::string_view, 9> kStandardMethods = {
    "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "CONNECT", "PATCH", "TRACE"};

// Token characters from RFC 9110; any non-empty method made only of these is accepted.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// No control byte (a tab is allowed): nothing that could end or split a header line.
bool no_control_bytes(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Stricter than no_control_bytes, because it also refuses bytes above 0x7E, which covers all
// non-ASCII UTF-8.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; every other byte is copied unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<std::string, std::string> parse_api_method(std::string_view method) {
  for (std::string_view standard : kStandardMethods) {
    if (method == standard) return std::string(standard);
  }
  if (!method.empty() && std::all_of(method.begin(), method.end(), token_char)) {
    return std::string(method);
  }
  // An empty method, or one such as "GET /" with a non-token character, fails with the method
  // appended to the message.
  return std::unexpected(std::string(kUnsupportedMethod) + std::string(method));
}

std::optional<std::string> serialize_request_body(const std::optional<json::Value>& body) {
  // An absent body and a JSON null both mean no body.
  if (!body || body->is_null()) return std::nullopt;
  // The value model keeps object keys in byte order, so the writer emits them sorted.
  return json::to_string(*body);
}

BridgeSignature sign_bridge_message(std::string_view secret, std::string_view epoch,
                                    std::string_view timestamp, std::string_view nonce,
                                    std::string_view method, std::string_view signed_path,
                                    std::string_view body,
                                    std::optional<std::string_view> session,
                                    std::optional<std::string_view> api_key) {
  // The message holds "v2", the uppercased method, signed path, epoch, timestamp, nonce, then
  // SHA-256 hex of the body, session and API key, joined by newlines with none at the end. An
  // absent session or key hashes the empty string, exactly as an empty one would.
  std::string message = "v2\n";
  message += upper_ascii(method);
  message += '\n';
  message += signed_path;
  message += '\n';
  message += epoch;
  message += '\n';
  message += timestamp;
  message += '\n';
  message += nonce;
  message += '\n';
  message += base::sha256_hex(body);
  message += '\n';
  message += base::sha256_hex(session.value_or(""));
  message += '\n';
  message += base::sha256_hex(api_key.value_or(""));
  // The signature is the hex HMAC-SHA256 of the message keyed by the secret. Epoch, timestamp and
  // nonce are returned unchanged for the headers.
  return BridgeSignature{std::string(epoch), std::string(timestamp), std::string(nonce),
                         base::hex_encode(base::hmac_sha256(secret, message))};
}

std::expected<std::string, std::string> unix_seconds_text(
    std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Times before the epoch are refused rather than printed as negative; other times are truncated
  // to whole seconds.
  if (since < std::chrono::system_clock::duration::zero()) return fail(kClockBeforeEpoch);
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<BridgeSignature, std::string> sign_bridge_request(
    LocalApiRuntime& runtime, std::string_view method, std::string_view signed_path,
    std::string_view body, std::optional<std::string_view> session,
    std::optional<std::string_view> api_key) {
  // Settings are fetched on every call, and their error text is passed through unchanged.
  auto settings = runtime.local_api_settings();
  if (!settings) return std::unexpected(settings.error());
  auto timestamp = unix_seconds_text(std::chrono::system_clock::now());
  if (!timestamp) return std::unexpected(timestamp.error());
  auto nonce = runtime.sources().random_hex(kNonceBytes);
  if (!nonce) return fail(kRandomUnavailable);
  return sign_bridge_message(settings->bridge_secret, settings->bridge_epoch, *timestamp, *nonce,
                             method, signed_path, body, session, api_key);
}

std::expected<base::HttpRequest, std::string> build_bridged_request(
    AppHandle& app, std::string_view method, std::string_view url, std::string_view body,
    std::optional<std::string_view> session_token) {
  auto parsed = base::parse_url(url);
  if (!parsed) {
    return std::unexpected(std::string(kUnparsableUrl) +
                           std::string(base::url_error_text(parsed.error())));
  }
  // Exactly the target the client puts on the request line.
  std::string signed_path = parsed->path;
  if (parsed->query) signed_path += "?" + *parsed->query;

  std::optional<std::string_view> session;
  if (session_token) {
    // A blank or whitespace-only token counts as no session, so no session header is sent and the
    // empty string is hashed.
    std::string_view trimmed = base::trim_unicode(*session_token);
    if (!trimmed.empty()) session = trimmed;
  }
  // Control bytes are checked for both values before visible ASCII, so a token containing a
  // newline reports the control-byte error.
  if (session && !no_control_bytes(*session)) return fail(kTokenInvalidCharacters);
  // When the environment gives no key, no API key header is sent and the empty string is hashed in
  // its place.
  const std::optional<std::string> api_key = server_api_key(app.environment());
  if (api_key && !no_control_bytes(*api_key)) return fail(kApiKeyInvalidCharacters);
  if (session && !visible_ascii(*session)) return fail(kTokenNotVisibleAscii);
  if (api_key && !visible_ascii(*api_key)) return fail(kApiKeyNotVisibleAscii);

  // The method is uppercased only inside the signed message; request.method keeps the case the
  // caller passed.
  auto signature = sign_bridge_request(app.local_api(), method, signed_path, body, session,
                                       api_key ? std::optional<std::string_view>(*api_key)
                                               : std::nullopt);
  if (!signature) return std::unexpected(signature.error());

  base::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers = {{std::string(kEpochHeader), std::move(signature->epoch)},
                     {std::string(kTimestampHeader), std::move(signature->timestamp)},
                     {std::string(kNonceHeader), std::move(signature->nonce)},
                     {std::string(kSignatureHeader), std::move(signature->signature)}};
  if (api_key) request.headers.push_back({std::string(kApiKeyHeader), *api_key});
  if (session) request.headers.push_back({std::string(kSessionHeader), std::string(*session)});
  return request;
}

base::HttpRequest attach_json_body(base::HttpRequest request, std::optional<std::string> body) {
  // Without a body, the request is returned unchanged and gets no Content-Type header.
  if (!body) return request;
  request.headers.push_back({std::string(kContentTypeHeader), std::string(kJsonContentType)});
  request.body = std::move(body);
  return request;
}

}  // namespace talvo::shell
