// talvo-shell-driver: the shell's real start-up (run_desktop_shell) on the headless backend,
// driven by JSON lines on stdin, for black-box tests. Never installed.
//
// Options:
//   --fail=POINT        force a failure: dialog-plugin, updater-plugin, autostart-plugin,
//                       tray-menu, tray-icon, build (after setup), exit-request, show-window,
//                       hide-window, focus-window
//   --no-window-icon    the application context has no default window icon
//
// Input, one JSON object a line; every line carries an "id" (a string) and an "op":
//   {"id","op":"call","command","args"?,"window"?,"webview"?,"origin"?}   a page's call
//       (window and webview default to "main", origin to the application's own)
//   {"id","op":"close","window"?}                     a close request
//   {"id","op":"tray_item","item"}                    a tray menu item chosen
//   {"id","op":"tray_icon","kind","button"?,"state"?} a tray icon event: kind click,
//       double_click, enter, move, leave; button left, right, middle; state down, up
//   {"id","op":"reload","webview"?}                   the page goes (its channels fail)
//   {"id","op":"state"}                               nothing but the state
// Output, one JSON line each:
//   a call:       {"id","result":VALUE} | {"id","error":TEXT} | {"id","bytes":BASE64}
//   other ops:    {"id","state":STATE}, after the op has run on the event loop
//   channels:     {"channel":N,"webview":LABEL,"message":VALUE} as the messages come
//   bad input:    {"id"?,"driverError":TEXT}
// When stdin ends the driver ends with status 3 (the shell itself never ends on its own).
// Its stderr and every other exit status are the shell's.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "json/parse.h"
#include "json/writer.h"
#include "platform/credential_store.h"
#include "platform/desktop/headless_desktop_app.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/command_access_policy.h"
#include "talvo/shell/desktop_start.h"
#include "talvo/shell/embedded_assets.h"

namespace {

using json::Value;
using platform::HeadlessFault;

constexpr int kInputEndedExitCode = 3;

// Writes whole lines to stdout, one at a time.
class LineWriter {
 public:
  void write(const Value& v) {
    std::string line = json::to_string(v) + "\n";
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

Value object(std::vector<json::Object::Entry> entries) {
  return Value(json::Object::from_entries(std::move(entries)));
}

// A JSON text as a value; a text that is not JSON stays a string.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : Value(text);
}

class Observer final : public platform::HeadlessObserver {
 public:
  explicit Observer(LineWriter& out) : out_(out) {}
  void answered(std::string_view id, const platform::CommandAnswer& answer) override {
    using A = platform::CommandAnswer;
    if (auto* j = std::get_if<A::Json>(&answer.value)) {
      out_.write(object({{"id", Value(id)}, {"result", parsed(j->text)}}));
    } else if (auto* b = std::get_if<A::Bytes>(&answer.value)) {
      out_.write(object({{"id", Value(id)}, {"bytes", Value(base::base64_encode(b->data))}}));
    } else if (auto* e = std::get_if<A::Error>(&answer.value)) {
      out_.write(object({{"id", Value(id)}, {"error", Value(e->text)}}));
    }
  }
  void channel_message(std::string_view webview, std::uint64_t channel,
                       std::string_view text) override {
    out_.write(object({{"channel", Value::from_u64(channel)},
                       {"webview", Value(webview)},
                       {"message", parsed(text)}}));
  }

