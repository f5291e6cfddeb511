// The system services the sandbox launcher runs on: one call per Windows service it uses
// (AppContainer profiles, folder ACLs, the allocation mutex, DOS device names, the
// environment, the suspended process start and the kill-on-close job), plus the file and path
// calls around them. The launcher's logic sees only this interface, so every call can fail on
// demand in tests (see the recording fake in tests/), and the Linux implementation
// (linux_sandbox_system.h) does the real isolation behind it.
//
// Errors: each failing call hands back the system error code it failed with (errno on Linux),
// the number the launcher prints as "Win32 N"; profile calls hand back HRESULTs.
//
// Thread safety: an implementation is used by one thread (the launcher is single-threaded).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

using ErrorCode = std::uint32_t;
using HResult = std::uint32_t;

// HRESULTs the profile calls return (Linux: 0x80070000 | errno for other failures).
inline constexpr HResult kSOk = 0;
inline constexpr HResult kHResultAlreadyExists = 0x800700B7;
inline constexpr HResult kHResultInvalidArg = 0x80070057;
inline constexpr HResult hresult_from_error(ErrorCode code) { return 0x80070000u | (code & 0xFFFFu); }
inline constexpr bool hresult_failed(HResult hr) { return (hr & 0x80000000u) != 0; }

// Error codes the launcher's logic compares with.
inline constexpr ErrorCode kErrorFileNotFound = 2;

// WaitForSingleObject results.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

// DefineDosDeviceW flags.
inline constexpr std::uint32_t kDddRawTargetPath = 0x1;
inline constexpr std::uint32_t kDddRemoveDefinition = 0x2;
inline constexpr std::uint32_t kDddExactMatchOnRemove = 0x4;
inline constexpr std::uint32_t kDddNoBroadcastSystem = 0x8;

// Access entry constants.
inline constexpr std::uint32_t kGrantAccess = 1;
inline constexpr std::uint32_t kObjectAndContainerInherit = 3;

// An opaque handle to an object the system holds for the caller; 0 is no handle.
struct Handle {
  std::uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(Handle, Handle) = default;
};

// A security identifier in its text form ("S-1-15-2-...").
struct Sid {
  std::string text;
};

// One EXPLICIT_ACCESS_W record.
struct ExplicitAccess {
  std::uint32_t access_permissions = 0;
  std::uint32_t access_mode = 0;
  std::uint32_t inheritance = 0;
  Sid trustee;  // TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, no multiple trustee
};

// One entry of a folder's access list.
struct AccessEntry {
  std::string sid;
  std::uint32_t access_mask = 0;
  std::uint32_t inheritance = 0;
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

// A discretionary access list.
struct Acl {
  std::vector<AccessEntry> entries;
};

// What GetNamedSecurityInfoW yields: the DACL and the descriptor that holds it (to be freed
// with local_free).
struct SecurityInfo {
  Acl dacl;
  Handle descriptor;
};

// PROCESS_INFORMATION: the new process and its primary thread.
struct ProcessInformation {
  Handle process;
  Handle thread;
};

// Why a process call failed. `namespaces_refused`: the kernel refused the isolation itself;
// `start_failed`: the program could not be started (reported after resume on Linux, where the
// program is executed only once it is let go).
enum class ProcessFailure { call_failed, namespaces_refused, start_failed };

struct ProcessError {
  ErrorCode code = 0;
  ProcessFailure kind = ProcessFailure::call_failed;
};

class SandboxSystem {
 public:
  virtual ~SandboxSystem() = default;

  // --- Isolation ---
  // False when the kernel cannot confine a program (Linux: no Landlock); the launcher then
  // refuses to run at all.
  virtual bool isolation_available() = 0;

  // --- Files and paths ---
  // The final path of an existing file or folder, links resolved, in the system's display form.
  virtual std::expected<std::string, ErrorCode> canonical_path(std::string_view path) = 0;
  // Whether the path names a folder (links followed).
  virtual bool is_directory(std::string_view path) = 0;
  // Replaces the file at the path with one holding exactly these bytes, without opening
  // whatever is at the path (a link there is replaced, not followed).
  virtual std::expected<void, ErrorCode> write_file(std::string_view path, std::string_view bytes) = 0;
  // Deletes the file.
  virtual std::expected<void, ErrorCode> delete_file(std::string_view path) = 0;

