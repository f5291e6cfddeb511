/*
 * Tests the headless desktop backend, which records what it would show instead of drawing it.
 * Commands are injected and answered through a HeadlessObserver, tray and window events are queued
 * and then delivered by run_pending, and run executes posted tasks until an exit code is
 * requested. Recorder turns each answer and channel message into one text line under a mutex,
 * since channel sends and late replies come from other threads. Harness wires the app to a map
 * environment, fake paths, the recorder and a list of exit codes. Table cases build a fresh
 * Harness wherever one case's state would carry into the next.
 */
#include "platform/desktop/headless_desktop_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Everything the backend shows the outside, in the order it came.
struct Recorder : HeadlessObserver {
  std::mutex mu;
  std::vector<std::string> lines;
  // One line per answer: the id, then the kind and text of whichever alternative matches, for
  // example "bytes bytes hi" for id "bytes" answered with the bytes 'h' and 'i'.
  void answered(std::string_view id, const CommandAnswer& answer) override {
    std::string line = std::string(id) + " ";
    if (auto* j = std::get_if<CommandAnswer::Json>(&answer.value)) line += "json " + j->text;
    if (auto* b = std::get_if<CommandAnswer::Bytes>(&answer.value)) {
      line += "bytes " + std::string(b->data.begin(), b->data.end());
    }
    if (auto* e = std::get_if<CommandAnswer::Error>(&answer.value)) line += "error " + e->text;
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  void channel_message(std::string_view webview, std::uint64_t channel,
                       std::string_view text) override {
    std::lock_guard lock(mu);
    // Channel lines read "<webview>#<channel> <text>", for example "main#1 \"still\"", which the
    // channel test splits at the first space.
    lines.push_back(std::string(webview) + "#" + std::to_string(channel) + " " + std::string(text));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Hands over and clears the lines, so each check sees only what arrived since the previous
    // take.
    return std::exchange(lines, {});
  }
};

struct Harness {
  MapEnvironment env;
  FakePathService paths;
  Recorder out;
  std::vector<int> exits;
  // Declared after env, paths and out, so those members exist when the app is constructed; the
  // exit action appends each code it receives.
  HeadlessDesktopApp app{env, paths, &out, [this](int code) { exits.push_back(code); }};

