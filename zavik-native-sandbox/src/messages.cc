/*
 * Builds the error and trace texts the launcher prints. The error texts join a context string with
 * a numeric code or a system error text. Stage lines go to standard error only when
 * ZAVIK_SANDBOX_TRACE is set.
 */
#include "zavik/sandbox/messages.h"

namespace zavik::sandbox {

std::string win32_error(std::string_view context, platform::sandbox::ErrorCode code) {
  return std::string(context) + ": Win32 " + std::to_string(code);
}

std::string hresult_error(std::string_view context, platform::sandbox::HResult hr) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    // Digits come lowest nibble first and are inserted at the front, so 0x1f yields "1f". The
    // do-while makes a zero code print as "0".
    digits.insert(digits.begin(), kDigits[hr & 15]);
    hr >>= 4;
  } while (hr != 0);
  return std::string(context) + ": HRESULT 0x" + digits;
}

std::string namespaces_refused(platform::sandbox::ErrorCode code) {
  return "cannot create sandbox namespaces: " + platform::sandbox::system_error_text(code) +
         "; refusing to run unsandboxed";
}

void trace_stage(platform::sandbox::SandboxSystem& system, std::string_view stage, std::optional<std::string_view> path) {
  // Tracing is off unless the variable is set.
  if (!system.get_environment_variable("ZAVIK_SANDBOX_TRACE")) return;
  std::string line = "sandbox-stage=" + std::string(stage);
  if (path) line += " path=" + std::string(*path);
  line.push_back('\n');
  system.write_standard_error(line);
}

}  // namespace zavik::sandbox
