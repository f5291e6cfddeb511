// The Linux form of the sandbox services.
//
// State of the logon session lives in a per-user folder: $ZAVIK_SANDBOX_STATE_DIR, else
// /tmp/zavik-native-sandbox-<uid>; it is made 0700 and refused unless it is a real folder of
// the user that nobody else may write. There:
//   profiles/<hex of name>      one file per AppContainer profile, created exclusively
//   grants/<key>                one record per folder, one entry per SID (bookkeeping only:
//                               what a program may touch is decided by the mounts below)
//   drive-allocation.lock       the allocation mutex (flock; freed when a holder dies)
//   dos-devices/<letter>:       one symlink per defined drive, its text the target
//   drive-locks/<letter>:       locked (flock) by the launcher that holds the letter; a letter
//                               whose lock is free belongs to a launcher that is gone and is
//                               taken back by the next allocation
//
// A started program runs as the init's child in new user, mount, pid, net, IPC and UTS
// namespaces, with a session keyring of its own, on a root holding the system folders and
// /etc read-only, a few devices, a new /proc, a private /tmp, and each drive this process
// defined at /<letter>; Landlock confines
// it to those (where it may not make links, FIFOs or device nodes), denies TCP and scopes
// signals and abstract sockets; a system-call filter installed last keeps it from the kernel
// interfaces it has no use for, and the run's processes are bounded (a pids cgroup where the
// launcher may create one, RLIMIT_NPROC in any case). The job is the pid namespace: closing
// it kills the init and with it every process of the run, and reaps the init.
//
// One thread; one instance per process.
#pragma once

#include <memory>

#include "platform/sandbox/sandbox_system.h"

namespace platform::sandbox {

// The system folders programs run from: whichever of these exist, canonicalised. They are
// bound read-only into every sandbox.
inline constexpr const char* kSystemRuntimeRootNames[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

std::unique_ptr<SandboxSystem> make_linux_sandbox_system();

// Makes SIGTERM, SIGHUP and SIGINT end the run as the program's own end would (the program is
// killed, or never let go, and the launcher's clean-up runs); `termination_signal` then names
// the signal caught (0 for none), with which the launcher ends once it has cleaned up.
void catch_termination_signals();
int termination_signal();

// The per-user state folder, created when missing; errno when it cannot be used.
std::expected<std::string, ErrorCode> sandbox_state_directory();

}  // namespace platform::sandbox
