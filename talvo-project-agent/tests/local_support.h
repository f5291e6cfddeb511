// Test support for the local API link: a throwaway application (temp folders, stand-in
// environment, folders and credential store, a real launcher that can be made to fail), the
// fake sidecar installed under a given name, its log read back as JSON events, a raw loopback
// HTTP exchange, and process checks.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "platform/credential_store.h"
#include "platform/environment.h"
#include "platform/path_service.h"
#include "platform/process_launcher.h"
#include "platform/unique_fd.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/local_api_readiness.h"

namespace talvo::shell::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds every wait on a child or a file, so a fault shows as a failure, not a hang.
inline constexpr std::chrono::milliseconds kGuard = 20s;

// The fake sidecar script (FAKE_SIDECAR_SCRIPT overrides the built-in path).
fs::path fake_sidecar_script();

// A fresh folder removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Copies the fake sidecar to `file` (folders made), executable.
void install_fake(const fs::path& file);
void write_file(const fs::path& file, std::string_view content);
// A stand-in npm in `folder` (put it first on the PATH): it writes its own pid to `pid_file`,
// then runs the fake sidecar with node as its child, not in its place, as npm runs a server.
// The fake's stdout is the shell's null device: FAKE_SIDECAR_LOG names its log.
void install_stand_in_npm(const fs::path& folder, const fs::path& pid_file);
std::string read_file(const fs::path& file);

// An application over stand-in services, with folders in its own temp folder:
//   resource = root/res, data = root/data, log = root/data/logs, exe = root/bin/shell,
//   cwd = root/cwd, temp = root/tmp.
// The environment holds PATH only, until a test sets more.
class TestApp {
 public:
  explicit TestApp(talvo::shell::LocalApiSources sources = LocalApiSources::system());
  ~TestApp();

  TempDir root;
  platform::MapEnvironment* env;
  platform::FakePathService* paths;
  platform::MemoryCredentialStore* credentials;
  platform::FaultyProcessLauncher* launcher;
  std::unique_ptr<platform::LinuxProcessLauncher> real_launcher;
  std::unique_ptr<AppHandle> app;

  LocalApiRuntime& local_api() { return app->local_api(); }
  std::expected<void, std::string> start() { return local_api().start_local_api_runtime(*app); }
  fs::path log_path() const { return root / "data" / "logs" / "talvo-api-sidecar.log"; }
  // Installs the fake as the packaged sidecar in the resource folder.
  fs::path install_resource_sidecar();
};

// The fake sidecar run directly by a test (no shell in between) on a free port or on `port`,
// with its own secret and epoch and its log in its own folder. `extra` adds variables
// (FAKE_SIDECAR_HEALTH, TALVO_SERVER_API_KEY, ...). Killed at the end. On the shell's port, in
// mode no_proof or stale_secret, it is a foreign service the shell must leave alone.
class FakeSidecar {
 public:
  explicit FakeSidecar(std::string_view mode, platform::EnvVariables extra = {},
                       std::optional<std::uint16_t> port = std::nullopt);
  ~FakeSidecar();
  FakeSidecar(const FakeSidecar&) = delete;
  FakeSidecar& operator=(const FakeSidecar&) = delete;

  fs::path log() const { return root_ / "log"; }
  std::vector<json::Value> events() const;
  // The logged requests (health requests once their response has closed).
  std::vector<json::Value> requests() const;
  // Still running (not ended, not a zombie).
  bool running() const;
  int pid() const;
  // Points the application at this fake in external mode: same port, secret and epoch.
  void serve_as_external(TestApp& app) const;

  const std::string secret = std::string(40, 'S');
  const std::string epoch = "fake-epoch-0123456789";
  std::uint16_t port = 0;
  bool ready = false;  // it logged that it listens

 private:
  TempDir root_;
  platform::MapEnvironment env_;
  platform::LinuxProcessLauncher launcher_{env_};
  platform::UniqueFd log_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// Stands in for the 250 ms pause between readiness or repair polls. It counts the pauses; the
// first one waits (bounded) until the shell's `nth` child (from 0, as its log counts them) has
// either started listening or ended, so that every poll after it meets that child in its
// settled state and the polls run without real waits.
class SettlingSleeper {
 public:
  // The application's log, and its local API to see its child end as the shell sees it.
  explicit SettlingSleeper(TestApp& app, std::size_t nth = 0);
  int pauses() const { return state_->pauses; }
  ReadinessSleeper sleeper() const;

 private:
  struct State {
    fs::path log;
    LocalApiRuntime* local_api;
    std::size_t nth;
    std::atomic<int> pauses{0};
  };
  std::shared_ptr<State> state_;
};

// Whether the shell's child has ended as the shell sees it: asked without forgetting the child,
// so that the shell's own next look still finds it ended. The program that the child runs can
// show as gone in /proc before the shell can see its child end.
bool child_ended(TestApp& app);
bool child_ended_within(TestApp& app, std::chrono::milliseconds limit);

// The JSON events of a sidecar log.
std::vector<json::Value> log_events(const fs::path& log);
// The nth (from 0) event named `name`, waiting for it up to kGuard.
std::optional<json::Value> wait_for_event(const fs::path& log, std::string_view name,
                                          std::size_t nth = 0);
std::string text_of(const json::Value& event, std::string_view key);
// The events named "request".
std::vector<json::Value> request_events(const fs::path& log);
// How many of them are health probes.
std::size_t health_requests(const fs::path& log);
// The value of the first header of a logged request with this name (ASCII case ignored).
std::optional<std::string> logged_header(const json::Value& request, std::string_view name);
// The names of a logged request's headers, in order, lower-cased.
std::vector<std::string> logged_header_names(const json::Value& request);

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};
// One HTTP/1.1 exchange on 127.0.0.1 over a plain socket ("Connection: close").
std::optional<HttpReply> http_exchange(
    std::uint16_t port, std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body = {});

// Gone, or a zombie that nobody waits for any more.
bool process_ended(int pid);
bool ends_within(int pid, std::chrono::milliseconds limit);

}  // namespace talvo::shell::testing
