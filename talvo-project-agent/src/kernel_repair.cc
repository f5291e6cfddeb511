#include "talvo/shell/kernel_repair.h"

#include <optional>

#include "talvo/shell/app_handle.h"
#include "talvo/shell/local_api_client.h"
#include "talvo/shell/local_api_runtime.h"

namespace talvo::shell {

std::string repair_rotation_failed(std::string_view error) {
  return "无法为本地内核安全轮换随机端口：" + std::string(error);
}

std::string repair_start_failed(std::string_view error) {
  return "内核启动失败：" + std::string(error);
}

std::string repair_rotated(const PortChange& ports, bool old_port_answered) {
  const std::string from = std::to_string(ports.first);
  const std::string to = std::to_string(ports.second);
  if (old_port_answered) {
    return "检测到未知进程占用随机端口 " + from + "；未结束该进程，已安全轮换到 " + to +
           " 并启动兼容内核。";
  }
  return "已从随机端口 " + from + " 安全轮换到 " + to + " 并启动兼容内核。";
}

std::expected<KernelRepairOutcome, std::string> talvo_kernel_repair(AppHandle& app,
                                                                    const ReadinessSleeper& sleep) {
  auto built = build_local_api_client();
  if (!built) return std::unexpected(std::move(built).error());
  const base::HttpClient& client = *built;
  LocalApiRuntime& runtime = app.local_api();
  // The command has no cancel of its own: every probe ends by its time limit.
  const base::CancellationToken never;
  const auto diagnose = [&] { return build_kernel_diagnosis(client, runtime, never); };
  const auto outcome = [](KernelRepairStatus status, std::string message, LocalApiDiagnosis d) {
    return KernelRepairOutcome{status, std::move(message), std::move(d)};
  };

  LocalApiDiagnosis first = diagnose();
  if (first.healthy && first.compatible) {
    return outcome(KernelRepairStatus::AlreadyReady, std::string(kRepairAlreadyReady),
                   std::move(first));
  }

  std::optional<PortChange> rotated;
  if (first.managed_by_desktop) {
    // Our own child, but not compatible: the one process a repair may end. The stop also
    // forgets the settings, so the new child runs on new ones.
    runtime.stop_local_api_process();
  } else {
    auto change = runtime.rotate_stopped_local_api_port();
    if (!change) {
      return outcome(KernelRepairStatus::Failed, repair_rotation_failed(change.error()),
                     std::move(first));
    }
    rotated = *change;
    // No rotation with something answering: the port cannot move away from a service that is
    // not ours. Unless a concurrent start's child now runs there (the rotation does not move a
    // running child's port): then that child is waited for like one of ours.
    if (!rotated && first.reachable && !runtime.local_api_process_running()) {
      return outcome(KernelRepairStatus::Blocked,
                     std::string(first.authenticated ? kRepairBlockedAuthenticated
                                                     : kRepairBlockedUnauthenticated),
                     std::move(first));
    }
  }

  if (auto started = runtime.start_local_api_runtime(app); !started) {
    return outcome(KernelRepairStatus::Failed, repair_start_failed(started.error()), diagnose());
  }
  for (int poll = 0; poll < kReadinessPolls; ++poll) {
    (void)sleep(kReadinessPollInterval, never);
    LocalApiDiagnosis d = diagnose();
    if (d.healthy && d.compatible) {
      std::string message =
          rotated ? repair_rotated(*rotated, first.reachable) : std::string(kRepairStarted);
      return outcome(KernelRepairStatus::Repaired, std::move(message), std::move(d));
    }
    if (auto exited = runtime.check_local_api_exited()) {
      return outcome(KernelRepairStatus::Failed, std::move(*exited), diagnose());
    }
  }
  return outcome(KernelRepairStatus::Failed, std::string(kRepairNotHealthyInTime), diagnose());
}

}  // namespace talvo::shell
