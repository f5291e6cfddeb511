// The health probe: how the shell learns that the service on its loopback port is the API it
// paired with, and whether that API is ready and compatible.
//
// The probe sends GET /api/health with a fresh random challenge and the bridge epoch, nothing
// else. The service proves itself with x-zavik-desktop-proof, the HMAC-SHA256 (keyed with the
// bridge secret) of "health\n<challenge>\n<epoch>" in lowercase hexadecimal. Only after that
// proof verifies is the response body read (at most 64 KiB): a service that does not prove
// itself never has its body read, and is never sent a session token or a request body.
//
// Every outcome of a probe is a HealthProbeResult value, never an error: `errors` holds the one
// text that says why it did not succeed.
//
// Thread-safety: stateless; probes may run concurrently from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/http_client.h"

namespace talvo::shell {

class LocalApiRuntime;

struct HealthProbeResult {
  bool reachable = false;      // an HTTP response arrived
  bool healthy = false;        // the body was read and its "ok" is the JSON value true
  bool authenticated = false;  // the proof verified
  std::optional<std::string> api_version;  // "apiVersion" when it is a string
  std::vector<std::string> capabilities;   // the string elements of "capabilities", in order
  std::vector<std::string> errors;         // empty, or the one reason the probe failed

  friend bool operator==(const HealthProbeResult&, const HealthProbeResult&) = default;
};

inline constexpr std::string_view kHealthPath = "/api/health";
inline constexpr std::string_view kChallengeHeader = "x-zavik-desktop-challenge";
inline constexpr std::string_view kProofHeader = "x-zavik-desktop-proof";
// Covers the whole exchange, body included.
inline constexpr std::uint64_t kHealthTimeoutMs = 3000;
inline constexpr std::size_t kHealthBodyLimit = 65536;
inline constexpr std::array<std::string_view, 4> kRequiredCapabilities = {
    "health_capabilities", "profile_settings", "workbench_chat", "kernel_maintenance"};

// Texts of a failed probe ("{}" parts are appended).
inline constexpr std::string_view kHealthConnectFailed = "无法连接本地内核：";
inline constexpr std::string_view kHealthRedirectRefused = "内核健康检查拒绝重定向响应：HTTP ";
inline constexpr std::string_view kHealthStatusFailed = "内核健康检查失败：HTTP ";
inline constexpr std::string_view kHealthUnproven =
    "本地服务未提供有效的桌面 HMAC 身份证明；不会读取其响应正文，也不会向该端口发送会话或请求正文。";
inline constexpr std::string_view kHealthTooLarge = "内核健康响应超过 65536 字节上限";
inline constexpr std::string_view kHealthReadFailed = "读取内核健康响应失败：";
inline constexpr std::string_view kHealthNotJson = "内核健康响应不是有效 JSON：";
inline constexpr std::string_view kHealthNotOk = "内核健康检查未返回 ok。";

// Whether `proof` is the current bridge secret's proof over this challenge and epoch: exactly 64
// lowercase hexadecimal digits (uppercase is refused), compared in constant time. An error only
// when the settings cannot be read.
std::expected<bool, std::string> verify_health_proof(LocalApiRuntime& runtime,
                                                     std::string_view challenge,
                                                     std::string_view epoch,
                                                     std::optional<std::string_view> proof);

// One probe of the current port, bounded by kHealthTimeoutMs and `token`.
HealthProbeResult probe_local_api_health(const base::HttpClient& client, LocalApiRuntime& runtime,
                                         const base::CancellationToken& token);

// Ready: healthy, authenticated, apiVersion exactly the shell's own version, and every required
// capability listed (any order, others allowed).
bool local_api_ready(const HealthProbeResult& result);

}  // namespace talvo::shell
