// The sandbox's init process: what the launcher prepares before the clone (the layout of the
// new root and the Landlock ruleset) and what the init does with it inside the new namespaces.
// Internal to the Linux implementation.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sandbox::linux_start {

enum class MountKind { read_only, device, read_write };

struct BindMount {
  std::string source;  // host path
  std::string target;  // path inside the sandbox
  MountKind kind;
};

struct SymlinkEntry {
  std::string target;  // path inside the sandbox
  std::string text;    // the link's text, as on the host
};

// What the program's root holds besides /proc and a private /tmp.
struct Layout {
  std::vector<SymlinkEntry> links;
  std::vector<BindMount> binds;
};

inline constexpr const char* kDeviceNames[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

// Builds the layout: the system roots and /etc read-only, the devices, each drive read-write
// at /<letter>. `drives` pairs a drive name ("Z:") with its host folder.
int build_layout(const std::vector<std::pair<std::string, std::string>>& drives, Layout* layout);  // 0 or errno

// Landlock rights for a bind of that kind under the running ABI.
std::uint64_t rights_for(MountKind kind, int abi);

// Reports from the init to the launcher over the status channel (a seqpacket socket).
enum class ReportKind : std::uint32_t { ready = 1, namespaces_refused = 2, setup_failed = 3, start_failed = 4, exited = 5 };
struct Report {
  ReportKind kind;
  std::uint32_t value;  // errno, or the program's wait status for `exited`
};

struct InitPlan {
  uid_t uid;
  gid_t gid;
  const Layout* layout;
  std::string command_line;
  std::string current_directory;
  int ruleset_fd;
  int abi;
  int channel;  // the init's end of the status channel, which is also the gate
  const std::vector<sock_filter>* filter;  // the program's system-call filter
};

// Runs as the sandbox's init; never returns.
[[noreturn]] void run_init(const InitPlan& plan);

}  // namespace platform::sandbox::linux_start
