#include "worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/crypto.h"
#include "base/uuid.h"

namespace zavik::worker::testing {
namespace fs = std::filesystem;

WorkerProcess::WorkerProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, WorkerPipes pipes,
                             const std::string& binary) {
  ::signal(SIGPIPE, SIG_IGN);  // writing to an exited worker must fail, not kill the test
  int in[2], out[2], err[2];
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
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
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

WorkerProcess::~WorkerProcess() {
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool WorkerProcess::write(std::string_view bytes) {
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

void WorkerProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void WorkerProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  out_eof_ = true;
}

bool WorkerProcess::fill(std::chrono::steady_clock::time_point deadline) {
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

std::optional<std::string> WorkerProcess::read_frame(std::chrono::milliseconds limit) {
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

int WorkerProcess::wait_exit(std::chrono::milliseconds limit) {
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

std::string WorkerProcess::stderr_text() {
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

std::vector<std::string> WorkerProcess::remaining_frames() {
  std::vector<std::string> frames;
  while (auto f = read_frame(0ms)) frames.push_back(*f);
  if (!out_buf_.empty()) frames.push_back(out_buf_ + "<no line end>");
  return frames;
}

WorkerSandbox::WorkerSandbox() {
  dir = fs::temp_directory_path() / ("zavik-worker-test-" + base::uuid_v7());
  fs::create_directories(dir / "project");
  project_root = fs::canonical(dir / "project");
  store = fs::canonical(dir) / "sessions.db";
  auth_file = write_file("auth-token", "  " + token + "\n");
  std::string lower = project_root.string();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  fingerprint = base::sha256_hex(std::string_view(lower));
  env = {
      {"ZAVIK_WORKER_AUTH_FILE", auth_file.string()},
      {"ZAVIK_WORKER_ID", "worker-1"},
      {"ZAVIK_WORKER_TENANT_ID", "tenant-1"},
      {"ZAVIK_WORKER_USER_ID", "user-1"},
      {"ZAVIK_WORKER_ROLE", "owner"},
      {"ZAVIK_WORKER_MEMBERSHIP_VERSION", "mv-1"},
      {"ZAVIK_WORKER_PROJECT_ID", "proj-1"},
      {"ZAVIK_WORKER_PROJECT_ROOT", project_root.string()},
      {"ZAVIK_WORKER_ROOT_FINGERPRINT", fingerprint},
      {"ZAVIK_WORKER_SESSION_STORE", store.string()},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
}

WorkerSandbox::~WorkerSandbox() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

fs::path WorkerSandbox::write_file(const std::string& name, std::string_view content) {
  fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string WorkerSandbox::meta(std::string_view request_id) const {
  return R"({"protocolVersion":"zavik.agent/v1","authToken":")" + token +
         R"(","workerId":"worker-1","requestId":")" + std::string(request_id) + "\"}";
}

std::string WorkerSandbox::line(std::string_view id, std::string_view method,
                                std::string_view request_id, std::string_view params) const {
  std::string l = R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":")" +
                  std::string(method) + R"(","meta":)" + meta(request_id);
  if (!params.empty()) l += R"(,"params":)" + std::string(params);
  return l + "}";
}

std::string WorkerSandbox::handshake_params() const {
  return R"({"host":{"minProtocol":"zavik.agent/v1","maxProtocol":"zavik.agent/v1","buildHash":")" +
         std::string(64, 'a') + R"("},"scope":{"kind":"project","scopeId":"proj-1","rootFingerprint":")" +
         fingerprint +
         R"(","tenantId":"tenant-1","userId":"user-1","role":"owner","membershipVersion":"mv-1"}})";
}

std::string WorkerSandbox::initialize_line(std::string_view id, std::string_view request_id) const {
  return line(id, "initialize", request_id, handshake_params());
}

std::string worker_binary_sha256() { return base::sha256_file_hex(ZAVIK_WORKER_BINARY).value(); }

}  // namespace zavik::worker::testing
