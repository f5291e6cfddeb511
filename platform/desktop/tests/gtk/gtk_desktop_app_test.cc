// The GTK backend in this process, on the desktop test session's display: windows from their
// configuration, the close hook, the page's own scheme under its headers, the page bridge in
// every answer form and from other threads, channels, and the loop's exit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gtk_support.h"
#include "json/parse.h"
#include "json/writer.h"

namespace platform {
namespace {

using namespace testing;
using json::Value;

std::string js_string(std::string_view s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

// A call made by the page: its answer as {ok: VALUE} or {error: TEXT}, bytes as
// {bytes: [..]}.
Value page_call(GtkDesktopApp& app, std::string_view command, std::string_view args_js = "{}") {
  auto r = page_eval(app, "try { const v = await window.__VESSA_BRIDGE__.invoke(" +
                              js_string(command) + ", " + std::string(args_js) +
                              "); return v instanceof Uint8Array ? {bytes: Array.from(v)} : "
                              "{ok: v === undefined ? 'undefined' : v}; } "
                              "catch (e) { return {error: typeof e === 'string' ? e : 'not a "
                              "string: ' + String(e)}; }");
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Value();
}

TEST(GtkDesktopApp, WindowFollowsItsConfiguration) {
  DesktopConfig config = test_config();
  const std::vector<std::uint8_t> pixels(16 * 8 * 4, 0x7f);
  config.window_icon = RgbaImage{16, 8, pixels};
  WindowConfig other;
  other.label = "other";
  other.title = "Other";
  other.url = std::string(kTestOrigin) + "/index.html";
  other.visible = false;
  other.resizable = false;
  other.decorated = false;
  other.closable = false;
  other.skip_taskbar = true;
  other.focusable = false;
  config.windows.push_back(other);
  TestApp t(std::move(config));
  build_and_load(t);

  GtkWindow* main = GTK_WINDOW(t.app->native_window("main"));
  ASSERT_NE(main, nullptr);
  EXPECT_STREQ(gtk_window_get_title(main), "Zavik");
  int w = 0, h = 0;
  gtk_window_get_size(main, &w, &h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(1240, 860));
  // Shrinking below the minimum stops at the minimum, with no window manager to enforce it.
  gtk_window_resize(main, 500, 500);
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(main, &w, &h);
    return w != 1240 || h != 860;
  }));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(960, 700));
  // The icon is a pixbuf over the configured pixels themselves.
  GdkPixbuf* icon = gtk_window_get_icon(main);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_read_pixels(icon), pixels.data());

  GtkWindow* second = GTK_WINDOW(t.app->native_window("other"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(t.app->window_visible("other"), false);
  EXPECT_EQ(t.app->window_visible("main"), true);
  EXPECT_FALSE(gtk_window_get_resizable(second));
  EXPECT_FALSE(gtk_window_get_decorated(second));
  EXPECT_FALSE(gtk_window_get_deletable(second));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(second));
  EXPECT_FALSE(gtk_window_get_accept_focus(second));
  EXPECT_FALSE(t.app->has_window("nope"));
  EXPECT_FALSE(t.app->show_window("nope"));
}

TEST(GtkDesktopApp, CloseRequestsGoToTheHook) {
  TestApp t;
  std::vector<std::string> closes;
  bool prevent = true;
  t.app->set_window_event_hook([&](DesktopApp& app, std::string_view label, WindowEvent& e) {
    if (e.kind() != WindowEvent::Kind::CloseRequested) return;
    closes.emplace_back(label);
    if (prevent) {
      e.prevent_close();
      (void)app.hide_window(label);
    }
  });
  build_and_load(t);
  GtkWindow* main = GTK_WINDOW(t.app->native_window("main"));
  gtk_window_close(main);
  ASSERT_TRUE(pump_until([&] { return !closes.empty(); }));
  EXPECT_EQ(t.app->window_visible("main"), false);
  ASSERT_TRUE(t.app->show_window("main"));
  ASSERT_TRUE(t.app->focus_window("main"));
  EXPECT_EQ(t.app->window_visible("main"), true);
  // The page lived on behind the hidden window.
  EXPECT_EQ(*page_eval(*t.app, "return document.body.textContent"), Value("test page"));

  // A close nobody prevents ends the window.
  prevent = false;
  gtk_window_close(main);
  ASSERT_TRUE(pump_until([&] { return !t.app->has_window("main"); }));
  EXPECT_EQ(closes.size(), 2u);
}

