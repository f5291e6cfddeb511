#include <string.h>

#include <cstdio>

#include "platform/process_launcher.h"

namespace platform {

std::string describe_exit_status(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::Signaled) {
    std::string text = "signal: " + std::to_string(status.signal);
    if (const char* name = ::sigabbrev_np(status.signal)) text += std::string(" (SIG") + name + ")";
    return text;
  }
  // Codes with the highest bit set are status words (NTSTATUS-style), readable only in hex.
  if (status.code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(status.code));
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(status.code);
}

}  // namespace platform
