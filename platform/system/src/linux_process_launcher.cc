#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/process_launcher.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// Runs jobs on one thread that is never ended. A child's parent-death signal fires when the
// thread that forked it ends, so forking on a caller's (possibly short-lived) thread would kill
// the child with it; this thread lives exactly as long as the process.
class ForkThread {
 public:
  static ForkThread& instance() {
    static ForkThread* const thread = new ForkThread;  // never destroyed, never joined
    return *thread;
  }

  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.get();
  }

 private:
  ForkThread() {
    std::thread([this] {
      // Signals meant for the process are handled by the other threads.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::packaged_task<void()> task;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          task = std::move(jobs_.front());
          jobs_.pop_front();
        }
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// A close-on-exec copy of `fd` numbered 3 or above, so that moving it onto 0, 1 or 2 in the
// child is always a real dup2 (dup2 of a descriptor onto itself would keep close-on-exec set).
std::expected<UniqueFd, SystemError> high_copy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(SystemError::from_errno(errno));
  return UniqueFd(copy);
}

std::expected<UniqueFd, SystemError> high_owned(int fd) {
  if (fd >= 3) return UniqueFd(fd);
  UniqueFd low(fd);
  return high_copy(fd);
}

ExitStatus from_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::Signaled, 0, WTERMSIG(status)};
  return ExitStatus{ExitStatus::Kind::Exited, static_cast<std::uint32_t>(WEXITSTATUS(status)), 0};
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // A supervisor: `life` is the pipe it watches; closing it ends the program's tree, and then
  // the supervisor.
  LinuxChild(pid_t pid, UniqueFd pidfd, UniqueFd life)
      : pid_(pid), pidfd_(std::move(pidfd)), life_(std::move(life)), supervised_(true) {}
  ~LinuxChild() override {
    // Releasing an ended child reaps it; a running one is left to run (the owner kills first),
    // but for a supervisor, whose tree ends once its pipe closes here.
    if (!reaped_) reap();
  }

  int pid() const override { return pid_; }

  std::expected<std::optional<ExitStatus>, SystemError> try_wait() override {
    if (reaped_) return status_;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return std::unexpected(SystemError::from_errno(errno));
    }
    if (info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) {
      return ExitStatus{ExitStatus::Kind::Exited, static_cast<std::uint32_t>(info.si_status), 0};
    }
    return ExitStatus{ExitStatus::Kind::Signaled, 0, info.si_status};
  }

  std::expected<void, SystemError> kill() override {
    // Once reaped, the pid and group id may belong to someone else: never signal them.
    if (reaped_) return {};
    if (supervised_) {
      // The supervisor SIGKILLs the program's group, reaps the program, then ends as it did.
      life_.reset();
      return {};
    }
    if (::kill(-pid_, SIGKILL) == 0) return {};
    if (errno == ESRCH && (::kill(pid_, SIGKILL) == 0 || errno == ESRCH)) return {};
    return std::unexpected(SystemError::from_errno(errno));
  }

  std::expected<std::optional<ExitStatus>, SystemError> wait_for(
      std::chrono::milliseconds limit) override {
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = reap();
      if (!r) return std::unexpected(r.error());
      if (reaped_) return status_;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (pidfd_.valid()) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 &&
            errno != EINTR) {
          return std::unexpected(SystemError::from_errno(errno));
        }
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      }
    }
  }

 private:
  // Reaps the child if it has ended.
  std::expected<void, SystemError> reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(SystemError::from_errno(errno));
    if (r == pid_) {
      reaped_ = true;
      status_ = from_wait_status(status);
    }
    return {};
  }

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd life_;  // a supervisor's: closing it (kill, or releasing this object) ends its tree
  bool supervised_ = false;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// Everything the child needs, made before the fork: after it the child may only make
// async-signal-safe calls, so nothing there allocates or formats.
struct Prepared {
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
  std::string program, cwd;
  bool chdir = false;
  UniqueFd null_fd, out_fd, err_fd, error_read, error_write;
  // A supervised start: the supervisor's end of the life pipe, and this process's.
  bool supervise = false;
  UniqueFd life_read, life_write;
  unsigned int fd_limit = 0;
  pid_t parent = 0;
};

