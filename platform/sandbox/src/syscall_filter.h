// The system-call filter the sandboxed program runs under: kernel surface that no program of
// the run needs and that a confined program could use to reach the host or the kernel (new
// namespaces, keyrings, io_uring, BPF, perf, userfaultfd, ptrace and cross-process memory,
// kexec and modules, the mount family, open_by_handle_at, personality changes, terminal input
// injection) is refused with EPERM, as are system calls of any other architecture.
// Internal to the Linux implementation.
#pragma once

#include <linux/filter.h>

#include <vector>

namespace platform::sandbox::linux_start {

// The filter as a classic BPF program, built by libseccomp in the launcher so that the sandbox
// only has to install it. 0, or an errno.
int build_syscall_filter(std::vector<sock_filter>* program);

}  // namespace platform::sandbox::linux_start
