/*
 * Produces the list of folders to bind and links to recreate that the sandbox's new root is built
 * from: the host's system roots, /etc, a fixed set of device files and each drive. It also gives
 * the Landlock rights that match each kind of bind. Any failure returns its errno.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "landlock.h"
#include "platform/sandbox/linux_sandbox_system.h"
#include "sandbox_start.h"

namespace platform::sandbox::linux_start {

int build_layout(const std::vector<std::pair<std::string, std::string>>& drives, Layout* layout) {
  // System roots appear as on the host: a folder is bound, a link (as /bin -> usr/bin on a
  // merged /usr) is recreated with its text.
  for (const char* name : kSystemRuntimeRootNames) {
    struct stat st;
    if (lstat(name, &st) != 0) {
      // A system root this host lacks is skipped. Any other lstat failure aborts the whole layout.
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISLNK(st.st_mode)) {
      // readlink does not terminate its text, so the buffer is trimmed to the length it returns.
      std::string text(PATH_MAX, '\0');
      ssize_t n = readlink(name, text.data(), text.size());
      if (n < 0) return errno;
      text.resize(static_cast<std::size_t>(n));
      layout->links.push_back({name, text});
    } else if (S_ISDIR(st.st_mode)) {
      layout->binds.push_back({name, name, MountKind::read_only});
    }
  }
  layout->binds.push_back({"/etc", "/etc", MountKind::read_only});
  for (const char* name : kDeviceNames) layout->binds.push_back({name, name, MountKind::device});
  for (const auto& [drive, folder] : drives)
    layout->binds.push_back({folder, "/" + drive.substr(0, 1), MountKind::read_write});
  return 0;
}

std::uint64_t rights_for(MountKind kind, int abi) {
  switch (kind) {
    case MountKind::read_only:
      return landlock::kExecute | landlock::kReadFile | landlock::kReadDir;
    case MountKind::device:
      // Masking by the ABI's rights drops any of these the running kernel does not know.
      return (landlock::kReadFile | landlock::kWriteFile | landlock::kTruncate) & landlock::fs_rights(abi);
    case MountKind::read_write:
      return landlock::writable_folder_rights(abi);
  }
  return 0;
}

}  // namespace platform::sandbox::linux_start