// Closes every descriptor from 3 up but those in `keep` (at most 8). Async-signal-safe.
void close_all_but(const int* keep, int count, unsigned int fd_limit) {
  int sorted[8];
  int n = 0;
  for (int i = 0; i < count && n < 8; ++i) {
    if (keep[i] < 3) continue;
    int j = n++;
    while (j > 0 && sorted[j - 1] > keep[i]) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = keep[i];
  }
  unsigned int from = 3;
  bool ranges = true;
  for (int i = 0; i <= n && ranges; ++i) {
    const unsigned int upto = i < n ? static_cast<unsigned int>(sorted[i]) : ~0u;
    if (upto > from && ::syscall(SYS_close_range, from, upto - 1, 0u) != 0) ranges = false;
    if (i < n) from = static_cast<unsigned int>(sorted[i]) + 1;
  }
  if (ranges) return;
  for (unsigned int fd = 3; fd < fd_limit; ++fd) {
    bool kept = false;
    for (int i = 0; i < n; ++i) kept = kept || static_cast<unsigned int>(sorted[i]) == fd;
    if (!kept) ::close(static_cast<int>(fd));
  }
}

// Default handling of every signal, none blocked. Async-signal-safe.
void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    ::sigaction(s, &dfl, nullptr);  // ignored signals stay so over exec
}

// Child side of the fork: only async-signal-safe calls. Reports a failure as its errno on the
// error pipe, then ends. `parent` is the process whose end ends this one: this process, or the
// supervisor.
[[noreturn]] void exec_child(const Prepared& p, pid_t parent) {
  const auto fail = [&] {
    int err = errno;
    (void)!::write(p.error_write.get(), &err, sizeof err);
    ::_exit(127);
  };
  reset_signals();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  if (::setpgid(0, 0) != 0) fail();
  if (::dup2(p.null_fd.get(), 0) < 0 || ::dup2(p.out_fd.get(), 1) < 0 ||
      ::dup2(p.err_fd.get(), 2) < 0) {
    fail();
  }
  // Nothing but 0, 1 and 2 survives: close everything else except the error pipe, which is
  // close-on-exec and so goes at the exec.
  const unsigned int keep = static_cast<unsigned int>(p.error_write.get());
  if ((keep > 3 && ::syscall(SYS_close_range, 3u, keep - 1, 0u) != 0) ||
      ::syscall(SYS_close_range, keep + 1, ~0u, 0u) != 0) {
    for (unsigned int fd = 3; fd < p.fd_limit; ++fd) {
      if (fd != keep) ::close(static_cast<int>(fd));
    }
  }
  if (p.chdir && ::chdir(p.cwd.c_str()) != 0) fail();
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  fail();
  ::_exit(127);
}

