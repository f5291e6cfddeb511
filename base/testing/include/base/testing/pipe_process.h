// Test and benchmark harness for programs that speak newline-delimited text over their standard
// streams: runs a binary as a child over three pipes, writes lines to its stdin, reads its stdout
// lines ("frames") with a time limit (a guard against hangs, not a speed check), and collects
// its exit code and stderr.
//
// One thread drives one PipeProcess (a second thread may read stdout while the first writes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kPipeGuard = 60s;

// How the child's own ends of its stdin and stdout pipes are set up; a parent may hand it
// non-blocking ones.
struct PipeOptions {
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
};

class PipeProcess {
 public:
  // Starts `binary` with `args` after argv[0] and exactly the variables of `env`.
  PipeProcess(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, PipeOptions pipes = {});
  ~PipeProcess();
  PipeProcess(const PipeProcess&) = delete;
  PipeProcess& operator=(const PipeProcess&) = delete;

  // Writes all bytes (blocking); false once the child's stdin is closed.
  bool write(std::string_view bytes);
  bool write_line(std::string_view line) { return write(std::string(line) + "\n"); }
  void close_stdin();
  // Stops reading stdout for good (the child's writes then fail).
  void close_stdout();

  // The next stdout line without its "\n"; nullopt at end of output or after `limit`.
  std::optional<std::string> read_frame(std::chrono::milliseconds limit = kPipeGuard);
  // Sends one line and reads one frame.
  std::optional<std::string> request(std::string_view line) {
    if (!write_line(line)) return std::nullopt;
    return read_frame();
  }
  // Reads stdout to its end (kept for read_frame), then waits for the exit. The exit code, or
  // -signal, or -1000 when the guard ran out (the child is killed then).
  int wait_exit(std::chrono::milliseconds limit = kPipeGuard);
  // Everything the child wrote to stderr (after wait_exit).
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

}  // namespace base::testing
