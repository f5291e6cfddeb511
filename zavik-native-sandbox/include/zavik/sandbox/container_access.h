// The AppContainer profile (created, or reused when it already exists, by name) and the
// lasting grant of the container to a folder: one inheritable access entry merged into the
// folder's access list. Neither is ever undone. One thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/sandbox/sandbox_system.h"

namespace zavik::sandbox {

inline constexpr std::string_view kProfileDescription = "Zavik isolated Agent process";
// Read, write, append, extended attributes, execute, attributes, delete, read permissions,
// synchronize; not delete-child, change permissions or take ownership.
inline constexpr std::uint32_t kContainerFolderAccess = 0x001301BF;

// The container SID of the named profile, or "cannot create AppContainer profile: HRESULT {}"
// / "cannot derive AppContainer SID: HRESULT {}".
std::expected<platform::sandbox::Sid, std::string> create_container_profile(platform::sandbox::SandboxSystem& system,
                                                                            std::string_view profile_name);

// Grants the container access to the folder (canonical path), printing the stages
// grant-mount, acl-read, acl-merge, acl-set, acl-done.
std::expected<void, std::string> grant_container_access(platform::sandbox::SandboxSystem& system,
                                                        std::string_view folder, const platform::sandbox::Sid& sid);

}  // namespace zavik::sandbox
