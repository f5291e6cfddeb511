// The launcher's command line: options before the first "--", the program and its arguments
// after it, checked before anything on the machine is changed (the folder checks only read).
// One thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox/sandbox_system.h"

namespace zavik::sandbox {

// What the command line yields and run_sandboxed consumes.
struct SandboxRequest {
  std::string project_folder;  // canonical path
  std::string scratch_folder;  // canonical path
  std::string profile_name;    // as given, 0 to 64 bytes
  std::string program;         // the first argument after "--"
  std::vector<std::string> arguments;
};

// The folder value's canonical path, or "cannot resolve {}: {}" / "sandbox mount is not a
// directory: {}".
std::expected<std::string, std::string> check_mount_folder(platform::sandbox::SandboxSystem& system,
                                                           std::string_view value);

// Parses the arguments after the launcher's own name; a failure message otherwise (the usage
// text included).
std::expected<SandboxRequest, std::string> parse_sandbox_command_line(platform::sandbox::SandboxSystem& system,
                                                                      const std::vector<std::string>& args);

}  // namespace zavik::sandbox
