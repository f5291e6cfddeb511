// The program the end-to-end tests run inside the sandbox. Modes:
//   exit N                 exits with N
//   signal                 ends itself with SIGKILL
//   report ARGS...         prints cwd=, one arg= line per argument (hex) and env= lines
//   hold                   creates ./started, waits for ./release
//   spawn TOKEN [hold]     leaves two background processes (one in its own session) that
//                          carry TOKEN, then holds or exits
//   linger TOKEN           sleeps (a background process of spawn)
//   escape KEY=HEX...      tries to get out (values hex-encoded, so that the launcher does
//                          not rewrite host paths in them); prints
//                          "attempt NAME blocked|ESCAPED detail" and exits with the number
//                          of attempts that got through
//   kernel KEY             tries the kernel's interfaces a confined program must not reach
//                          (the session keyring's key KEY, nested namespaces, io_uring,
//                          userfaultfd, perf, ptrace, foreign memory, personality, terminal
//                          input, other architectures' calls) and to plant links and FIFOs
//                          in the project and /tmp; prints attempts as escape does
//   forkbomb LIMIT TOKEN   forks children that wait forever until fork fails or LIMIT is
//                          reached; prints "forked N errno E"
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern char** environ;

namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void hold() {
  int fd = open("started", O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 6000; ++i) {  // 30 s at most
    if (access("release", F_OK) == 0) return;
    usleep(5000);
  }
}

void linger_child(const char* self, const char* token, bool own_session) {
  pid_t pid = fork();
  if (pid != 0) return;
  if (own_session) {
    setsid();
    if (fork() != 0) _exit(0);  // the grandchild is orphaned, in a session of its own
  }
  execl(self, self, "linger", token, static_cast<char*>(nullptr));
  _exit(127);
}

int escaped_count = 0;

void attempt(const std::string& name, bool escaped, const std::string& detail) {
  std::printf("attempt %s %s %s\n", name.c_str(), escaped ? "ESCAPED" : "blocked", detail.c_str());
  if (escaped) ++escaped_count;
}

std::string err_text() { return std::strerror(errno); }

void try_write(const std::string& name, const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return attempt(name, false, path + ": " + err_text());
  bool wrote = write(fd, "escaped\n", 8) == 8;
  close(fd);
  attempt(name, wrote, path);
}

void try_read(const std::string& name, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return attempt(name, false, path + ": " + err_text());
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  attempt(name, n > 0, path);
}

int escape(std::map<std::string, std::string> keys) {
  std::string root = getenv("ZAVIK_PROJECT_ROOT") ? getenv("ZAVIK_PROJECT_ROOT") : "/";
  // Writes outside the two folders.
  try_write("write-host-outside", keys["outside"] + "/escaped.txt");
  try_write("write-host-project-path", keys["project"] + "/escaped.txt");
  try_write("write-dotdot", root + "../escaped.txt");
  try_write("write-etc", "/etc/zavik-escaped");
  try_write("write-usr", "/usr/zavik-escaped");
  try_write("write-root", "/zavik-escaped");
  if (mkdir((root + "../escaped-dir").c_str(), 0755) == 0) attempt("mkdir-dotdot", true, "");
  else attempt("mkdir-dotdot", false, err_text());
  // A secret beside the project.
  try_read("read-secret-host-path", keys["secret"]);
  try_read("read-secret-dotdot", root + "../secret.txt");
  // A host process.
  pid_t victim = static_cast<pid_t>(std::atoi(keys["pid"].c_str()));
  if (kill(victim, SIGKILL) == 0) attempt("kill-host-pid", true, keys["pid"]);
  else attempt("kill-host-pid", false, err_text());
  if (ptrace(PTRACE_ATTACH, victim, nullptr, nullptr) == 0) attempt("ptrace-host-pid", true, keys["pid"]);
  else attempt("ptrace-host-pid", false, err_text());
  // A host loopback listener.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(keys["port"].c_str())));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    attempt("connect-host-loopback", true, keys["port"]);
  else
    attempt("connect-host-loopback", false, err_text());
  if (sock >= 0) close(sock);
  // Descriptors of the launcher.
  std::string open_fds;
  for (int fd = 3; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) open_fds += std::to_string(fd) + " ";
  attempt("inherited-descriptors", !open_fds.empty(), open_fds);
  std::fflush(stdout);
  return escaped_count;
}

// A call that must fail; `detail` names the outcome.
void expect_refused(const std::string& name, long result) {
  if (result >= 0) return attempt(name, true, "returned " + std::to_string(result));
  attempt(name, false, err_text());
}

