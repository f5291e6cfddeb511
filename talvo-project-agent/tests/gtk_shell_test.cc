// The shell as main runs it (run_desktop_shell), in this process, on the GTK backend with the
// Secret Service store and the fake sidecar as its local API, inside the desktop test session.
// The loop runs on the test's main thread; a driving thread checks the window, the embedded
// page under its policy, the bridge, the session vault in the keyring, a channel through the
// real event-stream relay, the close and show behaviour and the tray, then leaves through
// exit_application.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "base/testing/pipe_process.h"
#include "json/parse.h"
#include "json/writer.h"
#include "local_support.h"
#include "platform/desktop/gtk_desktop_app.h"
#include "platform/secret_service_credential_store.h"
#include "talvo/shell/app_context.h"
#include "talvo/shell/desktop_start.h"
#include "talvo/shell/desktop_window.h"
#include "talvo/shell/window_icon.h"

extern char** environ;

namespace talvo::shell {
namespace {

using namespace testing;
using json::Value;

// Runs work on the loop thread from the driving thread and waits for it (bounded).
class Loop {
 public:
  explicit Loop(platform::GtkDesktopApp& app) : app_(app) {}

  template <typename F>
  auto run(F f) -> std::optional<decltype(f())> {
    using R = decltype(f());
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    if (!app_.post([done, f = std::move(f)]() mutable { done->set_value(f()); })) {
      return std::nullopt;
    }
    if (result.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  // `body` in the main window's page as an async function.
  std::expected<Value, std::string> page(std::string body) {
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto result = done->get_future();
    auto posted = app_.post([this, done, body = std::move(body)] {
      app_.run_page_script("main", body, [done](auto r) { done->set_value(std::move(r)); });
    });
    if (!posted || result.wait_for(kGuard) != std::future_status::ready) {
      return std::unexpected(std::string("the page did not answer"));
    }
    auto text = result.get();
    if (!text) return std::unexpected(text.error());
    auto value = json::parse(*text);
    if (!value) return std::unexpected("not JSON: " + *text);
    return std::move(*value);
  }

 private:
  platform::GtkDesktopApp& app_;
};

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::pair<int, int> window_size(GtkWidget* window) {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  return {w, h};
}

// secret-tool, another client of the Secret Service: its standard output as it is.
std::string secret_tool(const std::vector<std::string>& args, std::string_view input = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (auto eq = v.find('='); eq != std::string_view::npos) {
      env.emplace(v.substr(0, eq), v.substr(eq + 1));
    }
  }
  base::testing::PipeProcess p("/usr/bin/secret-tool", args, env);
  p.write(input);
  p.close_stdin();
  if (p.wait_exit() != 0) return "<failed: " + p.stderr_text() + ">";
  std::string out;
  for (std::string line : p.remaining_frames()) {
    if (line.ends_with("<no line end>")) {
      out += line.substr(0, line.size() - 13);
    } else {
      out += line + "\n";
    }
  }
  return out;
}

fs::path sidecar_log() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return fs::path(data != nullptr ? data : "/nonexistent") / "com.talvo.project-agent" / "logs" /
         "talvo-api-sidecar.log";
}

void drive(platform::GtkDesktopApp& desktop, AppHandle& app, Loop& loop) {
  // The embedded UI from the application's own origin.
  ASSERT_TRUE(eventually([&] {
    auto state = loop.page("return location.origin + ' ' + document.readyState");
    return state && *state == Value("vessa://localhost complete");
  })) << "the embedded page did not load";

  // The window as the application context declares it.
  auto window = loop.run([&] {
    GtkWidget* w = desktop.native_window("main");
    return std::make_pair(std::string(gtk_window_get_title(GTK_WINDOW(w))), window_size(w));
  });
  ASSERT_TRUE(window);
  EXPECT_EQ(window->first, "Zavik");
  EXPECT_EQ(window->second, std::make_pair(1240, 860));
  loop.run([&] {
    gtk_window_resize(GTK_WINDOW(desktop.native_window("main")), 500, 500);
    return 0;
  });
  EXPECT_TRUE(eventually([&] {
    return loop.run([&] { return window_size(desktop.native_window("main")); }) ==
           std::make_pair(960, 700);
  }));
  // The window and the tray show the icon's pixels where they lie.
  const std::uint8_t* icon_pixels = default_window_icon()->rgba.data();
  auto icons = loop.run([&] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* tray = desktop.tray_kind() == platform::TrayKind::StatusIcon
                          ? gtk_status_icon_get_pixbuf(GTK_STATUS_ICON(desktop.native_tray()))
                          : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    GdkPixbuf* own = gtk_window_get_icon(GTK_WINDOW(desktop.native_window("main")));
    return std::make_pair(own ? gdk_pixbuf_read_pixels(own) : nullptr,
                          tray ? gdk_pixbuf_read_pixels(tray) : nullptr);
  });
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->first, icon_pixels);
  EXPECT_EQ(icons->second, icon_pixels);

  // The theme script ran under the page's policy, which admits it by its hash alone.
  EXPECT_TRUE(eventually([&] {
    auto theme = loop.page("return document.documentElement.getAttribute('data-theme')");
    return theme && (*theme == Value("light") || *theme == Value("dark"));
  }));

