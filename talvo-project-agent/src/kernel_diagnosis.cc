/*
 * Diagnoses the local API kernel from one health probe plus the runtime's own state: port, whether
 * the desktop's child is alive, reachability, authentication, health, version match and missing
 * capabilities. These become ordered blocker messages and one next action, and when the probe is
 * not healthy the last startup diagnostic is read and attached as well.
 */
#include "talvo/shell/kernel_diagnosis.h"

#include <algorithm>
#include <charconv>

#include "talvo/shell/app_handle.h"
#include "talvo/shell/health_probe.h"
#include "talvo/shell/local_api_client.h"
#include "talvo/shell/local_api_runtime.h"

namespace talvo::shell {
namespace {

// Gives 0 when the port text is missing, not a number, has trailing characters or exceeds 16 bits,
// e.g. "70000" is out of range.
std::uint16_t port_number(LocalApiRuntime& runtime) {
  auto text = runtime.local_api_port_text();
  if (!text) return 0;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return port;
}

}  // namespace

// A version that was not reported is shown as the unknown placeholder beside the expected one.
std::string version_blocker(const std::optional<std::string>& reported) {
  return "当前本地内核版本是 " + (reported ? *reported : std::string(kUnknownVersion)) + "，需要 " +
         std::string(kExpectedApiVersion) + "。请关闭旧版 Zavik 后重试，或在设置里修复内核。";
}

std::string capability_blocker(std::string_view missing) {
  return "当前内核缺少能力：" + std::string(missing);
}

LocalApiDiagnosis build_kernel_diagnosis(const base::HttpClient& client, LocalApiRuntime& runtime,
                                         const base::CancellationToken& token) {
  LocalApiDiagnosis d;
  d.port = port_number(runtime);
  HealthProbeResult probe = probe_local_api_health(client, runtime, token);
  // Looks without forgetting an ended child: a repair polling with diagnoses learns of its
  // child's exit from check_local_api_exited afterwards.
  d.managed_by_desktop = runtime.local_api_process_alive();
  d.reachable = probe.reachable;
  d.healthy = probe.healthy;
  d.authenticated = probe.authenticated;

  std::vector<std::string_view> missing;
  for (std::string_view need : kRequiredCapabilities) {
    if (std::find(probe.capabilities.begin(), probe.capabilities.end(), need) ==
        probe.capabilities.end()) {
      missing.push_back(need);
    }
  }
  // A missing version never equals the expected one, so it counts as a mismatch.
  const bool version_match = probe.api_version == kExpectedApiVersion;
  // Read once: the lines and the record shown beside them are of the same attempt.
  std::optional<LocalApiStartupDiagnostic> last;
  // Read only for an unhealthy probe; otherwise no startup record is attached.
  if (!d.healthy) last = runtime.last_startup_diagnostic();

  // Probe errors come first, then the version, authentication, capability, startup and
  // foreign-kernel lines, in that order.
  d.blockers = std::move(probe.errors);
  // Only for a healthy kernel; an unhealthy one is already covered by its probe errors.
  if (d.healthy && !version_match) d.blockers.push_back(version_blocker(probe.api_version));
  if (d.reachable && !d.authenticated) d.blockers.emplace_back(kBlockerUnauthenticated);
  for (std::string_view m : missing) d.blockers.push_back(capability_blocker(m));
  if (!d.healthy) format_startup_diagnostic(d.blockers, last);
  // A reachable kernel that is not the desktop's child and fails version, authentication or
  // capabilities is marked foreign.
  if (d.reachable && !d.managed_by_desktop &&
      !(version_match && d.authenticated && missing.empty())) {
    d.blockers.emplace_back(kBlockerForeignKernel);
  }

  d.compatible = d.healthy && d.authenticated && version_match && missing.empty();
  if (!d.compatible) {
    // Healthy but incompatible suggests closing the old service; unhealthy suggests a repair.
    d.next_actions.emplace_back(d.healthy ? kActionCloseOldService : kActionRepair);
  }
  d.api_version = std::move(probe.api_version);
  d.capabilities = std::move(probe.capabilities);
  d.startup_diagnostic = std::move(last);
  d.checked_at = unix_timestamp_text();
  return d;
}

std::expected<LocalApiDiagnosis, std::string> talvo_kernel_diagnose(AppHandle& app) {
  auto client = build_local_api_client();
  // A client that cannot be built is returned as the command's error, with no diagnosis.
  if (!client) return std::unexpected(std::move(client).error());
  // The command has no cancel of its own: the probe ends by its time limit.
  const base::CancellationToken never;
  return build_kernel_diagnosis(*client, app.local_api(), never);
}

}  // namespace talvo::shell
