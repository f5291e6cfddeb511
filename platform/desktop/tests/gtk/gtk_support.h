// Test support for the GTK backend, in-process: an application over a small test page, the
// loop pumped from the test's own thread until a condition holds (bounded, so a fault shows as a
// failure, not a hang), and scripts run in the page.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"
#include "platform/desktop/gtk_desktop_app.h"
#include "platform/environment.h"
#include "platform/path_service.h"

namespace platform::testing {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kGuard = 20s;

// Runs the loop's pending work until `done` holds; false when the guard ran out first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kGuard);
// Runs the loop for a while (for things that must not happen).
void pump_for(std::chrono::milliseconds span);

// The test page: served at "/index.html" under a policy that forbids inline scripts.
inline constexpr std::string_view kTestOrigin = "vessa://localhost";
DesktopConfig test_config();

struct TestApp {
  explicit TestApp(DesktopConfig config = test_config());
  ~TestApp();
  MapEnvironment env;
  FakePathService paths;
  std::filesystem::path root;
  std::unique_ptr<GtkDesktopApp> app;
  std::optional<int> exited;      // the exit action's code
  DesktopConfig pending_config_;  // what build_and_load builds
};

// Builds `t.app` and waits for the page of window "main" to have loaded.
void build_and_load(TestApp& t);

// `body` run in the page as an async function: its JSON result, or the error.
std::expected<json::Value, std::string> page_eval(GtkDesktopApp& app, std::string body,
                                                  std::string_view window = "main");

}  // namespace platform::testing
