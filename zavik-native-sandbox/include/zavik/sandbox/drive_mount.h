// Drive letters for the run's folders: the allocation lock that serialises the choice between
// launchers, the search from Z: down to D:, the exact-match removal and the mount record that
// lists both definitions while they exist. One thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/sandbox/sandbox_system.h"

namespace zavik::sandbox {

inline constexpr std::string_view kDriveAllocationLockName = "Local\\Zavik.NativeSandbox.DriveAllocation";

// One drive-letter definition of this run.
struct SandboxMount {
  std::string drive_name;  // "Z:"
  std::string target;      // "\??\" + the folder's plain path text
};

// Creates and acquires the allocation lock; the held handle, or a failure message.
std::expected<platform::sandbox::Handle, std::string> acquire_allocation_lock(platform::sandbox::SandboxSystem& system);
void release_allocation_lock(platform::sandbox::SandboxSystem& system, platform::sandbox::Handle lock);

// Defines the first free letter from Z: down to D: for the folder (canonical path). Call with
// the lock held.
std::expected<SandboxMount, std::string> allocate_sandbox_drive(platform::sandbox::SandboxSystem& system,
                                                                std::string_view folder);
// Removes the definition if it is still exactly this one; errors are ignored.
void release_sandbox_drive(platform::sandbox::SandboxSystem& system, const SandboxMount& mount);

// Drive name and target of each mount, each followed by one zero byte.
std::string mount_record_bytes(const SandboxMount& project, const SandboxMount& scratch);
std::expected<void, std::string> write_mount_record(platform::sandbox::SandboxSystem& system, std::string_view path,
                                                    const SandboxMount& project, const SandboxMount& scratch);

}  // namespace zavik::sandbox
