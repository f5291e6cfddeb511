// Readiness: what every relayed request, stream and download runs first, so that nothing is sent
// to the loopback port before the API there has proved itself and is ready.
//
// ensure_local_api_ready probes once. A ready API is used when it is the shell's own running
// child, or the developer's in external mode. Otherwise, in managed mode, the shell runs its
// own child: with no child of its own running it first moves to a new port with a new secret
// and epoch (so a service left on the old port, a stale sidecar from an earlier run included,
// is never sent anything but a health probe and is never ended), starts the child, then polls
// every 250 ms, at most 240 times, stopping early when the child exits. External mode never
// starts, rotates or waits: a failed probe is an error at once.
//
// The pause between polls goes through a ReadinessSleeper, so that tests can run the polls
// without the real waits; the default blocks on the cancellation token.
//
// Thread-safety: any number of calls may run at once from any threads. Their starts are
// serialised by the runtime's process lock, so at most one child is started and the others
// find it running.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/http_client.h"

namespace talvo::shell {

class AppHandle;

inline constexpr std::chrono::milliseconds kReadinessPollInterval{250};
inline constexpr int kReadinessPolls = 240;

inline constexpr std::string_view kExternalApiUnverified =
    "显式配置的开发期外部内核未通过桌面 HMAC 身份校验；请确认端口、TALVO_DESKTOP_BRIDGE_SECRET 和 "
    "TALVO_DESKTOP_BRIDGE_EPOCH 与外部内核完全一致。";
inline constexpr std::string_view kForeignServiceOnPort =
    "检测到非桌面壳托管的服务占用了显式配置的本地端口。Zavik 不会向它发送凭据或结束该进程；请更改 "
    "TALVO_API_PORT，或显式启用并正确配置外部开发内核。";
inline constexpr std::string_view kNotHealthyInTime =
    "Local API did not become healthy within 60 seconds after desktop autostart";
inline constexpr std::string_view kReadinessCancelled = "Local API readiness check was cancelled";

// Waits `delay` unless `token` fires first; returns false when it fired.
using ReadinessSleeper =
    std::function<bool(std::chrono::milliseconds delay, const base::CancellationToken& token)>;

// The real pause: a blocking wait that wakes at once on cancel.
bool cancellable_sleep(std::chrono::milliseconds delay, const base::CancellationToken& token);

std::expected<void, std::string> ensure_local_api_ready(
    const base::HttpClient& client, AppHandle& app, const base::CancellationToken& token,
    const ReadinessSleeper& sleep = cancellable_sleep);

}  // namespace talvo::shell
