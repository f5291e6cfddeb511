/*
 * Gets the SID of the named AppContainer profile, creating the profile or reusing an existing one.
 * It then grants that SID access to a folder by reading the folder's DACL, merging one inheritable
 * allow entry into it and writing the result back.
 */
#include "zavik/sandbox/container_access.h"

#include "zavik/sandbox/messages.h"
#include "zavik/sandbox/path_text.h"

namespace zavik::sandbox {

using namespace platform::sandbox;

std::expected<Sid, std::string> create_container_profile(SandboxSystem& system, std::string_view profile_name) {
  Sid sid;
  HResult hr = system.create_app_container_profile(profile_name, profile_name, kProfileDescription, &sid);
  // An existing profile is no error. The SID is derived from the name instead, so later runs with
  // the same name reuse the same container.
  if (hr == kHResultAlreadyExists) {
    HResult derived = system.derive_app_container_sid_from_app_container_name(profile_name, &sid);
    if (hresult_failed(derived)) return std::unexpected(hresult_error("cannot derive AppContainer SID", derived));
    return sid;
  }
  if (hresult_failed(hr)) return std::unexpected(hresult_error("cannot create AppContainer profile", hr));
  return sid;
}

std::expected<void, std::string> grant_container_access(SandboxSystem& system, std::string_view folder,
                                                        const Sid& sid) {
  trace_stage(system, "grant-mount", folder);
  // The security calls take the plain path (\\?\C:\x becomes C:\x), while the messages keep the
  // canonical text.
  std::string plain = strip_verbatim_prefix(folder);
  // This builds a message such as "cannot read ACL for C:\x: Win32 5".
  auto failure = [&](std::string_view what, ErrorCode code) {
    return std::unexpected(win32_error("cannot " + std::string(what) + " ACL for " + std::string(folder), code));
  };

  trace_stage(system, "acl-read");
  SecurityInfo info;
  if (ErrorCode code = system.get_named_security_info(plain, &info); code != 0) return failure("read", code);

  trace_stage(system, "acl-merge");
  ExplicitAccess entry{kContainerFolderAccess, kGrantAccess, kObjectAndContainerInherit, sid};
  Acl merged;
  // The merge starts from info.dacl, which lives inside info.descriptor. The descriptor is
  // therefore freed on this failure path and after the set, not earlier.
  if (ErrorCode code = system.set_entries_in_acl(entry, info.dacl, &merged); code != 0) {
    system.local_free(info.descriptor);
    return failure("merge", code);
  }

  trace_stage(system, "acl-set");
  ErrorCode set = system.set_named_security_info(plain, merged);
  // The descriptor is freed before the result of the set is checked, so both outcomes release it.
  // acl-done is traced even when the set failed.
  system.local_free(info.descriptor);
  trace_stage(system, "acl-done");
  if (set != 0) return failure("set", set);
  return {};
}

}  // namespace zavik::sandbox