 private:
  LineWriter& out_;
};

Value state_value(const platform::HeadlessState& s) {
  json::Array windows;
  for (const auto& w : s.windows) {
    windows.push_back(
        object({{"label", Value(w.label)},
                {"title", Value(w.title)},
                {"visible", Value(w.visible)},
                {"focused", Value(w.focused)},
                {"focusRequests", Value::from_u64(static_cast<std::uint64_t>(w.focus_requests))}}));
  }
  Value tray;
  if (s.tray) {
    json::Array items;
    for (const auto& i : s.tray->items)
      items.push_back(object({{"id", Value(i.id)}, {"text", Value(i.text)}}));
    Value icon;
    if (s.tray->icon_size) {
      icon = object({{"width", Value::from_u64(s.tray->icon_size->first)},
                     {"height", Value::from_u64(s.tray->icon_size->second)}});
    }
    tray =
        object({{"tooltip", Value(s.tray->tooltip)},
                {"items", Value(std::move(items))},
                {"icon", std::move(icon)},
                {"menuOnLeftClick", Value(s.tray->menu_on_left_click)},
                {"menuOpened", Value::from_u64(static_cast<std::uint64_t>(s.tray->menu_opened))}});
  }
  json::Array plugins;
  for (const auto& p : s.plugins) plugins.push_back(Value(p));
  return object({{"built", Value(s.built)},
                 {"windows", Value(std::move(windows))},
                 {"tray", std::move(tray)},
                 {"plugins", Value(std::move(plugins))},
                 {"exitCode", s.exit_code ? Value::from_i64(*s.exit_code) : Value()}});
}

std::string text_member(const Value& v, std::string_view key, std::string_view fallback = "") {
  const Value* m = v.get(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string(fallback);
}

template <class E>
std::optional<E> word(const std::map<std::string, E, std::less<>>& words, std::string_view w) {
  auto it = words.find(w);
  if (it == words.end()) return std::nullopt;
  return it->second;
}

class Driver {
 public:
  Driver(platform::HeadlessDesktopApp& desktop, LineWriter& out) : desktop_(desktop), out_(out) {}

  void read_stdin() {
    std::string line;
    while (std::getline(std::cin, line)) handle(line);
    // As a user who walked away: the shell would keep running, the driver has nothing left.
    (void)desktop_.post([this] { desktop_.exit_now(kInputEndedExitCode); });
  }

 private:
  void refuse(const Value& id, std::string text) {
    out_.write(object({{"id", id}, {"driverError", Value(std::move(text))}}));
  }

  // Answers with the state once everything posted so far has run.
  void answer_state(const std::string& id) {
    (void)desktop_.post([this, id] {
      out_.write(object({{"id", Value(id)}, {"state", state_value(desktop_.state())}}));
    });
  }

  void handle(const std::string& line) {
    auto input = json::parse(line);
    if (!input || !input->is_object()) return refuse(Value(), "not a JSON object: " + line);
    const Value* id_value = input->get("id");
    if (id_value == nullptr || !id_value->is_string()) return refuse(Value(), "no id: " + line);
    const std::string id = id_value->as_string();
    const std::string op = text_member(*input, "op");

    if (op == "call") {
      platform::CommandCall call;
      call.command = text_member(*input, "command");
      const Value* args = input->get("args");
      call.arguments = args != nullptr ? *args : Value(json::Object());
      call.window_label = text_member(*input, "window", "main");
      call.webview_label = text_member(*input, "webview", call.window_label);
      call.origin = text_member(*input, "origin", talvo::shell::kAppOrigin);
      (void)desktop_.inject_call(id, std::move(call));
      return;
    }
    if (op == "close") {
      (void)desktop_.inject_close_request(text_member(*input, "window", "main"));
    } else if (op == "tray_item") {
      (void)desktop_.inject_tray_menu_event(text_member(*input, "item"));
    } else if (op == "tray_icon") {
      using K = platform::TrayIconEventKind;
      using B = platform::MouseButton;
      using S = platform::MouseButtonState;
      static const std::map<std::string, K, std::less<>> kinds = {{"click", K::Click},
                                                                  {"double_click", K::DoubleClick},
                                                                  {"enter", K::Enter},
                                                                  {"move", K::Move},
                                                                  {"leave", K::Leave}};
      static const std::map<std::string, B, std::less<>> buttons = {
          {"left", B::Left}, {"right", B::Right}, {"middle", B::Middle}};
      static const std::map<std::string, S, std::less<>> states = {{"down", S::Down},
                                                                   {"up", S::Up}};
      auto kind = word(kinds, text_member(*input, "kind"));
      auto button = word(buttons, text_member(*input, "button", "left"));
      auto state = word(states, text_member(*input, "state", "up"));
      if (!kind || !button || !state) return refuse(Value(id), "bad tray icon event: " + line);
      (void)desktop_.inject_tray_icon_event({*kind, *button, *state});
    } else if (op == "reload") {
      desktop_.close_page(text_member(*input, "webview", "main"));
    } else if (op != "state") {
      return refuse(Value(id), "unknown op: " + op);
    }
    answer_state(id);
  }

  platform::HeadlessDesktopApp& desktop_;
  LineWriter& out_;
};

std::optional<HeadlessFault> fault_named(std::string_view name) {
  static const std::map<std::string, HeadlessFault, std::less<>> faults = {
      {"dialog-plugin", HeadlessFault::DialogPlugin},
      {"updater-plugin", HeadlessFault::UpdaterPlugin},
      {"autostart-plugin", HeadlessFault::LaunchAtLoginPlugin},
      {"tray-menu", HeadlessFault::TrayMenu},
      {"tray-icon", HeadlessFault::TrayIcon},
      {"build", HeadlessFault::BuildAfterSetup},
      {"exit-request", HeadlessFault::ExitRequest},
      {"show-window", HeadlessFault::ShowWindow},
      {"hide-window", HeadlessFault::HideWindow},
      {"focus-window", HeadlessFault::FocusWindow},
  };
  return word(faults, name);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<HeadlessFault> faults;
  bool no_icon = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--no-window-icon") {
      no_icon = true;
    } else if (arg.starts_with("--fail=") && fault_named(arg.substr(7))) {
      faults.push_back(*fault_named(arg.substr(7)));
    } else {
      std::fprintf(stderr, "talvo-shell-driver: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  talvo::shell::AppHandle app(
      talvo::shell::linux_platform_services(std::make_unique<platform::MemoryCredentialStore>()));
  LineWriter out;
  Observer observer(out);
  platform::HeadlessDesktopApp desktop(app.environment(), app.paths(), &observer);
  for (HeadlessFault f : faults) desktop.fail(f);

  Driver driver(desktop, out);
  std::thread(&Driver::read_stdin, &driver).detach();

  talvo::shell::AppContextFactory make_context;
  if (no_icon) {
    make_context = [] {
      auto context = talvo::shell::create_app_context(talvo::shell::embedded_asset_table());
      context.default_window_icon.reset();
      return context;
    };
  }
  const int code = talvo::shell::run_desktop_shell(desktop, app, make_context);
  // The reader thread still uses what main owns: end here, as the shell's own exit does.
  std::fflush(stdout);  // not every stream: the reader thread holds stdin's lock
  std::fflush(stderr);
  ::_exit(code);
}
