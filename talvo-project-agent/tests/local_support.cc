/*
 * Builds test fixtures for the local API runtime. TestApp wires a fake environment, paths and
 * credential store, plus a fault-injecting launcher over the real Linux launcher, into an
 * AppHandle. Other helpers install the fake sidecar script as executables, and FakeSidecar runs
 * that script on its own. The fake writes one JSON object per line into a log, which log_events,
 * wait_for_event and request_events parse again on each poll, bounded by kGuard. A small HTTP/1.1
 * client and /proc-based process checks let tests talk to a child and see it end.
 */
#include "local_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/uuid.h"
#include "json/parse.h"
#include "platform/unique_fd.h"

namespace talvo::shell::testing {

fs::path fake_sidecar_script() {
  // The environment variable overrides the build-time script location.
  if (const char* p = std::getenv("FAKE_SIDECAR_SCRIPT")) return p;
  return FAKE_SIDECAR_SCRIPT;
}

TempDir::TempDir() {
  // The UUID v7 suffix gives each fixture its own folder, even across repeated or parallel runs.
  path_ = fs::temp_directory_path() / ("talvo-local-api-" + base::uuid_v7());
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing from the destructor.
  fs::remove_all(path_, ec);
}

void install_fake(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // Replaces any earlier file. Owner gets all rights and the group read and execute, while others
  // get none.
  fs::copy_file(fake_sidecar_script(), file, fs::copy_options::overwrite_existing);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void install_stand_in_npm(const fs::path& folder, const fs::path& pid_file) {
  install_fake(folder / "server.js");
  write_file(folder / "npm", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nnode '" +
                                 (folder / "server.js").string() + "'\n");
  fs::permissions(folder / "npm", fs::perms::owner_all);
}

void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  // A temporary stream writes and closes at once, and a failed open is not reported.
  std::ofstream(file, std::ios::binary) << content;
}

std::string read_file(const fs::path& file) {
  // A file that can't be opened yields an empty string.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each fake is created, a raw pointer kept for the tests, and ownership moved into the AppHandle.
// The launcher pointer is the fault wrapper around real_launcher, which stays owned here.
TestApp::TestApp(LocalApiSources sources) {
  auto e = std::make_unique<platform::MapEnvironment>();
  // PATH is copied from the real process, with a fallback, so children can find sh and node.
  e->set("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  env = e.get();
  auto p = std::make_unique<platform::FakePathService>();
  p->resource = root / "res";
  p->data = root / "data";
  p->log = root / "data" / "logs";
  p->exe = root / "bin" / "shell";
  p->cwd = root / "cwd";
  p->temp = root / "tmp";
  paths = p.get();
  auto c = std::make_unique<platform::MemoryCredentialStore>();
  credentials = c.get();
  real_launcher = std::make_unique<platform::LinuxProcessLauncher>(*env);
  auto l = std::make_unique<platform::FaultyProcessLauncher>(*real_launcher);
  launcher = l.get();
  app = std::make_unique<AppHandle>(
      PlatformServices{std::move(e), std::move(p), std::move(c), std::move(l)}, std::move(sources));
}

// Resetting in the body ends the app before the remaining members, including real_launcher, which
// its launcher wraps.
TestApp::~TestApp() { app.reset(); }

fs::path TestApp::install_resource_sidecar() {
  fs::path file = root / "res" / "talvo-api-sidecar";
  install_fake(file);
  return file;
}

// Lines that don't parse as JSON are skipped, so other output in the log is ignored.
std::vector<json::Value> log_events(const fs::path& log) {
  std::vector<json::Value> out;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

// The whole log is re-read every 10 ms until kGuard expires. The do-while makes at least one pass.
std::optional<json::Value> wait_for_event(const fs::path& log, std::string_view name,
                                          std::size_t nth) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  do {
    std::size_t seen = 0;
    for (auto& e : log_events(log)) {
      const json::Value* ev = e.get("event");
      // seen++ == nth compares before counting, so nth 0 returns the first match and 1 the second.
      if (ev != nullptr && ev->is_string() && ev->as_string() == name && seen++ == nth) return e;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool child_ended(TestApp& app) { return !app.local_api().local_api_process_alive(); }

// The check runs before the deadline test, so a child that ends just in time still counts.
bool child_ended_within(TestApp& app, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child_ended(app)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The state is shared so that every copy of the sleeper uses one pause counter.
SettlingSleeper::SettlingSleeper(TestApp& app, std::size_t nth)
    : state_(std::make_shared<State>(app.log_path(), &app.local_api(), nth)) {}

ReadinessSleeper SettlingSleeper::sleeper() const {
  // Only the first pause waits: first for the nth start event, then until more than nth listening
  // events exist or the child has died. Later pauses return at once. Each pause returns whether
  // the token is still uncancelled.
  return [state = state_](std::chrono::milliseconds, const base::CancellationToken& token) {
    if (state->pauses++ > 0) return !token.is_cancelled();
    if (!wait_for_event(state->log, "start", state->nth)) return !token.is_cancelled();
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t listening = 0;
      for (const auto& e : log_events(state->log)) listening += text_of(e, "event") == "listening";
      // An earlier child logged its own line: this one's is the nth.
      if (listening > state->nth || !state->local_api->local_api_process_alive()) break;
      std::this_thread::sleep_for(5ms);
    }
    return !token.is_cancelled();
  };
}

std::string text_of(const json::Value& event, std::string_view key) {
  const json::Value* v = event.get(key);
  // A missing or non-string value gives a marker text that matches no real value.
  return v != nullptr && v->is_string() ? v->as_string() : std::string("<not a text>");
}

FakeSidecar::FakeSidecar(std::string_view mode, platform::EnvVariables extra,
                         std::optional<std::uint16_t> on_port) {
  env_.set("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  env_.set("FAKE_SIDECAR_MODE", std::string(mode));
  // Reserves a random port unless the caller supplies one.
  port = on_port ? *on_port : reserve_random_port().value();
  env_.set("PORT", std::to_string(port));
  env_.set("TALVO_DESKTOP_BRIDGE_SECRET", secret);
  env_.set("TALVO_DESKTOP_BRIDGE_EPOCH", epoch);
  // extra is applied last, so it can override any entry set above.
  for (auto& [k, v] : extra) env_.set(k, v);
  install_fake(root_ / "fake");
  // Append mode keeps the events of earlier runs in the same log.
  log_ = platform::UniqueFd(::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  platform::LaunchOptions o;
  o.program = root_ / "fake";
  o.stdout_fd = log_.get();
  child_ = std::move(launcher_.start(o).value());
  // ready tells whether the fake logged listening before kGuard ran out.
  ready = wait_for_event(log(), "listening").has_value();
}

// Kills and reaps the child, waiting at most kGuard, and ignores both results.
FakeSidecar::~FakeSidecar() {
  (void)child_->kill();
  (void)child_->wait_for(kGuard);
}

std::vector<json::Value> FakeSidecar::events() const { return log_events(log()); }
std::vector<json::Value> FakeSidecar::requests() const { return request_events(log()); }
int FakeSidecar::pid() const { return child_->pid(); }
// Checks by pid through /proc, so a zombie counts as ended.
bool FakeSidecar::running() const { return !process_ended(child_->pid()); }

// Points the app at this fake in external mode, with its port, secret and epoch.
void FakeSidecar::serve_as_external(TestApp& app) const {
  app.env->set("TALVO_DESKTOP_EXTERNAL_API", "1");
  app.env->set("TALVO_API_PORT", std::to_string(port));
  app.env->set("TALVO_DESKTOP_BRIDGE_SECRET", secret);
  app.env->set("TALVO_DESKTOP_BRIDGE_EPOCH", epoch);
}

std::vector<json::Value> request_events(const fs::path& log) {
  std::vector<json::Value> out;
  for (auto& e : log_events(log)) {
    if (text_of(e, "event") == "request") out.push_back(std::move(e));
  }
  return out;
}

std::size_t health_requests(const fs::path& log) {
  std::size_t n = 0;
  // Counts requests whose target is exactly /api/health.
  for (const auto& e : request_events(log)) n += text_of(e, "target") == "/api/health";
  return n;
}

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// Header names compare case-insensitively. Logged headers are [name, value] pairs, and the first
// match wins.
std::optional<std::string> logged_header(const json::Value& request, std::string_view name) {
  const json::Value* headers = request.get("headers");
  if (headers == nullptr || !headers->is_array()) return std::nullopt;
  for (const auto& h : headers->as_array()) {
    if (lower(h.as_array()[0].as_string()) == lower(std::string(name))) {
      return h.as_array()[1].as_string();
    }
  }
  return std::nullopt;
}

std::vector<std::string> logged_header_names(const json::Value& request) {
  std::vector<std::string> out;
  const json::Value* headers = request.get("headers");
  if (headers == nullptr || !headers->is_array()) return out;
  for (const auto& h : headers->as_array()) out.push_back(lower(h.as_array()[0].as_string()));
  return out;
}

// Exact comparison, while http_exchange stores lowercased names, so callers must pass names in
// lowercase.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<HttpReply> http_exchange(
    std::uint16_t port, std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  // Connection: close makes the server end the stream, which the read loop treats as the end of
  // the reply.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request += body;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a short send counts as failure.
  if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  // Reads until the peer closes, polling for the time that remains. A timeout, a poll error or a
  // read error yields nullopt.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{sock.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  auto head_end = raw.find("\r\n\r\n");
  // At least 12 bytes are needed for the status digits at offset 9: in "HTTP/1.1 200 OK", offset 9
  // begins 200.
  if (head_end == std::string::npos || raw.size() < 12) return std::nullopt;
  HttpReply reply;
  reply.status = std::atoi(raw.c_str() + 9);
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);  // status line
  bool chunked = false;
  while (std::getline(head, line)) {
    // getline splits on \n only, so CRLF lines keep a trailing \r.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "transfer-encoding" && value == "chunked") chunked = true;
    reply.headers.emplace_back(std::move(name), std::move(value));
  }
  std::string rest = raw.substr(head_end + 4);
  if (!chunked) {
    reply.body = std::move(rest);
    return reply;
  }
  // Each chunk is a hex size line, then that many bytes and CRLF. For "5\r\nhello\r\n0\r\n\r\n":
  // size 5 appends hello, pos moves to 1+2+5+2=10, and the 0 there ends the loop.
  for (std::size_t pos = 0;;) {
    auto eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    std::size_t size = std::strtoul(rest.c_str() + pos, nullptr, 16);
    if (size == 0) break;
    reply.body += rest.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return reply;
}

bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // A missing /proc entry means the process is gone.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter sits two past the last ')', since the command name in parentheses may itself
  // hold spaces or ')'. Z marks a zombie, which counts as ended.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 10 ms. The check precedes the deadline test, so an end found at the limit still
// counts.
bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace talvo::shell::testing
