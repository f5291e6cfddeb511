#include "talvo/shell/local_api_readiness.h"

#include "talvo/shell/app_handle.h"
#include "talvo/shell/health_probe.h"

namespace talvo::shell {

bool cancellable_sleep(std::chrono::milliseconds delay, const base::CancellationToken& token) {
  return !token.wait_for(delay);
}

std::expected<void, std::string> ensure_local_api_ready(const base::HttpClient& client,
                                                        AppHandle& app,
                                                        const base::CancellationToken& token,
                                                        const ReadinessSleeper& sleep) {
  const auto cancelled = [] { return std::unexpected(std::string(kReadinessCancelled)); };
  LocalApiRuntime& runtime = app.local_api();
  auto settings = runtime.local_api_settings();
  if (!settings) return std::unexpected(settings.error());
  const bool external = settings->explicit_external;

  const HealthProbeResult first = probe_local_api_health(client, runtime, token);
  if (token.is_cancelled()) return cancelled();
  const bool ready = local_api_ready(first);
  if (ready && (external || runtime.local_api_process_running())) return {};
  if (!ready && external) return std::unexpected(std::string(kExternalApiUnverified));

  // Managed, and either not ready or ready without being our own running child: run our own.
  if (!runtime.local_api_process_running()) {
    auto rotated = runtime.rotate_stopped_local_api_port();
    if (!rotated) return std::unexpected(rotated.error());
    // No rotation: either a concurrent call's child started in the meantime (then wait for it
    // like that call does), or the settings cannot be moved away from a service that answered
    // but is not ours.
    if (!*rotated && first.reachable && !runtime.local_api_process_running()) {
      return std::unexpected(std::string(kForeignServiceOnPort));
    }
  }
  if (auto started = runtime.start_local_api_runtime(app); !started) {
    return std::unexpected(started.error());
  }

  for (int poll = 0; poll < kReadinessPolls; ++poll) {
    if (!sleep(kReadinessPollInterval, token)) return cancelled();
    if (local_api_ready(probe_local_api_health(client, runtime, token))) return {};
    if (token.is_cancelled()) return cancelled();
    if (auto exited = runtime.check_local_api_exited()) return std::unexpected(std::move(*exited));
  }
  return std::unexpected(std::string(kNotHealthyInTime));
}

}  // namespace talvo::shell