TEST(GtkDesktopApp, PagesComeFromTheAppSchemeUnderItsHeaders) {
  TestApp t;
  build_and_load(t);
  // The policy header came along: the page's inline script was refused.
  EXPECT_EQ(*page_eval(*t.app, "return document.documentElement.dataset.inline || null"), Value());
  EXPECT_EQ(*page_eval(*t.app,
                       "const r = await fetch('/missing').then(() => 'served', () => 'failed');"
                       "return r"),
            Value("failed"));
}

TEST(GtkDesktopApp, CallsAreAnsweredInEveryForm) {
  DesktopConfig config = test_config();
  config.check_access = [](const CommandCall& call) -> std::expected<void, std::string> {
    if (call.command == "forbidden") {
      return std::unexpected(std::string("Command forbidden not allowed by ACL"));
    }
    return {};
  };
  TestApp t(std::move(config));
  std::vector<CommandCall> calls;
  std::vector<std::thread> threads;
  t.app->set_command_handler([&](DesktopApp&, CommandCall& call, CommandReply& reply) {
    calls.push_back(call);
    if (call.command == "echo") {
      reply.json(json::to_string(call.arguments));
    } else if (call.command == "bytes" || call.command == "fail") {
      // Answered from another thread, as task commands are.
      threads.emplace_back([command = call.command, r = std::move(reply)]() mutable {
        if (command == "bytes") {
          r.bytes({0, 1, 2, 253, 254, 255});
        } else {
          r.error("the \"task\" failed: ünïcode <b>");
        }
      });
    } else if (call.command == "dropped") {
      CommandReply gone = std::move(reply);  // never answered
    } else {
      return false;
    }
    return true;
  });
  build_and_load(t);

  struct Case {
    std::string command;
    std::string args;
    std::string expected;  // the page's view as JSON
  };
  const Case cases[] = {
      {"echo", R"({"a": [1, "x", null], "s": "\u2028"})",
       R"({"ok":{"a":[1,"x",null],"s":"\u2028"}})"},
      {"echo", "undefined", R"({"ok":{}})"},
      {"bytes", "{}", R"({"bytes":[0,1,2,253,254,255]})"},
      {"fail", "{}", R"({"error":"the \"task\" failed: ünïcode <b>"})"},
      {"dropped", "{}", R"({"error":"the command ended without an answer"})"},
      {"nope", "{}", R"({"error":"Command nope not found"})"},
      {"Echo", "{}", R"({"error":"Command Echo not found"})"},
      {"forbidden", "{}", R"({"error":"Command forbidden not allowed by ACL"})"},
      {"plugin:app|version", "{}", R"({"ok":"9.8.7"})"},
      {"plugin:app|nope", "{}", R"({"error":"Command plugin:app|nope not found"})"},
  };
  for (const Case& c : cases) {
    auto expected = json::parse(c.expected);
    ASSERT_TRUE(expected) << c.expected;
    EXPECT_EQ(json::to_string(page_call(*t.app, c.command, c.args)), json::to_string(*expected))
        << c.command << " " << c.args;
  }
  for (std::thread& th : threads) th.join();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().window_label, "main");
  EXPECT_EQ(calls.front().webview_label, "main");
  EXPECT_EQ(calls.front().origin, std::string(kTestOrigin) + "/index.html");
  // A page that posts to the handler itself, bypassing the bridge, gets a plain refusal.
  auto direct = page_eval(*t.app,
                          "try { await window.webkit.messageHandlers.vessa.postMessage(42); "
                          "return 'answered'; } catch (e) { return e.message; }");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, Value("the bridge message is malformed"));
  // A channel is passed as its reference.
  EXPECT_EQ(json::to_string(
                page_call(*t.app, "echo", "{onEvent: new window.__VESSA_BRIDGE__.Channel()}")),
            R"({"ok":{"onEvent":{"$channel":1}}})");
}

