/*
 * Drives one sandboxed run from raw arguments to a clamped exit status. launcher_main checks that
 * the arguments are UTF-8 and parses them, and run_sandboxed creates the container profile SID.
 * run_with_container grants both folders to that SID and works out the mount record path.
 * run_with_record takes the allocation lock, defines the two drives and writes the record, and
 * run_program rewrites paths and starts the program. Each layer releases what it took in reverse
 * order on both success and error paths, and passes an inner error outward unchanged;
 * launcher_main turns any error into status 126.
 */
#include "zavik/sandbox/launcher.h"

#include "zavik/sandbox/command_text.h"
#include "zavik/sandbox/container_access.h"
#include "zavik/sandbox/drive_mount.h"
#include "zavik/sandbox/messages.h"
#include "zavik/sandbox/path_text.h"
#include "zavik/sandbox/process_start.h"

namespace zavik::sandbox {
namespace {

using namespace platform::sandbox;

// Steps 9 to 13: with both drives defined and the lock released.
std::expected<int, std::string> run_program(SandboxSystem& system, const SandboxRequest& request, const Sid& sid,
                                            const SandboxMount& project, const SandboxMount& scratch) {
  // Host texts come from the request folders and drive texts from the roots of the two allocated
  // drive names, so later rewriting can map one onto the other.
  PathTexts texts = path_texts(request, drive_root(project.drive_name, kHostPathStyle),
                               drive_root(scratch.drive_name, kHostPathStyle), kHostPathStyle);
  // Every inherited environment value that names either host folder is rewritten to name the drive
  // instead.
  rewrite_environment(system, texts);
  set_root_variables(system, texts);
  // A bare name passes through unchanged; other programs must resolve inside the project or
  // scratch folder, or, if absolute, inside a system runtime root.
  auto program = resolve_sandbox_program(system, request, texts);
  if (!program) return std::unexpected(program.error());
  std::vector<std::string> arguments;
  // Host folder texts inside each argument become drive texts, so the program is handed drive
  // paths.
  for (const std::string& a : request.arguments) arguments.push_back(map_argument_paths(a, texts));
  return start_and_wait(system, build_command_line(*program, arguments), texts.project_root, sid);
}

// Steps 5 to 14 for a known record path; the caller deletes the record afterwards.
std::expected<int, std::string> run_with_record(SandboxSystem& system, const SandboxRequest& request, const Sid& sid,
                                                const std::string& record_path) {
  // The lock is held from drive allocation until the record is written; each error path below
  // releases what was taken so far, in reverse order, before returning.
  auto lock = acquire_allocation_lock(system);
  if (!lock) return std::unexpected(lock.error());
  auto project = allocate_sandbox_drive(system, request.project_folder);
  if (!project) {
    release_allocation_lock(system, *lock);
    return std::unexpected(project.error());
  }
  auto scratch = allocate_sandbox_drive(system, request.scratch_folder);
  if (!scratch) {
    release_sandbox_drive(system, *project);
    release_allocation_lock(system, *lock);
    return std::unexpected(scratch.error());
  }
  // The record names both drives and is written while the lock is still held.
  if (auto written = write_mount_record(system, record_path, *project, *scratch); !written) {
    release_sandbox_drive(system, *scratch);
    release_sandbox_drive(system, *project);
    release_allocation_lock(system, *lock);
    return std::unexpected(written.error());
  }
  // The lock is released before the program runs, so a long run does not keep it; the drives stay
  // defined until the program has ended.
  release_allocation_lock(system, *lock);
  auto result = run_program(system, request, sid, *project, *scratch);
  // Drives are released in reverse order of allocation whatever the program's result.
  release_sandbox_drive(system, *scratch);
  release_sandbox_drive(system, *project);
  return result;
}

// Steps 2 to 14, with the container SID held by the caller.
std::expected<int, std::string> run_with_container(SandboxSystem& system, const SandboxRequest& request,
                                                   const Sid& sid) {
  // Both folders are granted to the container SID before any drive is defined, so a failed grant
  // returns with nothing to release.
  trace_stage(system, "grant-project");
  if (auto granted = grant_container_access(system, request.project_folder, sid); !granted)
    return std::unexpected(granted.error());
  trace_stage(system, "grant-scratch");
  if (auto granted = grant_container_access(system, request.scratch_folder, sid); !granted)
    return std::unexpected(granted.error());
  // The record path lies in the scratch folder's parent; a scratch folder that is itself a root
  // fails here.
  auto record_path = mount_record_path(request.scratch_folder, kHostPathStyle);
  if (!record_path) return std::unexpected(record_path.error());
  auto result = run_with_record(system, request, sid, *record_path);
  // Also when this run never wrote it: a record left by an earlier run goes too. The record
  // may lie where the program could write, so a record that stays is reported.
  if (auto deleted = system.delete_file(*record_path); !deleted && deleted.error() != kErrorFileNotFound)
    system.write_standard_error(std::string(messages::kRecordNotRemoved) + *record_path + ": " +
                                system_error_text(deleted.error()) + "\n");
  return result;
}

}  // namespace

// Returns an error when isolation is unavailable instead of running the program. The SID is freed
// only after the whole run, including the record cleanup in run_with_container.
std::expected<int, std::string> run_sandboxed(SandboxSystem& system, const SandboxRequest& request) {
  if (!system.isolation_available()) return std::unexpected(std::string(messages::kNoIsolation));
  auto sid = create_container_profile(system, request.profile_name);
  if (!sid) return std::unexpected(sid.error());
  auto result = run_with_container(system, request, *sid);
  system.free_sid(*sid);
  return result;
}

// Failures of the launcher itself print the prefixed message and exit with 126.
int launcher_main(SandboxSystem& system, const std::vector<std::string>& args) {
  auto fail = [&](std::string_view message) {
    system.write_standard_error(std::string(messages::kFailurePrefix) + std::string(message) + "\n");
    return 126;
  };
  for (const std::string& a : args)
    if (!is_valid_utf8(a)) return fail(messages::kArgumentNotUtf8);
  auto request = parse_sandbox_command_line(system, args);
  if (!request) return fail(request.error());
  auto status = run_sandboxed(system, *request);
  if (!status) return fail(status.error());
  // Clamps the program status into 0..255: -1 becomes 0, 300 becomes 255, 7 stays 7.
  return *status < 0 ? 0 : *status > 255 ? 255 : *status;
}

}  // namespace zavik::sandbox