// The supervisor, on the child side of the fork: only async-signal-safe calls. It starts the
// program as the leader of a group of its own, then waits for whichever comes first: the life
// pipe closing, or the program ending. Either way it SIGKILLs the program's group (the program,
// not yet reaped, keeps the group's id ours), reaps the program and ends as the program did. It
// never execs, so it closes what it inherited itself.
[[noreturn]] void supervise(const Prepared& p) {
  const auto fail = [&] {
    int err = errno;
    (void)!::write(p.error_write.get(), &err, sizeof err);
    ::_exit(127);
  };
  reset_signals();
  if (::getppid() != p.parent) ::_exit(127);  // the shell is already gone
  if (::setpgid(0, 0) != 0) fail();
  const int keep[] = {p.life_read.get(), p.error_write.get(), p.null_fd.get(), p.out_fd.get(),
                      p.err_fd.get()};
  close_all_but(keep, 5, p.fd_limit);
  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) fail();
  if (program == 0) {
    ::close(p.life_read.get());
    exec_child(p, self);
  }
  ::setpgid(program, program);  // also here, so the group exists whichever side runs first
  // Only the program holds these now: the start's error pipe reaches its end at the exec. Nor
  // does the supervisor keep this process's standard streams (a reader waiting for their end).
  ::dup2(p.null_fd.get(), 0);
  ::dup2(p.null_fd.get(), 1);
  ::dup2(p.null_fd.get(), 2);
  ::close(p.error_write.get());
  ::close(p.null_fd.get());
  ::close(p.out_fd.get());
  ::close(p.err_fd.get());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  for (;;) {
    pollfd fds[2] = {{p.life_read.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd (an old kernel) the program is looked at every 100 ms.
    const int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[0].revents != 0) break;  // the parent has gone, or let the tree go
    siginfo_t seen{};
    if (::waitid(P_PID, static_cast<id_t>(program), &seen, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        seen.si_pid == program) {
      break;
    }
  }
  ::kill(-program, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED) ::_exit(info.si_status);
  // Ended by a signal: the same signal ends the supervisor, without a core of its own.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(info.si_status, &dfl, nullptr);
  ::kill(self, info.si_status);
  ::_exit(128 + info.si_status);
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, SystemError> LinuxProcessLauncher::start(
    const LaunchOptions& options) {
  Prepared p;
  p.program = options.program.native();
  p.argv_text.push_back(p.program);
  p.argv_text.insert(p.argv_text.end(), options.arguments.begin(), options.arguments.end());
  EnvVariables env = env_.variables();
  for (const auto& [name, value] : options.environment_overlay) {
    std::erase_if(env, [&](const auto& v) { return v.first == name; });
    env.emplace_back(name, value);
  }
  for (const auto& [name, value] : env) p.env_text.push_back(name + "=" + value);
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  if (options.working_directory) {
    p.chdir = true;
    p.cwd = options.working_directory->native();
  }
  rlimit lim{};
  p.fd_limit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? static_cast<unsigned int>(std::min<rlim_t>(lim.rlim_cur, 1u << 20))
                   : 65536u;
  p.parent = ::getpid();

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(SystemError::from_errno(errno));
  auto null_high = high_owned(null_fd);
  if (!null_high) return std::unexpected(null_high.error());
  p.null_fd = std::move(*null_high);
  auto out = high_copy(options.stdout_fd >= 0 ? options.stdout_fd : p.null_fd.get());
  if (!out) return std::unexpected(out.error());
  p.out_fd = std::move(*out);
  auto err = high_copy(options.stderr_fd >= 0 ? options.stderr_fd : p.null_fd.get());
  if (!err) return std::unexpected(err.error());
  p.err_fd = std::move(*err);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(SystemError::from_errno(errno));
  auto read_end = high_owned(pipe_fds[0]);
  auto write_end = high_owned(pipe_fds[1]);
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  p.error_read = std::move(*read_end);
  p.error_write = std::move(*write_end);
  if (options.end_tree_with_parent) {
    p.supervise = true;
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(SystemError::from_errno(errno));
    auto life_read = high_owned(pipe_fds[0]);
    auto life_write = high_owned(pipe_fds[1]);
    if (!life_read) return std::unexpected(life_read.error());
    if (!life_write) return std::unexpected(life_write.error());
    p.life_read = std::move(*life_read);
    p.life_write = std::move(*life_write);
  }

  std::expected<std::unique_ptr<ChildProcess>, SystemError> result = std::unexpected(SystemError{});
  ForkThread::instance().run([&] {
    pid_t pid = ::fork();
    if (pid < 0) {
      result = std::unexpected(SystemError::from_errno(errno));
      return;
    }
    if (pid == 0) {
      if (p.supervise) supervise(p);
      exec_child(p, p.parent);
    }
    // Also set here, so the group exists before start() returns whichever side runs first.
    ::setpgid(pid, pid);
    p.error_write.reset();
    p.life_read.reset();
    int child_errno = 0;
    std::size_t got = 0;
    while (got < sizeof child_errno) {
      ssize_t n = ::read(p.error_read.get(), reinterpret_cast<char*>(&child_errno) + got,
                         sizeof child_errno - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > 0) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result =
          std::unexpected(SystemError::from_errno(got == sizeof child_errno ? child_errno : EIO));
      return;
    }
    // Close-on-exec by nature; without it (an old kernel) waits poll instead.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (p.supervise) {
      result = std::make_unique<LinuxChild>(pid, std::move(pidfd), std::move(p.life_write));
    } else {
      result = std::make_unique<LinuxChild>(pid, std::move(pidfd));
    }
  });
  return result;
}

}  // namespace platform
