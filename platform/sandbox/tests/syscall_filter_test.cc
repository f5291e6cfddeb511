// The program's system-call filter, installed in a child of the test: the masked comparisons
// hold for the values an attacker would pick (junk in the bits the kernel ignores, every
// personality but the query and the plain persona), and what programs need still passes.
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "syscall_filter.h"

namespace platform::sandbox::linux_start {
namespace {

// The errno the call leaves under the filter (0 when it succeeded), run in a child.
int errno_under_filter(const std::function<long()>& call) {
  std::vector<sock_filter> program;
  EXPECT_EQ(build_syscall_filter(&program), 0);
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
      _exit(100);
    errno = 0;
    int code = call() < 0 ? errno : 0;
    ssize_t ignored = write(pipe_fds[1], &code, sizeof code);
    (void)ignored;
    _exit(0);
  }
  close(pipe_fds[1]);
  int code = -1;
  EXPECT_EQ(read(pipe_fds[0], &code, sizeof code), static_cast<ssize_t>(sizeof code));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return code;
}

long raw_personality(unsigned long value) { return syscall(SYS_personality, value); }

TEST(SyscallFilter, PersonalityPassesOnlyTheQueryAndThePlainPersona) {
  struct Case {
    unsigned long value;
    int expected;
  };
  const Case cases[] = {
      {0xffffffffUL, 0},                     // the query
      {0, 0},                                // PER_LINUX, what every program has
      {0xffffffff00000000UL, 0},             // the kernel reads 0: unchanged
      {0x1ffffffffUL, 0},                    // reads as the query
      {READ_IMPLIES_EXEC, EPERM},            //
      {ADDR_NO_RANDOMIZE, EPERM},            //
      {PER_LINUX32, EPERM},                  //
      {0x10000000UL | READ_IMPLIES_EXEC, EPERM},  // top bits set, not the query
      {0xfffffffeUL, EPERM},                 // one bit short of the query
      {0x7fffffffUL, EPERM},                 //
      {0x80000000UL, EPERM},                 //
      {1, EPERM},                            //
      {(1UL << 32) | READ_IMPLIES_EXEC, EPERM},  // junk above the 32 bits the kernel reads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value));
    EXPECT_EQ(errno_under_filter([&] { return raw_personality(c.value); }), c.expected);
  }
}

TEST(SyscallFilter, NamespacesAndTerminalInputAreRefusedOrdinaryCallsPass) {
  char c = 'x';
  struct Case {
    const char* name;
    std::function<long()> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"unshare(0)", [] { return unshare(0); }, EPERM},
      {"clone NEWPID", [] { return syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr); }, EPERM},
      {"clone NEWCGROUP", [] { return syscall(SYS_clone, CLONE_NEWCGROUP | SIGCHLD, nullptr, nullptr, nullptr, nullptr); }, EPERM},
      {"clone3", [] {
         clone_args args{};
         args.exit_signal = SIGCHLD;
         return syscall(SYS_clone3, &args, sizeof args);
       }, ENOSYS},
      {"TIOCSTI", [&] { return static_cast<long>(ioctl(0, TIOCSTI, &c)); }, EPERM},
      {"TIOCSTI, upper bits", [&] { return static_cast<long>(ioctl(0, (7UL << 32) | TIOCSTI, &c)); }, EPERM},
      {"TIOCLINUX", [&] { return static_cast<long>(ioctl(0, 0x541C, &c)); }, EPERM},
      {"keyctl", [] { return syscall(SYS_keyctl, 0, 0, 0, 0, 0); }, EPERM},
      {"mount", [] { return syscall(SYS_mount, "none", "/", "tmpfs", 0, nullptr); }, EPERM},
      // What programs do all day.
      {"fork", [] {
         pid_t pid = fork();
         if (pid == 0) _exit(0);
         return static_cast<long>(waitpid(pid, nullptr, 0));
       }, 0},
      {"getpid", [] { return static_cast<long>(getpid()); }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(errno_under_filter(k.call), k.expected);
  }
}

}  // namespace
}  // namespace platform::sandbox::linux_start
