// Test support for the shell's start-up and command surface: a throwaway home (XDG folders, the
// fake sidecar installed as TALVO_API_SIDECAR) and the talvo-shell-driver run in it over pipes,
// with its answers matched to its input lines by id.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/pipe_process.h"
#include "json/value.h"
#include "local_support.h"

namespace talvo::shell::testing {

fs::path shell_driver_binary();

class ShellHome {
 public:
  ShellHome();
  TempDir root;
  fs::path sidecar() const { return root / "bin" / "sidecar"; }
  fs::path sidecar_log() const;
  fs::path autostart_entry() const;
  // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, PATH, TALVO_API_SIDECAR and the sanitizers' options.
  std::map<std::string, std::string> env() const;
  // The fake's pid once it has started (waits for its log line).
  std::optional<int> sidecar_pid() const;
  // How many requests other than the health probe reached the fake.
  std::size_t api_requests() const;
};

class ShellDriver : public base::testing::PipeProcess {
 public:
  explicit ShellDriver(const ShellHome& home, std::vector<std::string> args = {},
                       const std::map<std::string, std::string>& env_changes = {});

  // Sends the line with a fresh "id"; the output line that answers it (null after kGuard, or
  // when the driver has ended). Lines that answer nothing asked here go to `backlog`.
  json::Value send(json::Object line);
  json::Value op(std::string_view op, json::Object fields = {});
  json::Value call(std::string_view command, json::Value args = json::Value(json::Object()),
                   std::string_view origin = "vessa://localhost");
  json::Value state() { return *op("state").get("state"); }
  // The backlog's channel messages for `channel`, waiting until there are `count`.
  std::vector<json::Value> channel_messages(std::uint64_t channel, std::size_t count);

  std::vector<json::Value> backlog;

 private:
  int next_id_ = 0;
};

// The state's window labelled "main" (null when there is none).
json::Value main_window(const json::Value& state);

}  // namespace talvo::shell::testing
