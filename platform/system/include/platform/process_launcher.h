// ProcessLauncher: starts a program as a supervised child, and ChildProcess, the handle to one
// started child.
//
// A child gets exactly three descriptors: stdin /dev/null, stdout and stderr either /dev/null or
// the descriptors the caller gives (duplicated; the caller keeps its own). It inherits the
// environment the launcher was built over, with the overlay's variables added or replacing
// theirs, and runs in the given folder or the caller's.
//
// LinuxProcessLauncher makes each child the leader of its own process group, so kill() ends
// the whole tree the child started, and arranges that the child is SIGKILLed when this process
// ends, however it ends. The kernel ties that signal to the thread that forked, so every fork
// happens on one launcher thread that lives as long as the process; start() may be called from
// any thread, including short-lived ones.
//
// The parent-death signal reaches the child alone, not what the child starts. With
// end_tree_with_parent, a small supervisor process stands between (the ChildProcess is the
// supervisor: its pid): it starts the program as the leader of a group of its own and watches a
// pipe whose write end only this process holds. When the pipe closes (this process has ended,
// however it ended; kill(); or the ChildProcess was released) or the program ends on its own,
// the supervisor SIGKILLs the program's group, reaps the program and ends as the program ended,
// so try_wait() and wait_for() give the program's own status. The program is not reaped before
// its group is signalled, so the group's id cannot have passed to a process that is not ours.
//
// A ChildProcess is never reaped behind the caller's back: try_wait() looks without reaping,
// so kill() only ever signals our own child (running or a zombie holding its pid), never a
// process that reused the pid. wait_for() reaps; releasing the handle reaps an ended child.
//
// FaultyProcessLauncher wraps another launcher for tests: each operation, on the launcher and
// on every child it started, can be made to fail.
//
// Thread-safety: start() may run concurrently from any thread. One ChildProcess is used by one
// thread at a time (the owner keeps it under its own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/system_error.h"

namespace platform {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  std::uint32_t code = 0;  // Exited
  int signal = 0;          // Signaled

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 3"; a code with its highest bit set in hexadecimal, "exit code: 0xc0000005";
// "signal: 9 (SIGKILL)" (an unnamed signal without the name).
std::string describe_exit_status(const ExitStatus& status);

struct LaunchOptions {
  std::filesystem::path program;       // executed as given (relative: to the caller's folder)
  std::vector<std::string> arguments;  // after argv[0], which is the program path
  EnvVariables environment_overlay;    // added to, or replacing, the inherited variables
  std::optional<std::filesystem::path> working_directory;
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  // The child and everything it starts end with this process, however it ends (see below).
  bool end_tree_with_parent = false;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Whether the child has ended, without waiting and without reaping it.
  virtual std::expected<std::optional<ExitStatus>, SystemError> try_wait() = 0;
  // SIGKILL to the child's process group (supervised: to the program's, by the supervisor).
  // Done (not an error) when it has already ended.
  virtual std::expected<void, SystemError> kill() = 0;
  // Waits up to `limit` for the child to end and reaps it; nothing when the limit passed.
  virtual std::expected<std::optional<ExitStatus>, SystemError> wait_for(
      std::chrono::milliseconds limit) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual std::expected<std::unique_ptr<ChildProcess>, SystemError> start(
      const LaunchOptions& options) = 0;
};

class LinuxProcessLauncher final : public ProcessLauncher {
 public:
  // Children inherit `env`'s variables (not necessarily this process's); `env` must outlive
  // this object.
  explicit LinuxProcessLauncher(const Environment& env) : env_(env) {}
  std::expected<std::unique_ptr<ChildProcess>, SystemError> start(
      const LaunchOptions& options) override;

 private:
  const Environment& env_;
};

class FaultyProcessLauncher final : public ProcessLauncher {
 public:
  enum class Operation { Start, TryWait, Kill, WaitFor };

  explicit FaultyProcessLauncher(ProcessLauncher& inner);
  ~FaultyProcessLauncher() override;

  // Makes `op` fail with `error` from now on (also on children already started), or work again.
  void fail(Operation op, SystemError error);
  void heal(Operation op);

  // Number of successful starts, and the options of the last start asked for.
  int starts() const;
  LaunchOptions last_options() const;

  std::expected<std::unique_ptr<ChildProcess>, SystemError> start(
      const LaunchOptions& options) override;

  struct Faults;

 private:
  ProcessLauncher& inner_;
  std::shared_ptr<Faults> faults_;
};

}  // namespace platform
