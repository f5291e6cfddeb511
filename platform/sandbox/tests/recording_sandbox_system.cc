/*
 * Implements the sandbox system's calls in memory for tests. Each call's name goes into `calls`,
 * and a test can make it fail on a chosen occurrence through failures_. Files, ACLs, profiles,
 * drive definitions and the environment sit in plain containers the test seeds and inspects.
 * Handles are numbered by add and tagged with a kind, so open_handles() shows what was never
 * closed. check counts a call without recording it, while record does both. Calls that go only
 * through check, the canonical path and drive queries, never appear in `calls`, yet can still be
 * made to fail.
 */
#include "recording_sandbox_system.h"

#include <cerrno>

namespace platform::sandbox::testing {

std::optional<std::uint32_t> RecordingSandboxSystem::check(const std::string& call) {
  // The count includes this call, so an occurrence of 1 fails the first call. A failure fires on
  // that one occurrence only, and later calls succeed again. Names are matched whole, as in
  // "WaitForSingleObject(mutex)".
  int n = ++seen_[call];
  auto it = failures_.find(call);
  if (it != failures_.end() && it->second.occurrence == n) return it->second.code;
  return std::nullopt;
}

std::optional<std::uint32_t> RecordingSandboxSystem::record(const std::string& call) {
  calls.push_back(call);
  return check(call);
}

Handle RecordingSandboxSystem::add(std::string kind) {
  Handle h{next_handle_++};
  handles_[h.value] = std::move(kind);
  return h;
}

std::string RecordingSandboxSystem::kind_of(Handle handle) const {
  auto it = handles_.find(handle.value);
  // A handle that was never made or is already closed reads as "invalid", and that word shows up
  // in the recorded names of waits and closes.
  return it == handles_.end() ? "invalid" : it->second;
}

std::vector<std::string> RecordingSandboxSystem::open_handles() const {
  std::vector<std::string> out;
  for (const auto& [id, kind] : handles_) out.push_back(kind);
  return out;
}

std::optional<std::string> RecordingSandboxSystem::env(std::string_view name) const {
  for (const auto& [n, v] : environment)
    if (n == name) return v;
  return std::nullopt;
}

std::expected<std::string, ErrorCode> RecordingSandboxSystem::canonical_path(std::string_view path) {
  if (auto e = check("GetFinalPathNameByHandleW(" + std::string(path) + ")")) return std::unexpected(*e);
  auto it = canonical.find(std::string(path));
  // Any path not seeded in `canonical` gives ENOENT.
  if (it == canonical.end()) return std::unexpected(ErrorCode{ENOENT});
  return it->second;
}

std::expected<void, ErrorCode> RecordingSandboxSystem::write_file(std::string_view path, std::string_view bytes) {
  if (auto e = record("WriteFile")) return std::unexpected(*e);
  // `files` keeps only the latest content, while `writes` keeps every write in order.
  files[std::string(path)] = std::string(bytes);
  writes.emplace_back(path, bytes);
  return {};
}

std::expected<void, ErrorCode> RecordingSandboxSystem::delete_file(std::string_view path) {
  if (auto e = record("DeleteFile")) return std::unexpected(*e);
  // The call is recorded even when the file is absent.
  if (files.erase(std::string(path)) == 0) return std::unexpected(ErrorCode{ENOENT});
  return {};
}

HResult RecordingSandboxSystem::create_app_container_profile(std::string_view name, std::string_view,
                                                             std::string_view, Sid* sid) {
  if (auto e = record("CreateAppContainerProfile")) return *e;
  // A second profile with the same name fails without touching `sid`. The SID built from a name
  // matches the one derive gives for it.
  if (profiles.contains(std::string(name))) return kHResultAlreadyExists;
  profiles.insert(std::string(name));
  *sid = Sid{"S-1-15-2-" + std::string(name)};
  return kSOk;
}

HResult RecordingSandboxSystem::derive_app_container_sid_from_app_container_name(std::string_view name, Sid* sid) {
  if (auto e = record("DeriveAppContainerSidFromAppContainerName")) return *e;
  *sid = Sid{"S-1-15-2-" + std::string(name)};
  return kSOk;
}

void RecordingSandboxSystem::free_sid(const Sid&) { record("FreeSid"); }

ErrorCode RecordingSandboxSystem::get_named_security_info(std::string_view path, SecurityInfo* info) {
  if (auto e = record("GetNamedSecurityInfoW")) return *e;
  // An unseen path yields an empty DACL. Each call opens a "descriptor" handle that local_free
  // must close.
  info->dacl = acls[std::string(path)];
  info->descriptor = add("descriptor");
  return 0;
}

ErrorCode RecordingSandboxSystem::set_entries_in_acl(const ExplicitAccess& entry, const Acl& old_acl, Acl* new_acl) {
  if (auto e = record("SetEntriesInAclW")) return *e;
  *new_acl = old_acl;
  // The entry is always appended, never merged, so the same trustee granted twice gives two
  // entries.
  new_acl->entries.push_back({entry.trustee.text, entry.access_permissions, entry.inheritance});
  return 0;
}

ErrorCode RecordingSandboxSystem::set_named_security_info(std::string_view path, const Acl& dacl) {
  if (auto e = record("SetNamedSecurityInfoW")) return *e;
  acls[std::string(path)] = dacl;
  return 0;
}

void RecordingSandboxSystem::local_free(Handle descriptor) {
  record("LocalFree");
  handles_.erase(descriptor.value);
}

std::expected<Handle, ErrorCode> RecordingSandboxSystem::create_mutex(std::string_view) {
  if (auto e = record("CreateMutexW")) return std::unexpected(*e);
  return add("mutex");
}

std::expected<std::uint32_t, ErrorCode> RecordingSandboxSystem::wait_for_single_object(Handle handle) {
  std::string kind = kind_of(handle);
  if (auto e = record("WaitForSingleObject(" + kind + ")")) return std::unexpected(*e);
  // Only waits on a mutex return the scripted mutex_wait_result, and every other kind returns
  // kWaitObject0.
  return kind == "mutex" ? mutex_wait_result : kWaitObject0;
}

void RecordingSandboxSystem::release_mutex(Handle) { record("ReleaseMutex"); }

void RecordingSandboxSystem::close_handle(Handle handle) {
  record("CloseHandle(" + kind_of(handle) + ")");
  handles_.erase(handle.value);
}

std::expected<std::string, ErrorCode> RecordingSandboxSystem::query_dos_device(std::string_view drive_name) {
  if (auto e = check("QueryDosDeviceW(" + std::string(drive_name) + ")")) return std::unexpected(*e);
  auto it = dos_devices.find(std::string(drive_name));
  // An absent drive name fails after counting only, without being recorded.
  if (it == dos_devices.end()) return std::unexpected(ErrorCode{2});
  return it->second;
}

std::expected<void, ErrorCode> RecordingSandboxSystem::define_dos_device(std::uint32_t flags,
                                                                        std::string_view drive_name,
                                                                        std::string_view target) {
  std::string name(drive_name);
  if (flags & kDddRemoveDefinition) {
    if (auto e = record("DefineDosDeviceW(remove " + name + ")")) return std::unexpected(*e);
    auto it = dos_devices.find(name);
    // Removal always requires the exact target, whatever the flags say.
    if (it == dos_devices.end() || it->second != target) return std::unexpected(ErrorCode{ENOENT});
    dos_devices.erase(it);
    return {};
  }
  if (auto e = record("DefineDosDeviceW(" + name + ")")) return std::unexpected(*e);
  // An existing name is refused, and its old target is kept.
  if (!dos_devices.emplace(name, std::string(target)).second) return std::unexpected(ErrorCode{EEXIST});
  return {};
}

std::vector<std::string> RecordingSandboxSystem::get_environment_strings() {
  std::vector<std::string> out;
  // The list follows the environment's order, and this call is neither recorded nor made to fail.
  for (const auto& [n, v] : environment) out.push_back(n + "=" + v);
  return out;
}

void RecordingSandboxSystem::set_environment_variable(std::string_view name, std::string_view value) {
  record("SetEnvironmentVariableW(" + std::string(name) + ")");
  // An existing name is updated in place, so this path never makes a second entry for a name. A
  // scripted failure is recorded but has no effect here.
  for (auto& [n, v] : environment) {
    if (n == name) {
      v = value;
      return;
    }
  }
  environment.emplace_back(name, value);
}

std::expected<std::size_t, ErrorCode> RecordingSandboxSystem::size_proc_thread_attribute_list(int) {
  if (auto e = record("InitializeProcThreadAttributeList(size)")) return std::unexpected(*e);
  return attribute_list_size;
}

std::expected<Handle, ErrorCode> RecordingSandboxSystem::initialize_proc_thread_attribute_list(int, std::size_t) {
  if (auto e = record("InitializeProcThreadAttributeList")) return std::unexpected(*e);
  return add("attribute list");
}

std::expected<void, ErrorCode> RecordingSandboxSystem::update_proc_thread_attribute_security_capabilities(Handle,
                                                                                                         const Sid&) {
  if (auto e = record("UpdateProcThreadAttribute")) return std::unexpected(*e);
  return {};
}

void RecordingSandboxSystem::delete_proc_thread_attribute_list(Handle list) {
  record("DeleteProcThreadAttributeList");
  handles_.erase(list.value);
}

std::expected<ProcessInformation, ProcessError> RecordingSandboxSystem::create_process(
    std::string_view command_line, std::string_view current_directory, Handle) {
  // The failure carries create_failure_kind alongside its code.
  if (auto e = record("CreateProcessW")) return std::unexpected(ProcessError{*e, create_failure_kind});
  started_command_line = command_line;
  started_directory = current_directory;
  Handle process = add("process");
  // Two handles are opened, process and thread, and each must be closed separately.
  return ProcessInformation{process, add("thread")};
}

std::expected<Handle, ErrorCode> RecordingSandboxSystem::create_job_object() {
  if (auto e = record("CreateJobObjectW")) return std::unexpected(*e);
  return add("job");
}

std::expected<void, ErrorCode> RecordingSandboxSystem::set_information_job_object_kill_on_close(Handle) {
  if (auto e = record("SetInformationJobObject")) return std::unexpected(*e);
  return {};
}

std::expected<void, ErrorCode> RecordingSandboxSystem::assign_process_to_job_object(Handle, Handle) {
  if (auto e = record("AssignProcessToJobObject")) return std::unexpected(*e);
  return {};
}

std::expected<std::uint32_t, ErrorCode> RecordingSandboxSystem::resume_thread(Handle) {
  if (auto e = record("ResumeThread")) return std::unexpected(*e);
  // Always reports 1 on success.
  return 1u;
}

std::expected<void, ErrorCode> RecordingSandboxSystem::terminate_process(Handle) {
  if (auto e = record("TerminateProcess")) return std::unexpected(*e);
  return {};
}

std::expected<std::uint32_t, ProcessError> RecordingSandboxSystem::get_exit_code_process(Handle) {
  // The failure carries exit_failure_kind, and a success returns the scripted exit_code.
  if (auto e = record("GetExitCodeProcess")) return std::unexpected(ProcessError{*e, exit_failure_kind});
  return exit_code;
}

}  // namespace platform::sandbox::testing
