/*
 * Drives an in-process GTK application for tests: it gives the app a temporary home and a config
 * whose only asset is one HTML page, served under a policy that allows only same-origin scripts.
 * Helpers spin the default main context from the test thread until a condition holds.
 * build_and_load builds the pending config, then polls the page through page_eval until the page
 * reports the test origin's index URL and a complete ready state; page_eval waits for
 * run_page_script's callback by pumping, then parses the reply as JSON.
 */
#include "gtk_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "json/parse.h"

namespace platform::testing {

// Checks `done` before each iteration, so a condition that already holds returns at once without
// touching the loop; when the context had nothing to dispatch it sleeps 1 ms instead of spinning.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The guard is the span plus one second, so normally the elapsed span, not the guard, ends the
// wait.
void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  (void)pump_until([&] { return std::chrono::steady_clock::now() > end; }, span + 1s);
}

DesktopConfig test_config() {
  DesktopConfig config;
  config.product_name = "Zavik test";
  config.version = "9.8.7";
  config.identifier = "org.zavik.gtk-test";
  WindowConfig w;
  w.label = "main";
  w.title = "Zavik";
  w.url = "index.html";
  w.width = 1240;
  w.height = 860;
  w.min_width = 960;
  w.min_height = 700;
  config.windows.push_back(w);
  config.app_origin = kTestOrigin;
  // Only "/index.html" is served; the page's inline script would mark the root element's dataset,
  // while the response's policy allows only same-origin scripts.
  config.assets = [](std::string_view path) -> std::optional<AssetResponse> {
    if (path != "/index.html") return std::nullopt;
    const std::string page =
        "<!doctype html><html><head><meta charset=\"utf-8\">"
        "<script>document.documentElement.dataset.inline = 'ran'</script></head>"
        "<body>test page</body></html>";
    return AssetResponse{"text/html",
                         {page.begin(), page.end()},
                         {{"Content-Security-Policy", "default-src 'self'; script-src 'self'"}}};
  };
  return config;
}

TestApp::TestApp(DesktopConfig config) {
  char pattern[] = "/tmp/gtk-app.XXXXXX";
  // mkdtemp replaces the X's in `pattern` in place and returns it, so root names a fresh directory
  // that the destructor removes.
  root = ::mkdtemp(pattern);
  paths.data = root / "data";
  paths.exe = std::filesystem::path("/usr/bin/true");
  env.set("HOME", (root / "home").string()).set("XDG_CONFIG_HOME", (root / "config").string());
  // The exit action only records the code in `exited`.
  app = std::make_unique<GtkDesktopApp>(env, paths, [this](int code) { exited = code; });
  pending_config_ = std::move(config);
}

TestApp::~TestApp() {
  // The app is destroyed before the directory it was given is removed.
  app.reset();
  std::filesystem::remove_all(root);
}

void build_and_load(TestApp& t) {
  auto built = t.app->build(std::move(t.pending_config_));
  ASSERT_TRUE(built) << built.error();
  // Polls until the page reads "<origin>/index.html complete"; a failed evaluation or any other
  // text keeps the loop pumping until the guard runs out.
  ASSERT_TRUE(pump_until([&] {
    auto state = page_eval(*t.app, "return location.href + ' ' + document.readyState");
    return state && state->is_string() &&
           state->as_string() == std::string(kTestOrigin) + "/index.html complete";
  })) << "the test page did not load";
}

std::expected<json::Value, std::string> page_eval(GtkDesktopApp& app, std::string body,
                                                  std::string_view window) {
  std::optional<std::expected<std::string, std::string>> result;
  app.run_page_script(window, std::move(body),
                      [&](std::expected<std::string, std::string> r) { result = std::move(r); });
  // The callback fills `result` from inside the loop, so pumping until it holds a value is the
  // wait; if the guard runs out the call reports "timed out".
  if (!pump_until([&] { return result.has_value(); })) return std::unexpected("timed out");
  if (!*result) return std::unexpected(result->error());
  // The script's text reply is parsed as JSON; text that does not parse comes back in the error
  // after "not JSON: ".
  auto value = json::parse(**result);
  if (!value) return std::unexpected("not JSON: " + **result);
  return std::move(*value);
}

}  // namespace platform::testing
