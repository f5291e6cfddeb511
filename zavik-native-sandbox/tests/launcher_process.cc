/*
 * Test helpers that run the launcher binary as a child process and inspect what it leaves behind.
 * LauncherProcess forks and execs the launcher, optionally through setpriv as another user, and
 * collects its stdout and stderr through pipes. Its wait method reaps the child within a time
 * limit. SandboxWorld builds a temporary tree holding project, scratch, outside and state paths,
 * copies the probe and launcher in, and supplies the standard arguments and state directory. Its
 * destructor deletes the tree. The free functions poll for files, scan /proc command lines, read
 * files and make unique tokens.
 */
#include "launcher_process.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zavik::sandbox::testing {

namespace fs = std::filesystem;

LauncherProcess::LauncherProcess(const std::string& binary, const std::vector<std::string>& args,
                                 const LaunchOptions& options) {
  std::vector<std::string> argv;
  // With a uid, the launcher runs through setpriv with that user and group id and no supplementary
  // groups.
  if (options.uid) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*options.uid), "--regid=" + std::to_string(*options.uid),
            "--clear-groups"};
  }
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets a small fixed environment rather than the parent's. ASAN_OPTIONS is carried
  // over, and options.env can override any entry.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
  if (const char* asan = getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

  int out[2], err[2];
  // Both pipes are close-on-exec, so only the copies placed on descriptors 1 and 2 reach the
  // launcher.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Standard input reads from /dev/null, so the launcher never reads the test's input.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.inherited_fd >= 0) dup2(options.inherited_fd, 7);  // dup2 clears close-on-exec
    // Joins a new session keyring and adds the given user key to it; exit status 125 marks a
    // failure of this setup.
    if (options.session_key) {
      const auto& [description, payload] = *options.session_key;
      if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 ||
          syscall(SYS_add_key, "user", description.c_str(), payload.data(), payload.size(),
                  KEY_SPEC_SESSION_KEYRING) < 0)
        _exit(125);
    }
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    // execve returns only on failure, which exits with 127.
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  // The parent closes the write ends, so its reads see end of file once the child and anything
  // inheriting the pipes have closed theirs.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

LauncherProcess::~LauncherProcess() {
  // A process that was never waited on is killed and reaped, with a 5 second limit.
  if (!status_) {
    kill_hard();
    wait(5s);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void LauncherProcess::kill_hard() {
  // Does nothing once a status is recorded, so a reaped pid is never signalled.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// Reads both pipes to end of file, then reaps the child. When the guard runs out, the child is
// killed once and polling continues in 100 ms steps. If nothing arrives within one such step, the
// pipes stay open and reaping goes ahead. Returns the exit status, the negated signal number, or
// -1000 after a timeout.
int LauncherProcess::wait(std::chrono::milliseconds guard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  bool timed_out = false;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !timed_out) {
      timed_out = true;
      ::kill(pid_, SIGKILL);
    }
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int r = poll(fds, 2, timed_out ? 100 : static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && timed_out) break;  // something else still holds the pipes
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd_ : err_fd_;
      // Hang-up and error events are read too, so that the read reports end of file or the error.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Reached on end of file or on an error other than EINTR; an interrupted read is retried
        // on the next pass.
        close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  // Retries waitpid only when a signal interrupts it.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  if (timed_out) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

namespace {

void copy_executable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
}

// lchown changes links themselves rather than their targets, and the iterator does not descend
// into linked directories by default.
void chown_tree(const fs::path& root, uid_t uid) {
  if (lchown(root.c_str(), uid, uid) != 0) throw std::runtime_error("chown " + root.string());
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (lchown(entry.path().c_str(), uid, uid) != 0) throw std::runtime_error("chown " + entry.path().string());
}

}  // namespace

SandboxWorld::SandboxWorld(std::optional<uid_t> owner_uid) : owner(owner_uid) {
  // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable string.
  std::string pattern = (fs::temp_directory_path() / "zavik-sandbox-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  base = pattern;
  // The base is readable and searchable by all, so a launcher run as another uid can enter it.
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  project = base / "project";
  scratch = base / "scratch";
  outside = base / "outside";
  state = base / "state";
  // The state directory is not created here.
  for (const fs::path& dir : {project, scratch, outside}) fs::create_directory(dir);
  copy_executable(ZAVIK_SANDBOX_PROBE, project / "probe");
  launcher = (base / "zavik-native-sandbox").string();
  copy_executable(ZAVIK_SANDBOX_BINARY, launcher);
  // With an owner, the whole tree, copied binaries included, is handed to that uid.
  if (owner) chown_tree(base, *owner);
}

SandboxWorld::~SandboxWorld() {
  std::error_code ec;
  // Removal errors go to ec, so the destructor does not throw.
  fs::remove_all(base, ec);
}

std::vector<std::string> SandboxWorld::args(const std::vector<std::string>& program_and_args,
                                            const std::string& profile) const {
  std::vector<std::string> a = {"--project", project.string(), "--scratch", scratch.string(),
                                "--profile", profile,          "--network", "deny", "--"};
  a.insert(a.end(), program_and_args.begin(), program_and_args.end());
  return a;
}

LaunchOptions SandboxWorld::options(LaunchOptions extra) const {
  // emplace keeps a state directory already given in extra, and a uid in extra likewise wins over
  // the world's owner.
  extra.env.emplace("ZAVIK_SANDBOX_STATE_DIR", state.string());
  if (!extra.uid) extra.uid = owner;
  return extra;
}

LaunchResult SandboxWorld::run(const std::vector<std::string>& program_and_args, LaunchOptions extra) const {
  LauncherProcess p(launcher, args(program_and_args), options(std::move(extra)));
  int code = p.wait();
  return {code, p.out(), p.err()};
}

std::unique_ptr<LauncherProcess> SandboxWorld::start(const std::vector<std::string>& program_and_args,
                                                     LaunchOptions extra) const {
  return std::make_unique<LauncherProcess>(launcher, args(program_and_args), options(std::move(extra)));
}

// This is where mount_record_path places the record for this world's scratch folder: beside it and
// named after it.
fs::path SandboxWorld::record() const { return base / ".scratch.zavik-native-sandbox-mounts"; }

std::vector<std::string> SandboxWorld::defined_drives() const {
  std::vector<std::string> out;
  std::error_code ec;
  // Lists the entries in the state directory's dos-devices folder, sorted; a missing folder gives
  // an empty list because errors go to ec.
  for (const auto& entry : fs::directory_iterator(state / "dos-devices", ec)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Checks every 2 ms until the path exists or the limit passes.
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::vector<pid_t> processes_with(const std::string& token) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    // Only entries under /proc made entirely of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process that exits mid-read fails the read with ESRCH, which
    // a stream reports by throwing.
    int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // cmdline separates arguments with NUL bytes, and the token is searched in the whole text.
    if (cmdline.find(token) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string unique_token(const std::string& prefix) {
  std::random_device rd;
  // Combining the pid with a random_device value makes clashes between concurrent test processes
  // unlikely.
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(rd());
}

}  // namespace zavik::sandbox::testing
