/*
 * Serialises the choice of drive letter between launchers with a named mutex. It maps the highest
 * free letter from Z: to D: to the folder's NT path, removes that mapping only while it is
 * unchanged, and writes both mappings into the mount record. Callers acquire the lock before
 * allocate_sandbox_drive and give it back through release_allocation_lock, which both releases and
 * closes the handle.
 */
#include "zavik/sandbox/drive_mount.h"

#include "zavik/sandbox/messages.h"
#include "zavik/sandbox/path_text.h"

namespace zavik::sandbox {

using namespace platform::sandbox;

std::expected<Handle, std::string> acquire_allocation_lock(SandboxSystem& system) {
  auto lock = system.create_mutex(kDriveAllocationLockName);
  if (!lock) return std::unexpected(win32_error("cannot create sandbox allocation lock", lock.error()));
  auto waited = system.wait_for_single_object(*lock);
  // A failed wait call counts as kWaitFailed, so it takes the error path and the handle is closed.
  std::uint32_t result = waited ? *waited : kWaitFailed;
  // An abandoned lock (a holder that died) is held all the same.
  if (result != kWaitObject0 && result != kWaitAbandoned) {
    system.close_handle(*lock);
    // The message carries the wait result number, not a system error text.
    return std::unexpected("cannot acquire sandbox allocation lock: " + std::to_string(result));
  }
  return *lock;
}

void release_allocation_lock(SandboxSystem& system, Handle lock) {
  system.release_mutex(lock);
  system.close_handle(lock);
}

std::expected<SandboxMount, std::string> allocate_sandbox_drive(SandboxSystem& system, std::string_view folder) {
  std::string plain = strip_verbatim_prefix(folder);
  if (!is_local_drive_path(plain, kHostPathStyle)) return std::unexpected(std::string(messages::kNotLocalDrive));
  std::string target = "\\??\\" + plain;
  // A:, B: and C: are never tried; the loop stops once letter drops to 'C'.
  for (char letter = 'Z'; letter >= 'D'; --letter) {
    std::string name = std::string(1, letter) + ":";
    auto current = system.query_dos_device(name);
    // Only "not found" is free; anything else (defined, or unreadable) is taken.
    if (current || current.error() != kErrorFileNotFound) continue;
    // When the define fails, the search moves on to the next letter. The cause is not reported:
    // once D: is passed, only kNoDriveSlot is returned.
    if (system.define_dos_device(kDddRawTargetPath | kDddNoBroadcastSystem, name, target))
      return SandboxMount{name, target};
  }
  return std::unexpected(std::string(messages::kNoDriveSlot));
}

// Exact-match removal deletes only a definition whose target equals mount.target, so a letter that
// has since been redefined elsewhere is left alone.
void release_sandbox_drive(SandboxSystem& system, const SandboxMount& mount) {
  (void)system.define_dos_device(kDddRawTargetPath | kDddRemoveDefinition | kDddExactMatchOnRemove | kDddNoBroadcastSystem,
                                 mount.drive_name, mount.target);
}

std::string mount_record_bytes(const SandboxMount& project, const SandboxMount& scratch) {
  std::string bytes;
  for (const std::string* text : {&project.drive_name, &project.target, &scratch.drive_name, &scratch.target}) {
    bytes += *text;
    bytes.push_back('\0');
  }
  return bytes;
}

std::expected<void, std::string> write_mount_record(SandboxSystem& system, std::string_view path,
                                                    const SandboxMount& project, const SandboxMount& scratch) {
  auto written = system.write_file(path, mount_record_bytes(project, scratch));
  // The failure carries the system's text for the error code rather than the number alone.
  if (!written) return std::unexpected("cannot write sandbox mount record: " + system_error_text(written.error()));
  return {};
}

}  // namespace zavik::sandbox