// Messages from a task thread, some of them awkward as script text, arrive in order and before
// the call's answer; a text that is not JSON arrives as it is.
TEST(GtkDesktopApp, ChannelMessagesArriveInOrderBeforeTheAnswer) {
  TestApp t;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    json::Object o;
    o.insert("event", Value("delta"));
    o.insert("data", Value(i % 3 == 0 ? "\"</script><script>throw 1</script>\\" + std::to_string(i)
                           : i % 3 == 1 ? "\u2028\u2029 line " + std::to_string(i)
                                        : std::to_string(i)));
    texts.push_back(json::to_string(Value(std::move(o))));
  }
  texts.push_back("not json {");
  std::vector<std::thread> threads;
  t.app->set_command_handler([&](DesktopApp& app, CommandCall& call, CommandReply& reply) {
    if (call.command != "stream") return false;
    auto channel = app.open_channel(call, *call.arguments.get("onEvent"));
    EXPECT_TRUE(channel);
    threads.emplace_back([&texts, channel = *channel, r = std::move(reply)]() mutable {
      for (const std::string& text : texts) EXPECT_TRUE(channel->send(text));
      r.json("\"done\"");
    });
    return true;
  });
  build_and_load(t);
  auto got = page_eval(*t.app, R"JS(
    const seen = [];
    const channel = new window.__VESSA_BRIDGE__.Channel();
    channel.onmessage = (m) => seen.push(m);
    const answer = await window.__VESSA_BRIDGE__.invoke("stream", {onEvent: channel});
    return {answer, count: seen.length, seen};
  )JS");
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got->get("answer"), Value("done"));
  const auto& seen = got->get("seen")->as_array();
  ASSERT_EQ(seen.size(), texts.size());
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    ASSERT_EQ(json::to_string(seen[i]), texts[i]) << i;  // parsed, in order
  }
  EXPECT_EQ(seen.back(), Value("not json {"));
}

TEST(GtkDesktopApp, ChannelsOfAReplacedPageFail) {
  TestApp t;
  std::shared_ptr<EventChannel> kept;
  t.app->set_command_handler([&](DesktopApp& app, CommandCall& call, CommandReply& reply) {
    kept = app.open_channel(call, *call.arguments.get("onEvent")).value();
    reply.json("null");
    return true;
  });
  build_and_load(t);
  ASSERT_TRUE(page_eval(*t.app, R"JS(
    window.got = [];
    const c = new window.__VESSA_BRIDGE__.Channel();
    c.onmessage = (m) => window.got.push(m);
    await window.__VESSA_BRIDGE__.invoke("keep", {onEvent: c});
    return null;
  )JS"));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->send("1"));
  ASSERT_TRUE(pump_until(
      [&] { return page_eval(*t.app, "return window.got.length") == Value::from_u64(1); }));
  ASSERT_TRUE(page_eval(*t.app, "location.reload(); return null"));
  ASSERT_TRUE(pump_until([&] {
    auto fresh = page_eval(*t.app, "return window.got === undefined && document.readyState");
    return fresh && *fresh == Value("complete");
  }));
  auto sent = kept->send("2");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the page that created channel 1 has gone");
}

TEST(GtkDesktopApp, ExitEndsTheLoopWithTheFirstCode) {
  TestApp t;
  build_and_load(t);
  bool later_task_ran = false;
  // Both requests come from another thread while the loop is inside a task; the loop ends after
  // that task, before the one queued behind it.
  ASSERT_TRUE(t.app->post([&] {
    std::thread([&] {
      EXPECT_TRUE(t.app->request_exit(3));
      EXPECT_TRUE(t.app->request_exit(5));
    }).join();
  }));
  ASSERT_TRUE(t.app->post([&] { later_task_ran = true; }));
  EXPECT_EQ(t.app->run(), 3);
  EXPECT_EQ(t.exited, 3);
  EXPECT_FALSE(later_task_ran);
  EXPECT_FALSE(t.app->post([] {}));
  EXPECT_FALSE(t.app->request_exit(0));
}

}  // namespace
}  // namespace platform
