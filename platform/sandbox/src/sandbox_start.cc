#include "sandbox_start.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "landlock.h"
#include "platform/sandbox/command_line_split.h"
#include "process_bound.h"

extern char** environ;

namespace platform::sandbox::linux_start {
namespace {

// The new root is assembled on a tmpfs mounted here, inside the init's own mount namespace,
// after every bind source has been captured (so nothing the tmpfs hides is lost).
constexpr const char* kStage = "/tmp";

void send_report(int channel, ReportKind kind, std::uint32_t value) {
  Report r{kind, value};
  while (send(channel, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void fail(const InitPlan& plan, ReportKind kind, int code) {
  send_report(plan.channel, kind, static_cast<std::uint32_t>(code));
  _exit(1);
}

bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

std::string staged(const std::string& inside) { return std::string(kStage) + inside; }

// The argument vector's program, found as the shell would: a name with a slash as it is, a
// bare name along PATH. 0, or the errno that starting it would fail with.
int resolve_program(const std::string& name, std::string* path) {
  auto runnable = [](const std::string& p) -> int {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    if (faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) != 0) return errno;
    return 0;
  };
  if (name.empty()) return ENOENT;
  if (name.find('/') != std::string::npos) {
    *path = name;
    return runnable(name);
  }
  const char* env_path = getenv("PATH");
  std::string search = env_path ? env_path : "/bin:/usr/bin";
  int result = ENOENT;
  std::size_t start = 0;
  while (true) {
    std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    int r = runnable(candidate);
    if (r == 0) {
      *path = candidate;
      return 0;
    }
    if (r == EACCES) result = EACCES;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

void drop_capabilities() {
  // Locked securebits keep uid 0 from regaining capabilities at exec.
  prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                               SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                               SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED);
  for (int cap = 0; cap <= 63; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  syscall(SYS_capset, &header, data);
}

}  // namespace

[[noreturn]] void run_init(const InitPlan& plan) {
  // The launcher's death (SIGKILL included) ends the sandbox. Should it have died before this
  // line, the gate read below sees end of file instead.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The launcher's own handlers are not the init's: as the namespace's init it ignores what
  // it has no handler for.
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) signal(sig, SIG_DFL);

  // Own uid and gid, mapped to themselves.
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(plan.uid) + " " + std::to_string(plan.uid) + " 1") ||
      !write_text("/proc/self/gid_map", std::to_string(plan.gid) + " " + std::to_string(plan.gid) + " 1"))
    fail(plan, ReportKind::namespaces_refused, errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail(plan, ReportKind::namespaces_refused, errno);
  // A new user namespace keeps the caller's session keyring, and with it every key the
  // launcher's session holds; the run gets an empty one of its own.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
    fail(plan, ReportKind::setup_failed, errno);
  // The count is kept per user namespace, so this bounds this run alone.
  rlimit processes{kRunProcessLimit, kRunProcessLimit};
  if (setrlimit(RLIMIT_NPROC, &processes) != 0) fail(plan, ReportKind::setup_failed, errno);

  // Capture every bind source as a detached tree first.
  const Layout& layout = *plan.layout;
  std::vector<int> trees;
  for (const BindMount& b : layout.binds) {
    int tree = static_cast<int>(
        open_tree(AT_FDCWD, b.source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (tree < 0) fail(plan, ReportKind::setup_failed, errno);
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_NOSUID;
    if (b.kind == MountKind::read_only) attr.attr_set |= MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV;
    if (b.kind == MountKind::read_write) attr.attr_set |= MOUNT_ATTR_NODEV;
    if (b.kind == MountKind::device) attr.attr_set |= MOUNT_ATTR_NOEXEC;
    if (mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
      fail(plan, ReportKind::setup_failed, errno);
    trees.push_back(tree);
  }

  // The new root: a tmpfs with only what the layout names.
  if (mount("tmpfs", kStage, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    fail(plan, ReportKind::setup_failed, errno);
  for (const SymlinkEntry& l : layout.links)
    if (symlink(l.text.c_str(), staged(l.target).c_str()) != 0) fail(plan, ReportKind::setup_failed, errno);
  for (const char* dir : {"/dev", "/proc", "/tmp"})
    if (mkdir(staged(dir).c_str(), 0755) != 0) fail(plan, ReportKind::setup_failed, errno);
  for (std::size_t i = 0; i < layout.binds.size(); ++i) {
    const BindMount& b = layout.binds[i];
    std::string at = staged(b.target);
    if (b.kind == MountKind::device) {
      int fd = open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) fail(plan, ReportKind::setup_failed, errno);
      close(fd);
    } else if (mkdir(at.c_str(), 0755) != 0) {
      fail(plan, ReportKind::setup_failed, errno);
    }
    if (move_mount(trees[i], "", AT_FDCWD, at.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
      fail(plan, ReportKind::setup_failed, errno);
    close(trees[i]);
  }
  if (mount("proc", staged("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fail(plan, ReportKind::setup_failed, errno);
  if (mount("tmpfs", staged("/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    fail(plan, ReportKind::setup_failed, errno);

  // Swap roots and detach the old one.
  if (chdir(kStage) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 ||
      chdir("/") != 0)
    fail(plan, ReportKind::setup_failed, errno);

  // Landlock: the binds were granted by host path before the clone; the new /proc and /tmp here.
  for (auto [path, rights] : {std::pair{"/proc", landlock::kReadFile | landlock::kReadDir},
                              std::pair{"/tmp", landlock::writable_folder_rights(plan.abi)}}) {
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0 || landlock::add_path_rule(plan.ruleset_fd, fd, rights) != 0)
      fail(plan, ReportKind::setup_failed, errno);
    close(fd);
  }
  if (landlock::restrict_self(plan.ruleset_fd) != 0) fail(plan, ReportKind::setup_failed, errno);
  close(plan.ruleset_fd);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(plan, ReportKind::setup_failed, errno);
  drop_capabilities();
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  if (chdir(plan.current_directory.c_str()) != 0) fail(plan, ReportKind::setup_failed, errno);
  std::vector<std::string> words = split_command_line(plan.command_line);
  std::string program;
  if (words.empty()) fail(plan, ReportKind::setup_failed, ENOENT);
  if (int r = resolve_program(words[0], &program); r != 0) fail(plan, ReportKind::setup_failed, r);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // Nothing but the standard descriptors and the channel stays open in the sandbox.
  if (plan.channel > 3) close_range(3, static_cast<unsigned>(plan.channel) - 1, 0);
  close_range(static_cast<unsigned>(plan.channel) + 1, ~0u, 0);

  send_report(plan.channel, ReportKind::ready, 0);
  char gate = 0;
  ssize_t got;
  while ((got = recv(plan.channel, &gate, 1, 0)) < 0 && errno == EINTR) {
  }
  if (got != 1) _exit(0);  // the launcher went away before letting the program go

  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) fail(plan, ReportKind::start_failed, errno);
  pid_t child = fork();
  if (child < 0) fail(plan, ReportKind::start_failed, errno);
  if (child == 0) {
    // The program: pid 2 (so its signals are not those of an init), its own session (no
    // controlling terminal to push input into), fds 0 to 2 only.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    // The filter goes last: nothing after it but the exec.
    sock_fprog filter{static_cast<unsigned short>(plan.filter->size()), const_cast<sock_filter*>(plan.filter->data())};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0) execve(program.c_str(), argv.data(), environ);
    int code = errno;
    ssize_t ignored = write(exec_pipe[1], &code, sizeof code);
    (void)ignored;
    _exit(127);
  }
  close(exec_pipe[1]);
  int exec_error = 0;
  ssize_t n;
  while ((n = read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof exec_error)) fail(plan, ReportKind::start_failed, exec_error);

  // Reap orphans until the program itself ends; then end and reap everything else it left in
  // the namespace, so that the report means the whole run is over.
  int program_status = 0;
  while (true) {
    int status = 0;
    pid_t r = waitpid(-1, &status, 0);
    if (r == child) {
      program_status = status;
      break;
    }
    if (r < 0 && errno != EINTR) fail(plan, ReportKind::start_failed, errno);
  }
  kill(-1, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  send_report(plan.channel, ReportKind::exited, static_cast<std::uint32_t>(program_status));
  _exit(0);
}

}  // namespace platform::sandbox::linux_start
