// A sandbox system for tests: an in-memory world (paths, folders, files, drive table,
// environment, access lists) that logs every call that changes or releases something, by its
// Windows name ("CreateMutexW", "CloseHandle(job)", "DefineDosDeviceW(remove Y:)"), and fails
// any call on demand. Reads (paths, drive queries, environment lookups) are not logged but can
// be failed the same way. One thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/sandbox/sandbox_system.h"

namespace platform::sandbox::testing {

class RecordingSandboxSystem final : public SandboxSystem {
 public:
  // The `occurrence`-th call named `call` fails with `code` (an HRESULT for the profile calls).
  void fail(std::string call, std::uint32_t code, int occurrence = 1) {
    failures_[std::move(call)] = {occurrence, code};
  }

  std::vector<std::string> calls;
  std::string standard_error;

  // The world.
  bool isolation = true;
  std::map<std::string, std::string> canonical;  // path as given -> canonical path
  std::set<std::string> directories;             // canonical paths of folders
  std::map<std::string, std::string> files;      // files that exist
  std::vector<std::pair<std::string, std::string>> writes;  // every write, in order
  std::map<std::string, std::string> dos_devices;
  std::vector<std::pair<std::string, std::string>> environment;
  std::set<std::string> profiles;
  std::map<std::string, Acl> acls;
  std::uint32_t mutex_wait_result = kWaitObject0;
  std::size_t attribute_list_size = 48;
  std::uint32_t exit_code = 0;
  ProcessFailure create_failure_kind = ProcessFailure::call_failed;  // when CreateProcessW is failed
  ProcessFailure exit_failure_kind = ProcessFailure::call_failed;    // when GetExitCodeProcess is failed
  std::string started_command_line;
  std::string started_directory;

  std::optional<std::string> env(std::string_view name) const;

  bool isolation_available() override { return isolation; }
  std::expected<std::string, ErrorCode> canonical_path(std::string_view path) override;
  bool is_directory(std::string_view path) override { return directories.contains(std::string(path)); }
  std::expected<void, ErrorCode> write_file(std::string_view path, std::string_view bytes) override;
  std::expected<void, ErrorCode> delete_file(std::string_view path) override;
  HResult create_app_container_profile(std::string_view name, std::string_view display_name,
                                       std::string_view description, Sid* sid) override;
  HResult derive_app_container_sid_from_app_container_name(std::string_view name, Sid* sid) override;
  void free_sid(const Sid& sid) override;
  ErrorCode get_named_security_info(std::string_view path, SecurityInfo* info) override;
  ErrorCode set_entries_in_acl(const ExplicitAccess& entry, const Acl& old_acl, Acl* new_acl) override;
  ErrorCode set_named_security_info(std::string_view path, const Acl& dacl) override;
  void local_free(Handle descriptor) override;
  std::expected<Handle, ErrorCode> create_mutex(std::string_view name) override;
  std::expected<std::uint32_t, ErrorCode> wait_for_single_object(Handle handle) override;
  void release_mutex(Handle mutex) override;
  void close_handle(Handle handle) override;
  std::expected<std::string, ErrorCode> query_dos_device(std::string_view drive_name) override;
  std::expected<void, ErrorCode> define_dos_device(std::uint32_t flags, std::string_view drive_name,
                                                   std::string_view target) override;
  std::vector<std::string> get_environment_strings() override;
  std::optional<std::string> get_environment_variable(std::string_view name) override { return env(name); }
  void set_environment_variable(std::string_view name, std::string_view value) override;
  void write_standard_error(std::string_view text) override { standard_error += text; }
  std::expected<std::size_t, ErrorCode> size_proc_thread_attribute_list(int count) override;
  std::expected<Handle, ErrorCode> initialize_proc_thread_attribute_list(int count, std::size_t size) override;
  std::expected<void, ErrorCode> update_proc_thread_attribute_security_capabilities(Handle list,
                                                                                   const Sid& sid) override;
  void delete_proc_thread_attribute_list(Handle list) override;
  std::expected<ProcessInformation, ProcessError> create_process(std::string_view command_line,
                                                                std::string_view current_directory,
                                                                Handle list) override;
  std::expected<Handle, ErrorCode> create_job_object() override;
  std::expected<void, ErrorCode> set_information_job_object_kill_on_close(Handle job) override;
  std::expected<void, ErrorCode> assign_process_to_job_object(Handle job, Handle process) override;
  std::expected<std::uint32_t, ErrorCode> resume_thread(Handle thread) override;
  std::expected<void, ErrorCode> terminate_process(Handle process) override;
  std::expected<std::uint32_t, ProcessError> get_exit_code_process(Handle process) override;

  // Handles not closed yet, by kind ("mutex", "process", ...).
  std::vector<std::string> open_handles() const;

 private:
  // Logs the call; the injected error when this occurrence is to fail.
  std::optional<std::uint32_t> record(const std::string& call);
  // The injected error for a call that is not logged.
  std::optional<std::uint32_t> check(const std::string& call);
  Handle add(std::string kind);
  std::string kind_of(Handle handle) const;

  struct Failure {
    int occurrence;
    std::uint32_t code;
  };
  std::map<std::string, Failure> failures_;
  std::map<std::string, int> seen_;
  std::map<std::uint64_t, std::string> handles_;
  std::uint64_t next_handle_ = 1;
};

}  // namespace platform::sandbox::testing
