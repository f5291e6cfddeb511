#include "webui_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "assets_support.h"

extern char** environ;

namespace talvo::shell::testing {

std::string chromium_program() {
  const char* env = std::getenv("TALVO_CHROMIUM");
  return env && *env ? env : "chromium";
}

BrowserRun run_chromium(const std::string& url, const BrowserOptions& options) {
  // A fresh home and profile per run: nothing carries over between cases, and cases may run
  // side by side.
  char dir_template[] = "/tmp/talvo-webui-XXXXXX";
  if (!::mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path dir = dir_template;
  std::filesystem::path stderr_path = dir / "browser.log";

  std::vector<std::string> args = {
      chromium_program(),
      "--headless",
      "--no-sandbox",  // tests run as root in CI
      "--disable-gpu",
      // Without these the browser keeps trying to reach the network and stalls on a closed
      // machine.
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--user-data-dir=" + (dir / "profile").string(),
      "--window-size=1240,860",
      "--hide-scrollbars",
      // Timers run in virtual time, fast, and the DOM is dumped once the page has had this
      // much of it.
      "--virtual-time-budget=30000",
      "--dump-dom",
  };
  if (options.force_dark_mode) args.push_back("--force-dark-mode");
  if (!options.screenshot.empty()) args.push_back("--screenshot=" + options.screenshot.string());
  args.push_back(url);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
    env_strings.emplace_back(kv);
  }
  env_strings.push_back("HOME=" + dir.string());
  env_strings.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env_strings.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the guard can end the browser and every helper it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int spawn_error = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);

  BrowserRun run;
  if (spawn_error != 0) {
    ::close(out[0]);
    run.log = "cannot start " + args[0] + ": " + std::strerror(spawn_error);
    std::filesystem::remove_all(dir);
    return run;
  }
  // Reads stdout until the browser's main process has exited (its helpers may hold the pipe
  // open longer), or until the guard runs out.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;  // true at end of output
      run.dom.append(chunk, static_cast<std::size_t>(n));
    }
  };
  auto deadline = std::chrono::steady_clock::now() + options.guard;
  bool timed_out = false, out_closed = false;
  for (;;) {
    if (!out_closed) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) out_closed = drain();
    } else {
      ::usleep(20000);
    }
    siginfo_t info{};
    // WNOWAIT leaves the exited process unreaped, so its group id stays ours until the group is
    // killed below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      if (!out_closed) drain();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
  }
  ::close(out[0]);
  // The browser's helpers, and the browser itself when the guard ran out.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = timed_out ? -1000 : WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.log = read_file(stderr_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

}  // namespace talvo::shell::testing
