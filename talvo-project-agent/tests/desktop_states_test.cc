// The shell's window and tray states, through the driver: the real start-up on the headless
// backend with the fake sidecar as its local API.
#include <gtest/gtest.h>

#include "desktop_support.h"

namespace talvo::shell {
namespace {

using namespace testing;
using json::Value;

// Wraps key/value entries as a json::Object for the op helpers.
json::Object fields(std::vector<json::Object::Entry> entries) {
  return json::Object::from_entries(std::move(entries));
}

// Each helper is true only when the field holds the JSON value true, so any other value counts as
// false.
bool visible(const Value& state) { return *main_window(state).get("visible") == Value(true); }
bool focused(const Value& state) { return *main_window(state).get("focused") == Value(true); }
std::uint64_t focus_requests(const Value& state) {
  return main_window(state).get("focusRequests")->as_u64();
}
std::uint64_t menu_opened(const Value& state) {
  return state.get("tray")->get("menuOpened")->as_u64();
}

// Each test gets one driver in a fresh home. home_ is declared before driver_, so the driver is
// started with the home's environment. SetUp waits for the fake sidecar's pid and, when the
// sidecar never starts, fails with the driver's stderr.
class DesktopStates : public ::testing::Test {
 protected:
  void SetUp() override {
    sidecar_ = home_.sidecar_pid();
    ASSERT_TRUE(sidecar_) << driver_.stderr_text();
  }
  // Hidden by a close request, as the user leaves it in the tray.
  Value close_main() { return *driver_.op("close").get("state"); }

  ShellHome home_;
  ShellDriver driver_{home_};
  std::optional<int> sidecar_;
};

// A close request hides the main window but keeps it listed. It also keeps the tray, sets no exit
// code and leaves both the shell and the sidecar running.
TEST_F(DesktopStates, CloseRequestHidesTheWindowAndNothingElseEnds) {
  const Value shown = driver_.state();
  ASSERT_TRUE(visible(shown));
  const Value hidden = close_main();
  EXPECT_FALSE(visible(hidden));
  EXPECT_EQ(hidden.get("windows")->as_array().size(), 1u);  // hidden, not destroyed
  EXPECT_FALSE(hidden.get("tray")->is_null());
  EXPECT_TRUE(hidden.get("exitCode")->is_null());
  // A second close request on the hidden window changes nothing.
  EXPECT_EQ(close_main(), hidden);
  EXPECT_FALSE(process_ended(driver_.pid()));
  EXPECT_FALSE(process_ended(*sidecar_));
  EXPECT_EQ(driver_.call("talvo_health").get("result")->as_string(), "ok");
}

// Each way starts from a hidden window and must show and focus it with exactly one more focus
// request, keep a single window and never open the menu. A press alone and a release alone are
// each enough.
TEST_F(DesktopStates, ShowItemLeftClickAndDoubleClickEachShowAndFocusTheSameWindow) {
  struct Way {
    const char* name;
    std::vector<std::pair<std::string, json::Object>> ops;
  };
  const std::vector<Way> ways = {
      {"tray item show", {{"tray_item", fields({{"item", Value("show")}})}}},
      {"left press", {{"tray_icon", fields({{"kind", Value("click")}, {"state", Value("down")}})}}},
      {"left release", {{"tray_icon", fields({{"kind", Value("click")}, {"state", Value("up")}})}}},
      {"left double click", {{"tray_icon", fields({{"kind", Value("double_click")}})}}},
  };
  for (const Way& way : ways) {
    const Value hidden = close_main();
    ASSERT_FALSE(visible(hidden)) << way.name;
    Value after;
    for (const auto& [op, f] : way.ops) after = *driver_.op(op, f).get("state");
    EXPECT_TRUE(visible(after)) << way.name;
    EXPECT_TRUE(focused(after)) << way.name;
    EXPECT_EQ(focus_requests(after), focus_requests(hidden) + 1) << way.name;
    EXPECT_EQ(after.get("windows")->as_array().size(), 1u) << way.name;
    EXPECT_EQ(menu_opened(after), 0u) << way.name;  // a left click never opens the menu
  }
}

// Only a right click opens the menu. After that, the state must stay equal to `right` through
// middle clicks, a right double click and the enter, move and leave events.
TEST_F(DesktopStates, RightClickOpensTheMenuAndEverythingElseDoesNothing) {
  const Value hidden = close_main();
  const Value right =
      *driver_.op("tray_icon", fields({{"kind", Value("click")}, {"button", Value("right")}}))
           .get("state");
  EXPECT_EQ(menu_opened(right), 1u);
  EXPECT_FALSE(visible(right));

  const std::vector<json::Object> nothing = {
      fields({{"kind", Value("click")}, {"button", Value("middle")}}),
      fields({{"kind", Value("click")}, {"button", Value("middle")}, {"state", Value("down")}}),
      fields({{"kind", Value("double_click")}, {"button", Value("right")}}),
      fields({{"kind", Value("enter")}}),
      fields({{"kind", Value("move")}}),
      fields({{"kind", Value("leave")}}),
  };
  for (const json::Object& event : nothing) {
    EXPECT_EQ(*driver_.op("tray_icon", event).get("state"), right) << json::to_string(Value(event));
  }
  // Item ids are matched exactly, so a capital letter, a trailing space, an empty id or an unknown
  // id changes nothing, and the sidecar keeps running.
  for (const char* item : {"Show", "", "quit ", "hide"}) {
    EXPECT_EQ(*driver_.op("tray_item", fields({{"item", Value(item)}})).get("state"), right)
        << item;
  }
  EXPECT_FALSE(process_ended(*sidecar_));
}

// Showing still focuses when the window cannot be made visible, and a close request whose hide
// fails still keeps the window.
TEST(DesktopStatesFaults, FailedWindowStepsAreIgnored) {
  // Each fault runs its own driver in the same home. With hide-window failing, the window stays
  // visible after a close; with show-window failing, it stays hidden but the focus request is
  // still counted.
  ShellHome home;
  {
    ShellDriver driver(home, {"--fail=hide-window"});
    const Value after = *driver.op("close").get("state");
    EXPECT_TRUE(visible(after));
    EXPECT_EQ(after.get("windows")->as_array().size(), 1u);
  }
  {
    ShellDriver driver(home, {"--fail=show-window"});
    const Value hidden = *driver.op("close").get("state");
    const Value after = *driver.op("tray_item", fields({{"item", Value("show")}})).get("state");
    EXPECT_FALSE(visible(after));
    EXPECT_EQ(focus_requests(after), focus_requests(hidden) + 1);
  }
}

}  // namespace
}  // namespace talvo::shell