  // The bridge: an own command, an unknown one.
  const std::string call =
      "try { return {ok: await window.__VESSA_BRIDGE__.invoke(NAME)}; } "
      "catch (e) { return {error: e}; }";
  auto health = loop.page(std::string(call).replace(call.find("NAME"), 4, "'talvo_health'"));
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(json::to_string(*health), R"({"ok":"ok"})");
  auto unknown = loop.page(std::string(call).replace(call.find("NAME"), 4, "'talvo_nope'"));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(json::to_string(*unknown), R"({"error":"Command talvo_nope not found"})");

  // The session vault through the page, kept in the Secret Service where other processes see it.
  auto vault = [&](std::string_view command, std::string_view args) {
    auto r = loop.page("try { return {ok: await window.__VESSA_BRIDGE__.invoke('" +
                       std::string(command) + "', " + std::string(args) +
                       ")}; } catch (e) { return {error: e}; }");
    return r ? json::to_string(*r) : r.error();
  };
  EXPECT_EQ(vault("zavik_session_set", "{token: '  tok-1  '}"), R"({"ok":null})");
  EXPECT_EQ(vault("zavik_session_get", "{}"), R"({"ok":"tok-1"})");
  EXPECT_EQ(secret_tool({"lookup", "service", "Zavik", "account", "local-api-session"}), "tok-1");
  EXPECT_EQ(vault("zavik_session_delete", "{}"), R"({"ok":null})");
  EXPECT_EQ(vault("zavik_session_get", "{}"), R"({"ok":null})");
  EXPECT_EQ(
      secret_tool({"store", "--label=by hand", "service", "Zavik", "account", "local-api-session"},
                  "tok-2"),
      "");
  EXPECT_EQ(vault("zavik_session_get", "{}"), R"({"ok":"tok-2"})");

  // Three events of the sidecar's stream through the relay, on a channel, in order, and the
  // call's answer after them.
  ASSERT_TRUE(wait_for_event(sidecar_log(), "listening")) << "the local API did not start";
  auto streamed = loop.page(R"JS(
    const seen = [];
    const onEvent = new window.__VESSA_BRIDGE__.Channel();
    onEvent.onmessage = (m) => seen.push(m);
    const request = {method: "POST", path: "/api/stream", body: {chunks: [
      {text: "event: a\ndata: 1\n\n"},
      {text: "event: b\ndata: {\"x\": 2}\n\n", pause: 20},
      {text: "data: \"three\"\n\n", pause: 20}]}};
    const answer = await window.__VESSA_BRIDGE__.invoke("talvo_api_stream", {request, onEvent});
    return {answer, seen};
  )JS");
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(json::to_string(*streamed),
            R"({"answer":null,"seen":[{"data":1,"event":"a"},{"data":{"x":2},"event":"b"},)"
            R"({"data":"three","event":"message"}]})");

  // A picture for the log, not compared, once the page has painted.
  (void)loop.page(
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      " return null");
  const fs::path shot = fs::path(TALVO_SCREENSHOT_DIR) / "shell-main-window.png";
  fs::create_directories(shot.parent_path());
  if (std::system(("import -window root " + shot.string() + " 2>/dev/null").c_str()) == 0) {
    std::cout << "screenshot: " << shot.string() << "\n";
  }

  // Closing hides the window; the shell and its sidecar stay; "show" brings the window back.
  auto sidecar = wait_for_event(sidecar_log(), "start");
  ASSERT_TRUE(sidecar);
  const int sidecar_pid = static_cast<int>(sidecar->get("pid")->as_u64());
  loop.run([&] {
    gtk_window_close(GTK_WINDOW(desktop.native_window("main")));
    return 0;
  });
  EXPECT_TRUE(eventually(
      [&] { return loop.run([&] { return *desktop.window_visible("main"); }) == false; }));
  EXPECT_TRUE(loop.run([&] { return desktop.has_window("main"); }).value_or(false));
  EXPECT_FALSE(process_ended(sidecar_pid));
  EXPECT_EQ(*loop.page("return document.readyState"), Value("complete"));
  loop.run([&] {
    show_main_window(desktop);
    return 0;
  });
  EXPECT_TRUE(eventually(
      [&] { return loop.run([&] { return *desktop.window_visible("main"); }) == true; }));

  // The tray's "quit": the sidecar is stopped, then the loop ends.
  loop.run([&] {
    exit_application(desktop, app);
    return 0;
  });
  EXPECT_TRUE(ends_within(sidecar_pid, 2s));
}

TEST(GtkShell, WindowPageBridgeVaultChannelAndCloseOnTheRealDesktop) {
  TempDir root;
  install_fake(root / "bin" / "sidecar");
  // Read by the shell's environment service; set before any thread runs.
  ASSERT_EQ(::setenv("TALVO_API_SIDECAR", (root / "bin" / "sidecar").c_str(), 1), 0);
  AppHandle app(
      linux_platform_services(std::make_unique<platform::SecretServiceCredentialStore>()));
  std::optional<int> exited;
  platform::GtkDesktopApp desktop(app.environment(), app.paths(), [&](int code) { exited = code; });
  Loop loop(desktop);
  std::thread driver([&] {
    drive(desktop, app, loop);
    // Whatever failed above, the loop ends.
    (void)desktop.request_exit(0);
  });
  const int code = run_desktop_shell(desktop, app);
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(exited, 0);
}

}  // namespace
}  // namespace talvo::shell
