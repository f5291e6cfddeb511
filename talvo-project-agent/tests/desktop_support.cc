/*
 * Implements the desktop test support. ShellHome lays out a temporary home with the fake sidecar
 * installed and reads the fake's log; ShellDriver runs the driver binary in that home over pipes.
 * ShellDriver::send tags each line with a counter id and reads output frames until one carries
 * that id, keeping every other frame in backlog, where channel_messages later looks for channel
 * messages. Both readers stop with what they have once a read times out after kGuard.
 */
#include "desktop_support.h"

#include <cstdlib>

#include "json/parse.h"
#include "json/writer.h"

namespace talvo::shell::testing {

// The TALVO_SHELL_DRIVER variable overrides the path built into the test binary.
fs::path shell_driver_binary() {
  if (const char* p = std::getenv("TALVO_SHELL_DRIVER")) return p;
  return TALVO_SHELL_DRIVER;
}

ShellHome::ShellHome() { install_fake(sidecar()); }

fs::path ShellHome::sidecar_log() const {
  return root / "data" / "com.talvo.project-agent" / "logs" / "talvo-api-sidecar.log";
}

fs::path ShellHome::autostart_entry() const {
  return root / "config" / "autostart" / "com.talvo.project-agent.desktop";
}

std::map<std::string, std::string> ShellHome::env() const {
  // Only these variables reach the driver, plus any sanitizer options set in this process. PATH
  // falls back to /usr/bin:/bin when it is unset.
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"TALVO_API_SIDECAR", sidecar().string()},
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// Waits for the listening line first, then takes the pid from the start line. Gives nullopt when
// the fake never logs that it is listening.
std::optional<int> ShellHome::sidecar_pid() const {
  auto start = wait_for_event(sidecar_log(), "listening");
  if (!start) return std::nullopt;
  return static_cast<int>(wait_for_event(sidecar_log(), "start")->get("pid")->as_u64());
}

std::size_t ShellHome::api_requests() const {
  std::size_t n = 0;
  for (const json::Value& e : log_events(sidecar_log())) {
    // Health probes are left out of the count.
    if (text_of(e, "event") == "request" && text_of(e, "target") != "/api/health") ++n;
  }
  return n;
}

namespace {
// Takes the environment by value, then overwrites or adds each changed key.
std::map<std::string, std::string> changed(std::map<std::string, std::string> env,
                                           const std::map<std::string, std::string>& changes) {
  for (const auto& [k, v] : changes) env[k] = v;
  return env;
}
}  // namespace

ShellDriver::ShellDriver(const ShellHome& home, std::vector<std::string> args,
                         const std::map<std::string, std::string>& env_changes)
    : PipeProcess(shell_driver_binary().string(), args, changed(home.env(), env_changes)) {}

json::Value ShellDriver::send(json::Object line) {
  // Ids count up from 1 for each driver and are sent as decimal strings.
  const std::string id = std::to_string(++next_id_);
  line.insert("id", json::Value(id));
  if (!write_line(json::to_string(json::Value(std::move(line))))) return json::Value();
  for (;;) {
    auto frame = read_frame(kGuard);
    if (!frame) return json::Value();
    auto v = json::parse(*frame);
    // A frame that is not JSON is kept in backlog as a string value.
    if (!v) {
      backlog.push_back(json::Value(*frame));
      continue;
    }
    const json::Value* got = v->get("id");
    // Only a string id equal to this call's ends the wait. Everything else, including answers to
    // lines sent with write_line, goes to backlog.
    if (got != nullptr && got->is_string() && got->as_string() == id) return std::move(*v);
    backlog.push_back(std::move(*v));
  }
}

json::Value ShellDriver::op(std::string_view op, json::Object fields) {
  fields.insert("op", json::Value(op));
  return send(std::move(fields));
}

json::Value ShellDriver::call(std::string_view command, json::Value args, std::string_view origin) {
  json::Object line;
  line.insert("op", json::Value("call"));
  line.insert("command", json::Value(command));
  line.insert("args", std::move(args));
  line.insert("origin", json::Value(origin));
  return send(std::move(line));
}

std::vector<json::Value> ShellDriver::channel_messages(std::uint64_t channel, std::size_t count) {
  for (;;) {
    std::vector<json::Value> got;
    // Rescans the whole backlog each round without removing anything, so messages found earlier
    // come back again. Fewer than `count` are returned when a read times out.
    for (const json::Value& v : backlog) {
      const json::Value* c = v.get("channel");
      if (c != nullptr && c->is_u64() && c->as_u64() == channel) got.push_back(*v.get("message"));
    }
    if (got.size() >= count) return got;
    auto frame = read_frame(kGuard);
    if (!frame) return got;
    auto v = json::parse(*frame);
    backlog.push_back(v ? std::move(*v) : json::Value(*frame));
  }
}

// Returns a copy of the first window labelled main.
json::Value main_window(const json::Value& state) {
  for (const json::Value& w : state.get("windows")->as_array()) {
    if (text_of(w, "label") == "main") return w;
  }
  return json::Value();
}

}  // namespace talvo::shell::testing
