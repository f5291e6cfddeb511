#include "syscall_filter.h"

#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace platform::sandbox::linux_start {
namespace {

struct ContextDeleter {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextDeleter>;

constexpr const char* kRefused[] = {
    // New namespaces: a nested user namespace hands back a full capability set.
    "unshare", "setns",
    // Keyrings.
    "keyctl", "add_key", "request_key",
    // Kernel interfaces with a long record of exploitable bugs.
    "io_uring_setup", "io_uring_enter", "io_uring_register", "bpf", "perf_event_open", "userfaultfd",
    // Other processes' memory.
    "ptrace", "process_vm_readv", "process_vm_writev",
    // The kernel itself.
    "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module",
    // The mount family.
    "mount", "umount2", "pivot_root", "move_mount", "open_tree", "fsopen", "fsconfig", "fsmount", "fspick",
    "mount_setattr",
    // Files by handle, past every path check.
    "open_by_handle_at"};

constexpr std::uint64_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                             CLONE_NEWUSER, CLONE_NEWPID,   CLONE_NEWNET};

// TIOCLINUX, spelt out: not every libc exports it.
constexpr std::uint64_t kTiocLinux = 0x541C;

int rule(scmp_filter_ctx ctx, std::uint32_t action, int nr, unsigned count, const scmp_arg_cmp* args) {
  return seccomp_rule_add_array(ctx, action, nr, count, args);
}

}  // namespace

int build_syscall_filter(std::vector<sock_filter>* program) {
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return ENOMEM;
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  // Another architecture's calls (i386 through int 0x80, x32) would pass rules written for
  // the native numbers.
  if (int r = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, refuse); r != 0) return -r;
  // A tree of system-call numbers rather than a list: every call of the program passes it.
  seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (const char* name : kRefused) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // not on this architecture
    if (int r = rule(ctx.get(), refuse, nr, 0, nullptr); r != 0) return -r;
  }
  // clone3 passes its flags in memory, out of the filter's sight: it answers "not
  // implemented", on which C libraries fall back to clone, whose flags are checked.
  if (int nr = seccomp_syscall_resolve_name("clone3"); nr != __NR_SCMP_ERROR)
    if (int r = rule(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), nr, 0, nullptr); r != 0) return -r;
  for (std::uint64_t flag : kNamespaceFlags) {
    scmp_arg_cmp cmp = SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag);
    if (int r = rule(ctx.get(), refuse, SCMP_SYS(clone), 1, &cmp); r != 0) return -r;
  }
  // Pushing input into a terminal, and the console's own commands. The kernel reads the
  // request as 32 bits, so only those are compared.
  for (std::uint64_t request : {std::uint64_t{TIOCSTI}, kTiocLinux}) {
    scmp_arg_cmp cmp = SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request);
    if (int r = rule(ctx.get(), refuse, SCMP_SYS(ioctl), 1, &cmp); r != 0) return -r;
  }
  // personality: only the query (0xffffffff) and the plain Linux persona (0) pass. The kernel
  // reads 32 bits; every other 32-bit value has a highest bit k below which the bits differ
  // from bit 31 at some place, so one masked comparison per (leading bits, bit k) covers them.
  for (int k = 0; k < 31; ++k) {
    std::uint64_t mask = 0xFFFFFFFFu & ~((std::uint64_t{1} << k) - 1);  // bits 31..k
    std::uint64_t low_one = std::uint64_t{1} << k;                      // 0...01 at k
    std::uint64_t high_zero = mask & ~low_one;                          // 1...10 at k
    scmp_arg_cmp set = SCMP_A0(SCMP_CMP_MASKED_EQ, mask, low_one);
    scmp_arg_cmp clear = SCMP_A0(SCMP_CMP_MASKED_EQ, mask, high_zero);
    if (int r = rule(ctx.get(), refuse, SCMP_SYS(personality), 1, &set); r != 0) return -r;
    if (int r = rule(ctx.get(), refuse, SCMP_SYS(personality), 1, &clear); r != 0) return -r;
  }

  int fd = memfd_create("zavik-syscall-filter", MFD_CLOEXEC);
  if (fd < 0) return errno;
  int result = -seccomp_export_bpf(ctx.get(), fd);
  struct stat st{};
  if (result == 0 && fstat(fd, &st) != 0) result = errno;
  if (result == 0 && (st.st_size <= 0 || st.st_size % static_cast<off_t>(sizeof(sock_filter)) != 0)) result = EINVAL;
  if (result == 0) {
    program->assign(static_cast<std::size_t>(st.st_size) / sizeof(sock_filter), sock_filter{});
    ssize_t n = pread(fd, program->data(), static_cast<std::size_t>(st.st_size), 0);
    if (n != st.st_size) result = n < 0 ? errno : EIO;
  }
  close(fd);
  return result;
}

}  // namespace platform::sandbox::linux_start
