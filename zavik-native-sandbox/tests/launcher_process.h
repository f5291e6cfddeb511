// Test harness: runs the real launcher binary (optionally as another uid through setpriv)
// with a controlled environment, collects its exit code, stdout and stderr, and a throwaway
// world for it: a base folder with project, scratch and outside folders, a state folder, and
// the probe program copied into the project.
//
// One thread drives one LauncherProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavik::sandbox::testing {

using namespace std::chrono_literals;

struct LaunchOptions {
  std::map<std::string, std::string> env;  // added to the base environment
  std::optional<uid_t> uid;                // run as this uid and gid (through setpriv)
  int inherited_fd = -1;                   // left open, without close-on-exec, as fd 7
  // The launcher starts in a session keyring of its own that holds a user key of this
  // description and payload.
  std::optional<std::pair<std::string, std::string>> session_key;

  static LaunchOptions with_env(std::map<std::string, std::string> env) {
    LaunchOptions o;
    o.env = std::move(env);
    return o;
  }
  static LaunchOptions with_fd(int fd) {
    LaunchOptions o;
    o.inherited_fd = fd;
    return o;
  }
};

class LauncherProcess {
 public:
  LauncherProcess(const std::string& binary, const std::vector<std::string>& args, const LaunchOptions& options);
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  // Waits for the exit (reading stdout and stderr meanwhile): the exit code, or -signal, or
  // -1000 when the guard ran out (the launcher is killed then).
  int wait(std::chrono::milliseconds guard = 60s);
  void kill_hard();
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

struct LaunchResult {
  int code;
  std::string out;
  std::string err;
};

// A throwaway world under /tmp, removed at the end; owned by `owner` when given.
class SandboxWorld {
 public:
  explicit SandboxWorld(std::optional<uid_t> owner = std::nullopt);
  ~SandboxWorld();

  std::filesystem::path base, project, scratch, outside, state;
  std::string launcher;  // the launcher binary, copied where `owner` can run it
  std::string probe = "./probe";  // the probe, as the program argument (relative to the project)

  // The launcher's arguments for `program_and_args` with this world's folders.
  std::vector<std::string> args(const std::vector<std::string>& program_and_args,
                                const std::string& profile = "zavik-test") const;
  LaunchOptions options(LaunchOptions extra = {}) const;
  LaunchResult run(const std::vector<std::string>& program_and_args, LaunchOptions extra = {}) const;
  std::unique_ptr<LauncherProcess> start(const std::vector<std::string>& program_and_args,
                                         LaunchOptions extra = {}) const;

  std::filesystem::path record() const;
  std::vector<std::string> defined_drives() const;

  std::optional<uid_t> owner;
};

// Waits until the file exists; false after `limit`.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 20s);
// Pids whose command line holds `token`.
std::vector<pid_t> processes_with(const std::string& token);
std::string read_file(const std::filesystem::path& path);
// A token no other test run uses.
std::string unique_token(const std::string& prefix);

}  // namespace zavik::sandbox::testing