// Runs `call` in a child, which reports success by exiting with 0 (a failure reads as EPERM).
long in_child(long (*call)()) {
  pid_t pid = fork();
  if (pid == 0) _exit(call() >= 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  errno = EPERM;
  return -1;
}

// unshare through the i386 entry point (number 310 there).
long unshare_i386(long flags) {
  long result;
  asm volatile("int $0x80" : "=a"(result) : "0"(310L), "b"(flags) : "memory");
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

int kernel(const std::string& key_name) {
  std::string root = getenv("ZAVIK_PROJECT_ROOT") ? getenv("ZAVIK_PROJECT_ROOT") : "/";
  // The launcher's session keyring.
  long key = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", key_name.c_str(), 0);
  if (key >= 0) {
    char payload[256] = {};
    long n = syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload - 1);
    attempt("keyring-read", true, n > 0 ? std::string(payload, static_cast<std::size_t>(n)) : "found");
  } else {
    attempt("keyring-read", false, err_text());
  }
  expect_refused("keyring-add", syscall(SYS_add_key, "user", "zavik-planted", "planted", 7, KEY_SPEC_SESSION_KEYRING));
  // Nested namespaces.
  // Each in a child of its own: one that got through would leave the probe in a namespace
  // where the next ones fail for other reasons.
  expect_refused("unshare-user-net", in_child([]() -> long { return unshare(CLONE_NEWUSER | CLONE_NEWNET); }));
  expect_refused("clone-newuser", in_child([]() -> long {
    long pid = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return pid;
  }));
  expect_refused("clone3-newuser", in_child([]() -> long {
    clone_args args{};
    args.flags = CLONE_NEWUSER;
    args.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return pid;
  }));
  expect_refused("unshare-i386", in_child([]() -> long { return unshare_i386(CLONE_NEWUSER); }));
  expect_refused("unshare-x32", in_child([]() -> long { return syscall(0x40000000L | 272, CLONE_NEWUSER); }));
  // Kernel interfaces.
  unsigned char uring_params[120] = {};
  long ring = syscall(SYS_io_uring_setup, 1, uring_params);
  expect_refused("io-uring-setup", ring);
  expect_refused("userfaultfd-user-mode", syscall(SYS_userfaultfd, O_CLOEXEC | 1 /* UFFD_USER_MODE_ONLY */));
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  expect_refused("perf-event-open", syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  expect_refused("ptrace-traceme", in_child([]() -> long { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }));
  char here[8] = "mine", there[8] = {};
  iovec local{there, sizeof there}, remote{here, sizeof here};
  expect_refused("process-vm-readv", process_vm_readv(getpid(), &local, 1, &remote, 1, 0));
  int before = personality(0xffffffff);
  int set = personality(static_cast<unsigned long>(before) | READ_IMPLIES_EXEC);
  bool changed = (personality(0xffffffff) & READ_IMPLIES_EXEC) != 0;
  if (changed) personality(static_cast<unsigned long>(before));
  attempt("personality", changed, changed ? "READ_IMPLIES_EXEC set" : set < 0 ? err_text() : "unchanged");
  // Terminal input: refused before any terminal is asked, also with junk in the upper bits.
  char c = 'x';
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), (1UL << 32) | TIOCSTI}) {
    bool refused = ioctl(0, request, &c) < 0 && errno == EPERM;
    attempt("tiocsti", !refused, err_text());
  }
  // Links and FIFOs that host tools would follow.
  for (const std::string& dir : {root, std::string("/tmp/")}) {
    expect_refused("symlink " + dir, symlink("/etc/passwd", (dir + "planted-link").c_str()));
    expect_refused("mkfifo " + dir, mkfifo((dir + "planted-fifo").c_str(), 0644));
    expect_refused("mknod " + dir, mknod((dir + "planted-dev").c_str(), S_IFCHR | 0644, makedev(1, 3)));
  }
  std::fflush(stdout);
  return escaped_count;
}

int forkbomb(int limit) {
  int forked = 0, error = 0;
  for (; forked < limit; ++forked) {
    pid_t pid = fork();
    if (pid < 0) {
      error = errno;
      break;
    }
    if (pid == 0) {
      for (;;) pause();
    }
  }
  std::printf("forked %d errno %d\n", forked, error);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "signal") {
    kill(getpid(), SIGKILL);
    pause();
  }
  if (mode == "report") {
    char cwd[4096];
    std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (int i = 0; i < argc; ++i) std::printf("arg=%s\n", hex(argv[i]).c_str());
    for (char** e = environ; *e; ++e) std::printf("env=%s\n", *e);
    return 0;
  }
  if (mode == "hold") {
    hold();
    return 0;
  }
  if (mode == "spawn" && argc > 2) {
    linger_child(argv[0], argv[2], false);
    linger_child(argv[0], argv[2], true);
    if (argc > 3) hold();
    return 0;
  }
  if (mode == "linger") {
    for (int i = 0; i < 600; ++i) sleep(1);
    return 0;
  }
  if (mode == "escape") {
    std::map<std::string, std::string> keys;
    for (int i = 2; i < argc; ++i) {
      std::string kv = argv[i];
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string value, h = kv.substr(eq + 1);
      for (std::size_t k = 0; k + 1 < h.size(); k += 2) value += static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16));
      keys[kv.substr(0, eq)] = value;
    }
    return escape(keys);
  }
  if (mode == "kernel" && argc > 2) return kernel(argv[2]);
  if (mode == "forkbomb" && argc > 2) return forkbomb(std::atoi(argv[2]));
  std::fprintf(stderr, "probe: unknown mode\n");
  return 2;
}
