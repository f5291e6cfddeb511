/*
 * Implements PipeProcess: posix_spawn starts the child on three pipes, and the parent keeps their
 * other ends. fill polls stdout until a deadline and appends to out_buf_, read_frame splits lines
 * off that buffer, and wait_exit drains stdout to its end before reaping, so lines read during the
 * wait stay available to remaining_frames. The destructor kills and reaps any child whose exit was
 * never collected.
 */
#include "base/testing/pipe_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace base::testing {

PipeProcess::PipeProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, PipeOptions pipes) {
  ::signal(SIGPIPE, SIG_IGN);  // writing to an exited child must fail, not kill the test
  int in[2], out[2], err[2];
  // O_CLOEXEC on all six ends keeps stray copies out of the child; the dup2 copies on descriptors
  // 0–2 do not inherit the flag, so only those stay open after exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // The flag belongs to the open pipe end, which the child's descriptor shares.
  if (pipes.nonblocking_stdin) ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  if (pipes.nonblocking_stdout) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // argv[0] is the binary path itself.
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  // The child gets only these variables, nothing from the parent's environment, in the map's
  // sorted order.
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so binary must be a path. The child's ends are closed in the
  // parent either way, so once the child exits no writer is left and reads on stdout see end of
  // file.
  int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

// Kills and reaps the child with a blocking waitpid when wait_exit never ran, so no zombie
// outlives the object.
PipeProcess::~PipeProcess() {
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Loops over partial writes; with SIGPIPE ignored, writing after the child closed its stdin fails
// with EPIPE and returns false, as does any call after close_stdin.
bool PipeProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{in_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PipeProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void PipeProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  out_eof_ = true;
}

// A deadline exactly reached still polls with 0 ms and reads what is ready, which remaining_frames
// relies on. A read of 0 bytes or a read error marks end of file; a poll timeout does not.
bool PipeProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (out_eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{out_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    out_eof_ = true;
    return false;
  }
  out_buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Lines already buffered come first; a line split across reads waits for its newline, and on
// nullopt any partial line stays buffered.
std::optional<std::string> PipeProcess::read_frame(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// The result is cached. Draining stdout lets a child blocked on a full pipe finish; if the
// deadline passes first, the child is killed and -1000 returned. A child killed by signal 9 gives
// -9.
int PipeProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return *exit_code_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out_eof_) {
    if (!fill(deadline) && !out_eof_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      exit_code_ = -1000;
      return *exit_code_;
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return *exit_code_;
}

// Reads until end of file, so it blocks until every writer of stderr has closed it.
std::string PipeProcess::stderr_text() {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// An unterminated tail is returned with a marker appended: "abc" becomes "abc<no line end>".
std::vector<std::string> PipeProcess::remaining_frames() {
  std::vector<std::string> frames;
  while (auto f = read_frame(0ms)) frames.push_back(*f);
  if (!out_buf_.empty()) frames.push_back(out_buf_ + "<no line end>");
  return frames;
}

}  // namespace base::testing