  DesktopConfig config() {
    DesktopConfig c;
    c.product_name = "Zavik";
    c.version = "0.1.12";
    c.identifier = "com.example.app";
    c.windows = {{"main", "Zavik", "index.html", 800, 600, true, true}};
    return c;
  }
  void build() { ASSERT_TRUE(app.build(config())); }
  CommandCall call(std::string command, json::Value args = json::Object()) {
    // Both label fields are "main" and the origin is the app's own unless a case overrides it.
    return {std::move(command), std::move(args), "main", "main", "vessa://localhost"};
  }
  std::optional<HeadlessWindowState> window(std::string_view label) {
    for (const auto& w : app.state().windows) {
      if (w.label == label) return w;
    }
    return std::nullopt;
  }
};

TEST(HeadlessCalls, EachCallIsAnsweredOnceWhereverItGoes) {
  Harness h;
  DesktopConfig c = h.config();
  // Any origin other than the app's own fails with the ACL text the table expects.
  c.check_access = [](const CommandCall& call) -> std::expected<void, std::string> {
    if (call.origin != "vessa://localhost") {
      return std::unexpected("Command " + call.command + " not allowed by ACL");
    }
    return {};
  };
  ASSERT_TRUE(h.app.build(std::move(c)));
  std::optional<CommandReply> held;
  // Returning true means the handler took the call; returning false makes the backend answer "not
  // found".
  h.app.set_command_handler([&](DesktopApp&, CommandCall& call, CommandReply& reply) {
    if (call.command == "twice") {
      // Only the first answer counts: the second json and the error add no line.
      reply.json("1");
      reply.json("2");  // ignored
      reply.error("3");
      return true;
    }
    if (call.command == "hold") {
      held.emplace(std::move(reply));
      return true;
    }
    if (call.command == "drop") return true;  // the reply goes out of scope unanswered
    if (call.command == "bytes") {
      reply.bytes({'h', 'i'});
      return true;
    }
    return false;
  });
  struct Case {
    std::string command;
    std::string origin;
    std::string expected;
  };
  // Command names match exactly ("Twice" is not found), the access check runs before the handler,
  // and the plugin:app commands for version, name and identifier are answered from the config
  // without the handler.
  const std::vector<Case> cases = {
      {"twice", "vessa://localhost", "twice json 1"},
      {"drop", "vessa://localhost", "drop error the command ended without an answer"},
      {"bytes", "vessa://localhost", "bytes bytes hi"},
      {"Twice", "vessa://localhost", "Twice error Command Twice not found"},
      {"twice", "https://example.com", "twice error Command twice not allowed by ACL"},
      {"plugin:app|version", "vessa://localhost", "plugin:app|version json \"0.1.12\""},
      {"plugin:app|name", "vessa://localhost", "plugin:app|name json \"Zavik\""},
      {"plugin:app|identifier", "vessa://localhost",
       "plugin:app|identifier json \"com.example.app\""},
      {"plugin:app|bundle_type", "vessa://localhost",
       "plugin:app|bundle_type error Command plugin:app|bundle_type not found"},
      // Plugin calls never reach the handler, even one it would take.
      {"plugin:x|twice", "vessa://localhost",
       "plugin:x|twice error Command plugin:x|twice not found"},
  };
  for (const Case& c : cases) {
    CommandCall call = h.call(c.command);
    call.origin = c.origin;
    // inject_call only queues the call; run_pending delivers it, and each call must yield exactly
    // one line.
    ASSERT_TRUE(h.app.inject_call(c.command, std::move(call)));
    h.app.run_pending();
    EXPECT_EQ(h.out.take(), std::vector<std::string>{c.expected})
        << c.command << " from " << c.origin;
  }

  ASSERT_TRUE(h.app.inject_call("hold", h.call("hold")));
  h.app.run_pending();
  EXPECT_TRUE(h.out.take().empty());
  // Answering from another thread reaches the observer at once, with no run_pending in between.
  std::thread([&] { held->json("\"late\""); }).join();
  EXPECT_EQ(h.out.take(), std::vector<std::string>{"hold json \"late\""});
  held.reset();  // answered already: nothing more
  EXPECT_TRUE(h.out.take().empty());
}

// Move-assigning over an unanswered reply answers it first, firing its callback, and the assigned
// reply then carries b's callback.
TEST(HeadlessCalls, ReplacingAnUnansweredReplyAnswersIt) {
  std::vector<std::string> got;
  CommandReply a([&](CommandAnswer) { got.push_back("a"); });
  CommandReply b([&](CommandAnswer) { got.push_back("b"); });
  a = std::move(b);
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  a.json("null");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(HeadlessChannels, MessagesKeepEachSendersOrderAndStopWhenThePageGoes) {
  Harness h;
  h.build();
  const CommandCall call = h.call("stream");
  // A string marker, or a string under "$channel", is rejected; only a number under "$channel"
  // names a channel.
  ASSERT_FALSE(h.app.open_channel(call, json::Value("__CHANNEL__:1")));
  ASSERT_FALSE(h.app.open_channel(
      call, json::Value(json::Object::from_entries({{"$channel", json::Value("1")}}))));
  auto ref = [](std::uint64_t id) {
    return json::Value(json::Object::from_entries({{"$channel", json::Value::from_u64(id)}}));
  };
  auto first = h.app.open_channel(call, ref(1));
  auto second = h.app.open_channel(call, ref(2));
  ASSERT_TRUE(first && second);

  // Two threads each send 200 messages at once; however the two interleave, each channel's lines
  // must read 0 to 199 in order.
  constexpr int kPerSender = 200;
  std::thread t1([&] {
    for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE((*first)->send(std::to_string(i)));
  });
  std::thread t2([&] {
    for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE((*second)->send(std::to_string(i)));
  });
  t1.join();
  t2.join();
  std::map<std::string, int> next;
  for (const std::string& line : h.out.take()) {
    auto space = line.find(' ');
    std::string channel = line.substr(0, space);
    // next[channel] counts the lines seen so far for that channel, so the n-th line of "main#1"
    // must carry the text n.
    EXPECT_EQ(line.substr(space + 1), std::to_string(next[channel]++)) << channel;
  }
  EXPECT_EQ(next["main#1"], kPerSender);
  EXPECT_EQ(next["main#2"], kPerSender);

  h.app.close_page("other");  // another page going changes nothing here
  EXPECT_TRUE((*first)->send("\"still\""));
  // Once the creating page closes, sends fail with the channel's id in the text, and id 1 can then
  // be used again for a new channel.
  h.app.close_page("main");
  auto gone = (*first)->send("\"late\"");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the page that created channel 1 has gone");
  // The reloaded page's own channels work.
  auto fresh = h.app.open_channel(call, ref(1));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->send("\"new\""));
  EXPECT_EQ(h.out.take(), (std::vector<std::string>{"main#1 \"still\"", "main#1 \"new\""}));
}

// Each case builds a fresh Harness and icon, so menu_opened counts from zero. The menu opens only
// on a release: a right release always, a left release only when menu_on_left_click is set;
// middle, double click and enter never open it, though each event still reaches on_icon_event.
TEST(HeadlessTray, MenuOpensOnTheRightButtonOnlyUnlessLeftIsAllowed) {
  struct Case {
    const char* name;
    TrayIconEvent event;
    bool menu_on_left_click;
    int opened;
  };
  using K = TrayIconEventKind;
  using B = MouseButton;
  using S = MouseButtonState;
  const Case cases[] = {
      {"left press", {K::Click, B::Left, S::Down}, false, 0},
      {"left release", {K::Click, B::Left, S::Up}, false, 0},
      {"left release, left allowed", {K::Click, B::Left, S::Up}, true, 1},
      {"right press", {K::Click, B::Right, S::Down}, false, 0},
      {"right release", {K::Click, B::Right, S::Up}, false, 1},
      {"middle release", {K::Click, B::Middle, S::Up}, true, 0},
      {"left double click", {K::DoubleClick, B::Left, S::Up}, true, 0},
      {"enter", {K::Enter, B::Left, S::Up}, true, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    h.build();
    std::vector<TrayIconEventKind> seen;
    TrayIconSpec spec;
    spec.tooltip = "tip";
    spec.menu_on_left_click = c.menu_on_left_click;
    spec.on_icon_event = [&](DesktopApp&, const TrayIconEvent& e) { seen.push_back(e.kind); };
    ASSERT_TRUE(h.app.add_tray_icon(std::move(spec)));
    ASSERT_TRUE(h.app.inject_tray_icon_event(c.event));
    h.app.run_pending();
    EXPECT_EQ(h.app.state().tray->menu_opened, c.opened) << c.name;
    EXPECT_EQ(seen, std::vector<TrayIconEventKind>{c.event.kind}) << c.name;
  }
}

// Runs once with the hook allowing the close and once preventing it. A close request for an
// unknown label is still accepted by inject_close_request but reaches no hook; an allowed close
// removes the window, after which show_window fails.
TEST(HeadlessWindows, CloseRequestGoesToTheHookWhichMayKeepTheWindow) {
  for (bool prevent : {false, true}) {
    Harness h;
    std::vector<std::string> events;
    h.app.set_window_event_hook([&](DesktopApp&, std::string_view label, WindowEvent& e) {
      events.push_back(std::string(label) +
                       (e.kind() == WindowEvent::Kind::CloseRequested ? " close" : " focus"));
      if (prevent) e.prevent_close();
    });
    h.build();
    ASSERT_TRUE(h.app.inject_close_request("nowhere"));
    ASSERT_TRUE(h.app.inject_close_request("main"));
    h.app.run_pending();
    EXPECT_EQ(events, std::vector<std::string>{"main close"});
    EXPECT_EQ(h.app.has_window("main"), prevent);
    if (!prevent) {
      EXPECT_FALSE(h.app.show_window("main"));
      continue;
    }
    // Focus changes come back to the hook as events of their own.
    ASSERT_TRUE(h.app.hide_window("main"));
    ASSERT_TRUE(h.app.focus_window("main"));
    h.app.run_pending();
    EXPECT_EQ(events, (std::vector<std::string>{"main close", "main focus"}));
    EXPECT_EQ(h.window("main")->focus_requests, 1);
  }
}

TEST(HeadlessLoop, RunsPostedTasksInOrderUntilAnExitIsRequested) {
  Harness h;
  h.build();
  std::vector<int> ran;
  // Tasks run in post order; request_exit ends the loop after the current task, so task 3 never
  // runs, and afterwards posts and injections are refused.
  ASSERT_TRUE(h.app.post([&] { ran.push_back(1); }));
  ASSERT_TRUE(h.app.post([&] {
    ran.push_back(2);
    ASSERT_TRUE(h.app.request_exit(7));
    ASSERT_TRUE(h.app.request_exit(9));  // the first code wins
  }));
  ASSERT_TRUE(h.app.post([&] { ran.push_back(3); }));  // after the exit: never runs
  EXPECT_EQ(h.app.run(), 7);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(h.exits, std::vector<int>{7});
  EXPECT_FALSE(h.app.post([] {}));
  EXPECT_FALSE(h.app.inject_tray_menu_event("show"));
}

TEST(HeadlessLoop, ExitRequestFromAnotherThreadWakesTheLoop) {
  Harness h;
  h.build();
  // request_exit from another thread has to wake a run that has no tasks, or this run would block.
  std::thread t([&] { ASSERT_TRUE(h.app.request_exit(0)); });
  EXPECT_EQ(h.app.run(), 0);
  t.join();
}

TEST(HeadlessLoop, ExitNowRunsTheExitActionOnce) {
  Harness h;
  h.build();
  // The injected fault makes request_exit fail, so exit_now is the only way out; it must still end
  // run with its code and call the exit action once.
  h.app.fail(HeadlessFault::ExitRequest);
  ASSERT_TRUE(h.app.post([&] {
    EXPECT_FALSE(h.app.request_exit(0));
    h.app.exit_now(0);
  }));
  EXPECT_EQ(h.app.run(), 0);
  EXPECT_EQ(h.exits, std::vector<int>{0});
}

TEST(HeadlessBuild, FailuresEndTheBuildWithTheirText) {
  struct Case {
    const char* name;
    std::optional<HeadlessFault> fault;
    bool setup_fails;
    std::string expected;
  };
  // The setup hook runs once per build; its own error, or a fault in plugin, menu or icon
  // creation, comes back after "the setup hook failed: ", while the fault after setup gives the
  // event loop text alone.
  const Case cases[] = {
      {"setup hook", std::nullopt, true, "the setup hook failed: no tray"},
      {"after setup", HeadlessFault::BuildAfterSetup, false, "the event loop could not be created"},
      {"tray menu", HeadlessFault::TrayMenu, false,
       "the setup hook failed: the tray menu could not be built"},
      {"tray icon", HeadlessFault::TrayIcon, false,
       "the setup hook failed: the tray icon could not be created"},
      {"updater", HeadlessFault::UpdaterPlugin, false,
       "the setup hook failed: the updater plugin could not be initialised"},
  };
  for (const Case& c : cases) {
    Harness h;
    if (c.fault) h.app.fail(*c.fault);
    int setups = 0;
    // The hook adds the updater plugin, then the menu, then the icon, returning the first failure
    // unchanged, so each fault is reached in that order.
    h.app.set_setup_hook([&](DesktopApp& app) -> std::expected<void, std::string> {
      ++setups;
      if (c.setup_fails) return std::unexpected(std::string("no tray"));
      if (auto p = app.add_plugin({PluginKind::Updater, {}}); !p) return p;
      auto menu = app.build_tray_menu({{"show", "Show"}});
      if (!menu) return std::unexpected(menu.error());
      TrayIconSpec spec;
      spec.menu = *menu;
      return app.add_tray_icon(std::move(spec));
    });
    auto built = h.app.build(h.config());
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), c.expected) << c.name;
    EXPECT_EQ(setups, 1) << c.name;
  }
}

}  // namespace
}  // namespace platform
