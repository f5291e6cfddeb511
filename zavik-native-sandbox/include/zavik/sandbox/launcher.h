// The launcher's run: the sequence from the profile to the exit status with its clean-up, and
// the entry point that turns arguments into an exit code. One thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/sandbox/sandbox_system.h"
#include "zavik/sandbox/sandbox_request.h"

namespace zavik::sandbox {

// Runs the request: profile, grants, drive letters and mount record under the allocation lock,
// environment, program, start and wait. The program's status (0 to 255) or a failure
// message; everything taken is given back first.
std::expected<int, std::string> run_sandboxed(platform::sandbox::SandboxSystem& system, const SandboxRequest& request);

// The process entry: the arguments after the launcher's own name; the exit code (the
// program's status, or 126 after one "native sandbox failed: {}" line).
int launcher_main(platform::sandbox::SandboxSystem& system, const std::vector<std::string>& args);

}  // namespace zavik::sandbox
