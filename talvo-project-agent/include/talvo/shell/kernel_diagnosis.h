// The kernel diagnosis: what the user sees of the local API (the "kernel", 内核) when they look
// at it: is the configured port answering, does it prove the desktop's HMAC identity, is it
// healthy and compatible with this shell, did this shell start it, what blocks it, and what the
// user can do next. Every problem of the local API is a blocker text inside the diagnosis, never
// an error; building one cannot fail.
//
// Compatible = healthy, authenticated, apiVersion exactly kExpectedApiVersion, and every
// required capability (kRequiredCapabilities, byte-wise) listed.
//
// Thread-safety: stateless; diagnoses may run concurrently with each other, with repairs and
// with the bridge commands. They touch the shared local API state only through LocalApiRuntime.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cancellation.h"
#include "base/http_client.h"
#include "json/codec.h"
#include "talvo/shell/app_context.h"
#include "talvo/shell/local_api_startup_diagnostic.h"

namespace talvo::shell {

class AppHandle;
class LocalApiRuntime;

inline constexpr std::string_view kExpectedApiVersion = kAppVersion;
inline constexpr std::string_view kDiagnosisEnvironment = "desktop";

struct LocalApiDiagnosis {
  std::string environment{kDiagnosisEnvironment};
  std::uint16_t port = 0;  // 0 when the settings cannot be read
  bool reachable = false;
  bool healthy = false;
  bool authenticated = false;
  bool compatible = false;
  bool managed_by_desktop = false;  // a child this shell started is running
  std::optional<std::string> api_version;
  std::vector<std::string> capabilities;
  std::string checked_at;  // "unix:" and seconds, taken after the probe
  // The last start attempt, only while the local API is not healthy.
  std::optional<LocalApiStartupDiagnostic> startup_diagnostic;
  std::vector<std::string> blockers;
  std::vector<std::string> next_actions;  // empty or one text

  friend bool operator==(const LocalApiDiagnosis&, const LocalApiDiagnosis&) = default;
};

// Guidance texts. B1 and B3 take arguments: use the functions.
inline constexpr std::string_view kUnknownVersion = "未知";
inline constexpr std::string_view kBlockerUnauthenticated =
    "本地端口响应了公开健康检查，但未通过本次桌面启动生成的 HMAC challenge。";
inline constexpr std::string_view kBlockerForeignKernel =
    "检测到旧/不兼容 Talvo 内核占用端口。桌面端修复不会结束非当前桌面壳托管的进程。";
inline constexpr std::string_view kActionRepair =
    "点击修复内核，让桌面端启动 Talvo 管理的本地 API。";
inline constexpr std::string_view kActionCloseOldService =
    "关闭旧网页服务或旧内核后，再使用桌面端 设置 > 内核维护 修复。";
// B1: the reported version (kUnknownVersion when none) and the expected one.
std::string version_blocker(const std::optional<std::string>& reported);
// B3: one missing capability.
std::string capability_blocker(std::string_view missing);

// Probes the configured port with `client` and puts together what the shell knows.
LocalApiDiagnosis build_kernel_diagnosis(const base::HttpClient& client, LocalApiRuntime& runtime,
                                         const base::CancellationToken& token);

// The command: a local API client of its own, then the diagnosis; an error only when the client
// cannot be built.
std::expected<LocalApiDiagnosis, std::string> talvo_kernel_diagnose(AppHandle& app);

}  // namespace talvo::shell

template <>
struct json::RecordTraits<talvo::shell::LocalApiDiagnosis> {
  using D = talvo::shell::LocalApiDiagnosis;
  static constexpr std::string_view name = "LocalApiDiagnosis";
  static constexpr auto fields = std::make_tuple(
      json::req("environment", &D::environment), json::req("port", &D::port),
      json::req("reachable", &D::reachable), json::req("healthy", &D::healthy),
      json::req("authenticated", &D::authenticated), json::req("compatible", &D::compatible),
      json::req("managedByDesktop", &D::managed_by_desktop),
      json::opt("apiVersion", &D::api_version), json::req("capabilities", &D::capabilities),
      json::req("checkedAt", &D::checked_at),
      json::opt("startupDiagnostic", &D::startup_diagnostic), json::req("blockers", &D::blockers),
      json::req("nextActions", &D::next_actions));
};
