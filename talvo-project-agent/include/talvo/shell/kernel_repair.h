// The kernel repair: tries to bring up a compatible local API that proves the desktop's HMAC
// identity, and says what it did as a KernelRepairOutcome with the diagnosis it rests on.
//
// It never ends a process this shell did not start. Its decisions, from a first diagnosis D1:
//   - D1 compatible: already_ready; nothing is stopped or started.
//   - D1 says the shell's own child runs (but is not compatible): that child is stopped, which
//     also forgets the settings, and a new one is started.
//   - Otherwise the managed port moves to a new random port with a new secret and epoch, and a
//     child is started there; a foreign service on the old port is left running. A port that
//     cannot move (external mode) with something answering on it blocks the repair: R2 when
//     that service proved itself, R3 when it did not (it is sent nothing but the probe).
// After a start the repair polls as readiness does (a pause, then a diagnosis; at most 240),
// ending early when the child exits.
//
// Thread-safety: repairs may run concurrently with each other, with diagnoses and with the
// bridge commands; nothing here serialises them beyond LocalApiRuntime's locks.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "talvo/shell/kernel_diagnosis.h"
#include "talvo/shell/local_api_readiness.h"
#include "talvo/shell/local_api_settings.h"

namespace talvo::shell {

enum class KernelRepairStatus { AlreadyReady, Blocked, Failed, Repaired };

struct KernelRepairOutcome {
  KernelRepairStatus status = KernelRepairStatus::Failed;
  std::string message;
  LocalApiDiagnosis diagnostic;

  friend bool operator==(const KernelRepairOutcome&, const KernelRepairOutcome&) = default;
};

// Repair texts; R4, R5, R9 and R10 take arguments (the functions below), R7 is the exit text of
// the child.
inline constexpr std::string_view kRepairAlreadyReady = "内核已经在线且兼容当前前端。";
inline constexpr std::string_view kRepairBlockedAuthenticated =
    "检测到非桌面壳托管的本地服务占用了显式配置的端口。Zavik 不会自动结束该进程；请手动释放或更改"
    "端口。";
inline constexpr std::string_view kRepairBlockedUnauthenticated =
    "检测到未通过桌面 HMAC 身份校验的本地服务。Zavik 不会向它发送凭据，也不会自动结束未知进程；"
    "显式配置的端口需要由你手动释放或更改。";
inline constexpr std::string_view kRepairNotHealthyInTime =
    "内核启动后未在 60 秒内通过健康与兼容性检查。";
inline constexpr std::string_view kRepairStarted = "内核已启动并通过兼容性检查。";
// R4: the rotation's error.
std::string repair_rotation_failed(std::string_view error);
// R5: the start's error.
std::string repair_start_failed(std::string_view error);
// R9 (nothing answered on the old port) and R10 (an unknown process did).
std::string repair_rotated(const PortChange& ports, bool old_port_answered);

// The repair, with `sleep` for the pause before each poll.
std::expected<KernelRepairOutcome, std::string> talvo_kernel_repair(
    AppHandle& app, const ReadinessSleeper& sleep = cancellable_sleep);

}  // namespace talvo::shell

template <>
struct json::EnumTraits<talvo::shell::KernelRepairStatus> {
  using E = talvo::shell::KernelRepairStatus;
  static constexpr std::string_view name = "KernelRepairStatus";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words = {{
      {E::AlreadyReady, "already_ready"},
      {E::Blocked, "blocked"},
      {E::Failed, "failed"},
      {E::Repaired, "repaired"},
  }};
};

template <>
struct json::RecordTraits<talvo::shell::KernelRepairOutcome> {
  using R = talvo::shell::KernelRepairOutcome;
  static constexpr std::string_view name = "KernelRepairOutcome";
  static constexpr auto fields =
      std::make_tuple(json::req("status", &R::status), json::req("message", &R::message),
                      json::req("diagnostic", &R::diagnostic));
};