  // --- AppContainer profile ---
  virtual HResult create_app_container_profile(std::string_view name, std::string_view display_name,
                                               std::string_view description, Sid* sid) = 0;
  virtual HResult derive_app_container_sid_from_app_container_name(std::string_view name, Sid* sid) = 0;
  virtual void free_sid(const Sid& sid) = 0;

  // --- Folder access lists ---
  // Reads the folder's DACL. Returns 0 or the error code.
  virtual ErrorCode get_named_security_info(std::string_view path, SecurityInfo* info) = 0;
  virtual ErrorCode set_entries_in_acl(const ExplicitAccess& entry, const Acl& old_acl, Acl* new_acl) = 0;
  virtual ErrorCode set_named_security_info(std::string_view path, const Acl& dacl) = 0;
  virtual void local_free(Handle descriptor) = 0;

  // --- Drive allocation lock ---
  virtual std::expected<Handle, ErrorCode> create_mutex(std::string_view name) = 0;
  // Waits without a time limit for a mutex (kWaitObject0, kWaitAbandoned) or a process (kWaitObject0).
  // A failed wait is the error code (its result being kWaitFailed).
  virtual std::expected<std::uint32_t, ErrorCode> wait_for_single_object(Handle handle) = 0;
  virtual void release_mutex(Handle mutex) = 0;
  virtual void close_handle(Handle handle) = 0;

  // --- DOS device names ---
  // The current target of a drive name; kErrorFileNotFound when it is not defined.
  virtual std::expected<std::string, ErrorCode> query_dos_device(std::string_view drive_name) = 0;
  virtual std::expected<void, ErrorCode> define_dos_device(std::uint32_t flags, std::string_view drive_name,
                                                           std::string_view target) = 0;

  // --- Environment and console ---
  // The environment block, one "name=value" text per variable, in block order (bytes as stored).
  virtual std::vector<std::string> get_environment_strings() = 0;
  virtual std::optional<std::string> get_environment_variable(std::string_view name) = 0;
  virtual void set_environment_variable(std::string_view name, std::string_view value) = 0;
  virtual void write_standard_error(std::string_view text) = 0;

  // --- Suspended start in the container ---
  // The byte size an attribute list for `count` attributes needs; 0 with an error code on failure.
  virtual std::expected<std::size_t, ErrorCode> size_proc_thread_attribute_list(int count) = 0;
  virtual std::expected<Handle, ErrorCode> initialize_proc_thread_attribute_list(int count, std::size_t size) = 0;
  // Sets PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES: the container SID, no capabilities.
  virtual std::expected<void, ErrorCode> update_proc_thread_attribute_security_capabilities(Handle list,
                                                                                           const Sid& sid) = 0;
  virtual void delete_proc_thread_attribute_list(Handle list) = 0;
  // Starts the program of `command_line` suspended, in `current_directory`, with the
  // attributes of `list`; only the standard handles reach it, the environment is inherited.
  virtual std::expected<ProcessInformation, ProcessError> create_process(std::string_view command_line,
                                                                        std::string_view current_directory,
                                                                        Handle list) = 0;
  virtual std::expected<Handle, ErrorCode> create_job_object() = 0;
  virtual std::expected<void, ErrorCode> set_information_job_object_kill_on_close(Handle job) = 0;
  virtual std::expected<void, ErrorCode> assign_process_to_job_object(Handle job, Handle process) = 0;
  // Returns the previous suspend count.
  virtual std::expected<std::uint32_t, ErrorCode> resume_thread(Handle thread) = 0;
  // Ends the process and waits until it is gone.
  virtual std::expected<void, ErrorCode> terminate_process(Handle process) = 0;
  // The exit code of an ended process: its exit status, or for a process ended by signal s,
  // 256 + s.
  virtual std::expected<std::uint32_t, ProcessError> get_exit_code_process(Handle process) = 0;
};

// "{message} (os error {code})": the system's text for an error code as the launcher prints it.
std::string system_error_text(ErrorCode code);

}  // namespace platform::sandbox
