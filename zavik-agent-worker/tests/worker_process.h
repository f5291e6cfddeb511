// Test and benchmark harness: runs the real worker binary as a child process over three pipes,
// writes request lines to its stdin, reads its stdout frames with a time limit (a guard against
// hangs, not a speed check), and collects its exit code and stderr. Plus WorkerSandbox, a
// throwaway project folder, store path and auth token with a matching environment.
//
// One thread drives one WorkerProcess (a second thread may read stdout while the first writes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavik::worker::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kGuard = 60s;

// How the worker's own ends of its stdin and stdout pipes are set up; a host may hand it
// non-blocking ones.
struct WorkerPipes {
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
};

class WorkerProcess {
 public:
  WorkerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& binary = ZAVIK_WORKER_BINARY)
      : WorkerProcess(args, env, WorkerPipes{}, binary) {}
  WorkerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                WorkerPipes pipes, const std::string& binary = ZAVIK_WORKER_BINARY);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Writes all bytes (blocking); false once the worker's stdin is closed.
  bool write(std::string_view bytes);
  bool write_line(std::string_view line) { return write(std::string(line) + "\n"); }
  void close_stdin();
  // Stops reading stdout for good (the worker's writes then fail).
  void close_stdout();

  // The next stdout line without its "\n"; nullopt at end of output or after `limit`.
  std::optional<std::string> read_frame(std::chrono::milliseconds limit = kGuard);
  // Sends one line and reads one frame.
  std::optional<std::string> request(std::string_view line) {
    if (!write_line(line)) return std::nullopt;
    return read_frame();
  }
  // Reads stdout to its end (kept for read_frame), then waits for the exit. The exit code, or
  // -signal, or -1000 when the guard ran out (the child is killed then).
  int wait_exit(std::chrono::milliseconds limit = kGuard);
  // Everything the worker wrote to stderr (after wait_exit).
  std::string stderr_text();
  // Every stdout line not yet read (after wait_exit).
  std::vector<std::string> remaining_frames();

  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  bool out_eof_ = false;
  std::optional<int> exit_code_;
};

// A fresh temporary folder with a project root, a store path beside it (outside the root),
// an auth-token file and the environment a worker needs for them.
class WorkerSandbox {
 public:
  WorkerSandbox();
  ~WorkerSandbox();
  WorkerSandbox(const WorkerSandbox&) = delete;
  WorkerSandbox& operator=(const WorkerSandbox&) = delete;

  std::filesystem::path dir;
  std::filesystem::path project_root;
  std::filesystem::path store;
  std::filesystem::path auth_file;
  std::string token = "tok-secret-1";
  std::string fingerprint;  // of the canonical project root
  std::map<std::string, std::string> env;

  // Writes a file in the sandbox and returns its path.
  std::filesystem::path write_file(const std::string& name, std::string_view content);

  // Request lines with this sandbox's credentials.
  std::string meta(std::string_view request_id) const;
  std::string line(std::string_view id, std::string_view method, std::string_view request_id,
                   std::string_view params = "") const;
  // The params of an initialize that passes for the default environment.
  std::string handshake_params() const;
  std::string initialize_line(std::string_view id = "init-1",
                              std::string_view request_id = "req-init-1") const;
};

// A well-formed permission grant as a JSON object text, for model configuration documents.
inline constexpr std::string_view kGrantJson =
    R"({"grantId":"g-1","userId":"u","tenantId":"t","projectId":"p","mode":"manual",)"
    R"("allow":["read_file"],"deny":[],"issuedAtMs":1,"expiresAtMs":2,)"
    R"("source":"control_plane","signature":"c2ln"})";

// SHA-256 of the worker binary, as sha256sum prints it.
std::string worker_binary_sha256();

}  // namespace zavik::worker::testing
