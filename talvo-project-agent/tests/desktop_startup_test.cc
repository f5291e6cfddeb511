// The shell's start-up and exit, through the driver.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_support.h"
#include "talvo/shell/desktop_start.h"

namespace talvo::shell {
namespace {

using namespace testing;
using json::Value;

// Splits on '\n' without keeping the separators. A trailing newline adds no empty last line and
// empty text gives no lines, so one stderr line ending in a newline compares equal to a
// one-element vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The first state answer comes after start-up. The tray's items, tooltip and click setting are
// compared as exact JSON, and home.sidecar_pid() waits for the fake's listening and start log
// lines.
TEST(DesktopStartup, TrayWindowPluginsAndTheLocalApiAreUp) {
  ShellHome home;
  ShellDriver driver(home);
  const Value state = driver.state();
  EXPECT_TRUE(*main_window(state).get("visible") == Value(true));
  EXPECT_EQ(json::to_string(*state.get("plugins")), R"(["dialog","updater","autostart"])");
  const Value& tray = *state.get("tray");
  EXPECT_EQ(json::to_string(*tray.get("items")),
            R"([{"id":"show","text":"打开 Zavik"},{"id":"quit","text":"完全退出"}])");
  EXPECT_EQ(tray.get("tooltip")->as_string(), "Zavik background agent");
  EXPECT_EQ(*tray.get("menuOnLeftClick"), Value(false));
  EXPECT_TRUE(tray.get("icon")->is_object());
  EXPECT_TRUE(home.sidecar_pid());
}

// With --no-window-icon the tray keeps both of its menu items; only its icon is null.
TEST(DesktopStartup, WithoutAWindowIconTheTrayHasNoImage) {
  ShellHome home;
  ShellDriver driver(home, {"--no-window-icon"});
  const Value state = driver.state();
  EXPECT_TRUE(state.get("tray")->get("icon")->is_null());
  EXPECT_EQ(state.get("tray")->get("items")->as_array().size(), 2u);
}

// A sidecar path that does not exist still leaves the window shown and talvo_health answering.
// After the quit, stderr must hold exactly one line, built from the missing path.
TEST(DesktopStartup, MissingSidecarGivesOneStderrLineAndTheShellRuns) {
  ShellHome home;
  const fs::path missing = home.root / "no-such-sidecar";
  ShellDriver driver(home, {}, {{"TALVO_API_SIDECAR", missing.string()}});
  const Value state = driver.state();
  EXPECT_TRUE(*main_window(state).get("visible") == Value(true));
  EXPECT_EQ(state.get("tray")->get("items")->as_array().size(), 2u);
  EXPECT_EQ(driver.call("talvo_health").get("result")->as_string(), "ok");
  driver.op("tray_item", json::Object::from_entries({{"item", Value("quit")}}));
  EXPECT_EQ(driver.wait_exit(), 0);
  EXPECT_EQ(lines_of(driver.stderr_text()),
            std::vector<std::string>{"Desktop startup failed to start local API: TALVO_API_SIDECAR "
                                     "does not point to an executable file: " +
                                     missing.string()});
}

// Each block ends its driver before the next one starts. The first run's file is the reference:
// both a deleted file and one with Hidden=true appended must be rewritten to it byte for byte.
TEST(DesktopStartup, AutostartEntryIsWrittenAgainAtEveryStart) {
  ShellHome home;
  const std::string exec = "Exec=" + shell_driver_binary().string() + "\n";
  std::string first;
  {
    ShellDriver driver(home);
    driver.state();
    first = read_file(home.autostart_entry());
    EXPECT_NE(first.find(exec), std::string::npos) << first;
    EXPECT_EQ(first.find("Hidden"), std::string::npos);
  }
  // Removed, or turned off by the user: the next start puts it back as it was.
  fs::remove(home.autostart_entry());
  {
    ShellDriver driver(home);
    driver.state();
    EXPECT_EQ(read_file(home.autostart_entry()), first);
  }
  std::ofstream(home.autostart_entry(), std::ios::app) << "Hidden=true\n";
  {
    ShellDriver driver(home);
    driver.state();
    EXPECT_EQ(read_file(home.autostart_entry()), first);
  }
  // An entry that cannot be written does not stop the start.
  fs::remove(home.autostart_entry());
  // A directory in the file's place makes the write fail, and the driver must still answer
  // talvo_health.
  fs::create_directories(home.autostart_entry());
  ShellDriver driver(home);
  EXPECT_EQ(driver.call("talvo_health").get("result")->as_string(), "ok");
}

// Each fault flag must make the driver exit with kFatalExitCode and print one stderr line:
// kDesktopFatalMessage, a colon and the case's text. Faults raised inside the setup hook carry
// that hook's prefix.
TEST(DesktopStartup, FailuresWhileBuildingEndWithTheFatalText) {
  struct Case {
    const char* fault;
    std::string error;
    bool sidecar_started;  // the build failed after the local API was started
  };
  const Case cases[] = {
      {"dialog-plugin", "the dialog plugin could not be initialised", false},
      {"updater-plugin", "the setup hook failed: the updater plugin could not be initialised",
       false},
      {"autostart-plugin", "the setup hook failed: the autostart plugin could not be initialised",
       false},
      {"tray-menu", "the setup hook failed: the tray menu could not be built", false},
      {"tray-icon", "the setup hook failed: the tray icon could not be created", false},
      {"build", "the event loop could not be created", true},
  };
  // Of these faults only the build one comes after the local API has started, so only it leaves a
  // sidecar log in the fresh home.
  for (const Case& c : cases) {
    ShellHome home;
    ShellDriver driver(home, {std::string("--fail=") + c.fault});
    EXPECT_EQ(driver.wait_exit(), kFatalExitCode) << c.fault;
    EXPECT_EQ(lines_of(driver.stderr_text()),
              std::vector<std::string>{std::string(kDesktopFatalMessage) + ": " + c.error})
        << c.fault;
    // The child that stop ended is checked in process (DesktopExitOrder); its log shows it ran.
    EXPECT_EQ(fs::exists(home.sidecar_log()), c.sidecar_started) << c.fault;
  }
}

// Both exit routes are run with and without a failing exit request. Each must end with status 0,
// the sidecar process gone and nothing on stderr.
TEST(DesktopExit, QuitAndBackgroundExitEndWithZeroAndTakeTheSidecarAlong) {
  struct Case {
    const char* name;
    bool by_command;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"tray quit", false, {}},
      {"talvo_background_exit", true, {}},
      {"tray quit, exit request undeliverable", false, {"--fail=exit-request"}},
      {"talvo_background_exit, exit request undeliverable", true, {"--fail=exit-request"}},
  };
  for (const Case& c : cases) {
    ShellHome home;
    ShellDriver driver(home, c.args);
    auto sidecar = home.sidecar_pid();
    ASSERT_TRUE(sidecar) << c.name;
    // Hiding the window first means the exit comes while only the tray is left.
    driver.op("close");  // from the tray, as a user would
    if (c.by_command) {
      // These lines are written raw with the id x instead of going through send, so no answer is
      // awaited and the driver may end before it replies.
      driver.write_line(R"({"id":"x","op":"call","command":"talvo_background_exit"})");
    } else {
      driver.write_line(R"({"id":"x","op":"tray_item","item":"quit"})");
    }
    EXPECT_EQ(driver.wait_exit(), 0) << c.name;
    EXPECT_TRUE(process_ended(*sidecar)) << c.name;
    EXPECT_EQ(driver.stderr_text(), "") << c.name;
  }
}

}  // namespace
}  // namespace talvo::shell
