/*
 * Probes the local API's health endpoint and checks that the answer comes from a process holding
 * the bridge secret. probe_local_api_health sends a GET carrying a random challenge and the bridge
 * epoch, refuses any non-2xx status, verifies an HMAC-SHA256 proof header over the challenge and
 * epoch before reading the body, and then parses a size-limited JSON body for ok, apiVersion and
 * capabilities. reachable, authenticated and healthy are set in that order, so a later flag is
 * true only when the earlier ones are. local_api_ready judges the result against the app version
 * and the required capabilities.
 */
#include "talvo/shell/health_probe.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/reason_phrase.h"
#include "json/parse.h"
#include "talvo/shell/app_context.h"
#include "talvo/shell/local_api_runtime.h"

namespace talvo::shell {
namespace {

// Hex length of a SHA-256 MAC: 32 bytes at two digits each.
constexpr std::size_t kProofDigits = 64;
constexpr std::size_t kChallengeBytes = 32;

// Only lowercase digits count, so a proof written with A–F is refused before decoding.
bool lowercase_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A header value counts only when every byte is a tab or visible ASCII or a space.
bool plain_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Control bytes other than tab, DEL and every byte from 0x80 upward fail the check.
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// A result with one error, the given reachable flag and every other field at its default.
HealthProbeResult failed(bool reachable, std::string text) {
  HealthProbeResult r;
  r.reachable = reachable;
  r.errors.push_back(std::move(text));
  return r;
}

// The status code and its reason phrase, e.g. 404 followed by its phrase.
std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(base::reason_phrase(status));
}

// Reads at most kHealthBodyLimit bytes of the body; a longer body is refused as soon as its
// declared length or the bytes received so far show it.
std::expected<std::string, std::string> read_health_body(base::HttpResponse& response,
                                                         const base::CancellationToken& token) {
  // A declared length over the limit is refused before any body byte is read.
  if (auto declared = response.content_length(); declared && *declared > kHealthBodyLimit) {
    return std::unexpected(std::string(kHealthTooLarge));
  }
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk(token);
    if (!chunk) return std::unexpected(std::string(kHealthReadFailed) + chunk.error().text);
    // An empty chunk marks the end of the body.
    if (!*chunk) return body;
    // Compared against the room left, so the sum cannot overflow; with a 1000-byte limit and 900
    // bytes read, a 101-byte chunk is refused.
    if ((*chunk)->size() > kHealthBodyLimit - body.size()) {
      return std::unexpected(std::string(kHealthTooLarge));
    }
    body += **chunk;
  }
}

}  // namespace

// A missing, malformed or wrong proof gives false rather than an error; an error comes only when
// the settings cannot be read. The signed message is "health", the challenge and the epoch joined
// by newlines.
std::expected<bool, std::string> verify_health_proof(LocalApiRuntime& runtime,
                                                     std::string_view challenge,
                                                     std::string_view epoch,
                                                     std::optional<std::string_view> proof) {
  if (!proof || proof->size() != kProofDigits || !lowercase_hex(*proof)) return false;
  auto given = base::hex_decode(*proof);
  if (!given) return false;
  auto settings = runtime.local_api_settings();
  if (!settings) return std::unexpected(settings.error());
  const std::string message = "health\n" + std::string(challenge) + "\n" + std::string(epoch);
  // Keyed with the bridge secret; the given bytes are compared against the MAC computed here.
  return base::hmac_sha256_verify(base::as_bytes(settings->bridge_secret),
                                  base::as_bytes(message), *given);
}

HealthProbeResult probe_local_api_health(const base::HttpClient& client, LocalApiRuntime& runtime,
                                         const base::CancellationToken& token) {
  auto url = runtime.local_api_url(kHealthPath, "");
  // Failures before sending leave reachable false, since no server was contacted.
  if (!url) return failed(false, url.error());
  auto challenge = runtime.sources().random_hex(kChallengeBytes);
  if (!challenge) return failed(false, challenge.error());
  auto settings = runtime.local_api_settings();
  if (!settings) return failed(false, settings.error());

  base::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*url);
  request.headers = {{std::string(kChallengeHeader), *challenge},
                     {std::string(kEpochHeader), settings->bridge_epoch}};
  request.timeout_ms = kHealthTimeoutMs;
  auto response = client.send(std::move(request), token);
  if (!response) return failed(false, std::string(kHealthConnectFailed) + response.error().text);

  const int status = response->status();
  // The server answered, so reachable stays true; redirects are never followed and are reported
  // apart from other failed statuses.
  if (status < 200 || status > 299) {
    const bool redirect = status >= 300 && status <= 399;
    return failed(true, std::string(redirect ? kHealthRedirectRefused : kHealthStatusFailed) +
                            status_text(status));
  }

  std::optional<std::string_view> proof = response->header(kProofHeader);
  // A proof with non-plain bytes is treated as absent and so fails verification like a missing
  // one.
  if (proof && !plain_header_value(*proof)) proof.reset();
  auto verified = verify_health_proof(runtime, *challenge, settings->bridge_epoch, proof);
  // An error from reading the settings is treated the same as a proof that does not verify.
  if (!verified || !*verified) {
    // Dropped unread: the response closes its connection without taking the body.
    return failed(true, std::string(kHealthUnproven));
  }

  HealthProbeResult result;
  result.reachable = true;
  result.authenticated = true;
  auto body = read_health_body(*response, token);
  // A failed body read keeps reachable and authenticated but leaves healthy false.
  if (!body) {
    result.errors.push_back(std::move(body.error()));
    return result;
  }
  auto value = json::parse(*body);
  if (!value) {
    result.errors.push_back(std::string(kHealthNotJson) + value.error().render());
    return result;
  }
  const json::Value* ok = value->get("ok");
  // Healthy only when "ok" is the JSON boolean true; 1 or the string "true" do not count.
  result.healthy = ok != nullptr && ok->is_bool() && ok->as_bool();
  if (const json::Value* v = value->get("apiVersion"); v != nullptr && v->is_string()) {
    result.api_version = v->as_string();
  }
  if (const json::Value* caps = value->get("capabilities"); caps != nullptr && caps->is_array()) {
    for (const json::Value& c : caps->as_array()) {
      // Non-string entries in the capabilities array are skipped without an error.
      if (c.is_string()) result.capabilities.push_back(c.as_string());
    }
  }
  if (!result.healthy) result.errors.emplace_back(kHealthNotOk);
  return result;
}

bool local_api_ready(const HealthProbeResult& result) {
  // Ready needs an exact version match and every required capability present; extra capabilities
  // are allowed.
  if (!result.healthy || !result.authenticated || result.api_version != kAppVersion) return false;
  return std::all_of(kRequiredCapabilities.begin(), kRequiredCapabilities.end(),
                     [&](std::string_view need) {
                       return std::find(result.capabilities.begin(), result.capabilities.end(),
                                        need) != result.capabilities.end();
                     });
}

}  // namespace talvo::shell
