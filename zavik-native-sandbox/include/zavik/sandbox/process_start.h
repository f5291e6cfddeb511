// What the program sees and how it starts: the launcher's environment and the arguments
// rewritten from host folder paths to drive paths, the root variables, the program resolved
// against the mounts and the system runtime roots, one quoted command line, and the suspended
// start in the container inside a kill-on-close job, the resume, the wait and the exit status.
// One thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox/sandbox_system.h"
#include "zavik/sandbox/path_text.h"
#include "zavik/sandbox/sandbox_request.h"

namespace zavik::sandbox {

// The texts the rewriting works with.
struct PathTexts {
  std::string project_host;  // plain path text of the project folder
  std::string scratch_host;
  std::string project_root;  // "X:\" or "/X/"
  std::string scratch_root;
  std::string project_drive;  // the root without its trailing separators
  std::string scratch_drive;
};
PathTexts path_texts(const SandboxRequest& request, std::string_view project_root, std::string_view scratch_root,
                     PathStyle style);

// One environment value rewritten: the escaped project and scratch host texts and the plain
// ones, each replaced by the matching drive text (in that order of precedence, one pass).
std::string rewrite_value(std::string_view value, const PathTexts& texts);
// Rewrites every valid UTF-8 value of the launcher's environment that changes.
void rewrite_environment(platform::sandbox::SandboxSystem& system, const PathTexts& texts);
// ZAVIK_PROJECT_ROOT, ZAVIK_SCRATCH_ROOT, TEMP and TMP.
void set_root_variables(platform::sandbox::SandboxSystem& system, const PathTexts& texts);

// The canonical system runtime roots that exist (the fixed list of the platform).
std::vector<std::string> system_runtime_roots(platform::sandbox::SandboxSystem& system);
// The program text for the command line, or a failure message.
std::expected<std::string, std::string> resolve_sandbox_program(platform::sandbox::SandboxSystem& system,
                                                                const SandboxRequest& request,
                                                                const PathTexts& texts);
// The project host text and the scratch host text replaced by their drive texts (the
// project's first).
std::string map_argument_paths(std::string_view argument, const PathTexts& texts);

// A job whose processes are killed when its handle is closed, or a failure message.
std::expected<platform::sandbox::Handle, std::string> create_sandbox_job(platform::sandbox::SandboxSystem& system);

// Starts the command line suspended in the container, places it in a job, resumes and waits
// for it; the exit status (0 to 255; 125 for a status of 256 or more) or a failure message.
// Every handle is released before it returns.
std::expected<int, std::string> start_and_wait(platform::sandbox::SandboxSystem& system,
                                               std::string_view command_line, std::string_view project_root,
                                               const platform::sandbox::Sid& sid);

}  // namespace zavik::sandbox
