/*
 * Puts sandboxed processes under a per-launcher pids cgroup that caps how many processes they can
 * create. create_run_cgroup finds the launcher's own pids cgroup from /proc/self/cgroup and
 * /proc/self/mountinfo. It makes a shared group beneath it, clears run-<pid> groups whose launcher
 * no longer exists, and makes run-<own pid> with pids.max set to kRunProcessLimit. Callers then
 * move children in with join_run_cgroup and delete the group with remove_run_cgroup. An empty
 * string from create_run_cgroup means failure, and remove_run_cgroup ignores it.
 */
#include "process_bound.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::sandbox::linux_start {
namespace {

constexpr const char* kGroupName = "zavik-native-sandbox";
constexpr std::string_view kRunPrefix = "run-";

std::string read_small(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  // Retries an interrupted read and stops at end of file or at any other error.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

int write_text(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n;
  while ((n = write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  // Gives 0 on a full write, errno on failure and EIO on a short write.
  int code = n == static_cast<ssize_t>(text.size()) ? 0 : n < 0 ? errno : EIO;
  close(fd);
  return code;
}

// Always yields at least one piece and keeps empty ones, so "a:b:" split on ':' gives "a", "b" and
// "".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool has_word(std::string_view list, std::string_view word, char separator) {
  for (std::string_view w : split(list, separator))
    if (w == word) return true;
  return false;
}

// The folder of `path` (a cgroup path) under a mount of the hierarchy whose root is `root`.
std::optional<std::string> under_mount(std::string_view mount_point, std::string_view root, std::string_view path) {
  if (root != "/") {
    // root must be a whole-component prefix of path: root "/a" accepts "/a/b", giving the mount
    // point plus "/b", but rejects "/ab".
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return std::nullopt;
    path.remove_prefix(root.size());
  }
  std::string dir(mount_point);
  // A path equal to the root, or "/", maps to the mount point itself.
  if (!path.empty() && path != "/") dir += path;
  return dir;
}

struct Hierarchy {
  std::string dir;  // the launcher's own cgroup
  bool v2 = false;
};

std::optional<Hierarchy> own_pids_cgroup() {
  std::optional<std::string> v1_path, v2_path;
  const std::string cgroups = read_small("/proc/self/cgroup");
  for (std::string_view line : split(cgroups, '\n')) {
    std::vector<std::string_view> f = split(line, ':');
    if (f.size() < 3) continue;
    // The path is cut from the raw line so any colons in it survive; for "4:pids:/x" it starts at
    // offset 1+4+2=7.
    std::string_view path = line.substr(f[0].size() + f[1].size() + 2);
    if (has_word(f[1], "pids", ',')) v1_path = std::string(path);
    // The v2 entry has hierarchy 0 and an empty controller list, as in "0::/path".
    if (f[0] == "0" && f[1].empty()) v2_path = std::string(path);
  }
  std::optional<Hierarchy> v2;
  const std::string mounts = read_small("/proc/self/mountinfo");
  for (std::string_view line : split(mounts, '\n')) {
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> before = split(line.substr(0, dash), ' ');
    std::vector<std::string_view> after = split(line.substr(dash + 3), ' ');
    // before[3] is the mount's root within the hierarchy and before[4] its mount point; after[0]
    // is the filesystem type and after[2] the super options.
    if (before.size() < 5 || after.size() < 3) continue;
    if (v1_path && after[0] == "cgroup" && has_word(after[2], "pids", ',')) {
      // A matching v1 pids mount returns at once, so it wins over any v2 match.
      if (auto dir = under_mount(before[4], before[3], *v1_path)) return Hierarchy{*dir, false};
    }
    if (v2_path && !v2 && after[0] == "cgroup2") {
      if (auto dir = under_mount(before[4], before[3], *v2_path)) v2 = Hierarchy{*dir, true};
    }
  }
  // On v2 the controller must be handed down from the launcher's own cgroup.
  if (v2) {
    std::string controls = read_small(v2->dir + "/cgroup.subtree_control");
    if (!controls.empty() && controls.back() == '\n') controls.pop_back();
    if (has_word(controls, "pids", ' ')) return v2;
  }
  return std::nullopt;
}

// Runs of launchers that are gone (killed before they could remove their cgroup).
void remove_leftovers(const std::string& parent) {
  DIR* dir = opendir(parent.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kRunPrefix)) continue;
    char* end = nullptr;
    long pid = std::strtol(entry->d_name + kRunPrefix.size(), &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    // Our own pid's group is removed as well, because the mkdir below fails if it already exists;
    // EPERM from kill means the process exists, so its group stays.
    if (pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
      rmdir((parent + "/" + std::string(name)).c_str());
  }
  closedir(dir);
}

}  // namespace

std::string create_run_cgroup() {
  auto own = own_pids_cgroup();
  if (!own) return "";
  std::string parent = own->dir + "/" + kGroupName;
  if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return "";
  // The result is unchecked, but a failure shows up when pids.max is written below.
  if (own->v2) write_text(parent + "/cgroup.subtree_control", "+pids");
  remove_leftovers(parent);
  std::string dir = parent + "/" + std::string(kRunPrefix) + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0755) != 0) return "";
  // If the limit cannot be written, the new group is removed so that no group without the limit is
  // left.
  if (write_text(dir + "/pids.max", std::to_string(kRunProcessLimit)) != 0) {
    rmdir(dir.c_str());
    return "";
  }
  return dir;
}

// Returns 0 or an errno value from write_text.
int join_run_cgroup(const std::string& dir, pid_t pid) { return write_text(dir + "/cgroup.procs", std::to_string(pid)); }

void remove_run_cgroup(const std::string& dir) {
  if (!dir.empty()) rmdir(dir.c_str());
}

}  // namespace platform::sandbox::linux_start
