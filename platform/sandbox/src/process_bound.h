// The bound on the number of processes (threads included) of one run: a pids cgroup of its
// own where the launcher may create one (cgroup v1's pids hierarchy, or v2 where the launcher's
// cgroup hands the pids controller down), and RLIMIT_NPROC inside the run's user namespace in
// every case (the kernel exempts host uid 0 from that limit, which the cgroup then covers).
// Internal to the Linux implementation.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::sandbox::linux_start {

// Processes and threads one run may hold at once, its init included.
inline constexpr int kRunProcessLimit = 1024;

// Creates the run's cgroup with pids.max set and returns its folder, or "" when this launcher
// cannot create one (no pids controller, or not permitted). Leftovers of launchers that have
// died are removed on the way.
std::string create_run_cgroup();

// Moves the process into the cgroup; 0 or errno.
int join_run_cgroup(const std::string& dir, pid_t pid);

// Removes the cgroup once nothing is left in it; errors are ignored.
void remove_run_cgroup(const std::string& dir);

}  // namespace platform::sandbox::linux_start
