// The web UI in a real browser: Debian's chromium, headless, loads the page from a loopback
// server (the shared fake) that answers through the shell's own serving function, policy
// header included. A fake
// bridge (webui_fake_bridge.js, added to the page as one same-origin script) records every
// command the UI calls, clicks through one view and writes its record into the page, which the
// test reads from the dumped DOM. Each view's screenshot goes to the test log.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "assets_support.h"
#include "base/testing/fake_http_server.h"
#include "json/parse.h"
#include "json/writer.h"
#include "talvo/shell/asset_serving.h"
#include "webui_support.h"

namespace talvo::shell {
namespace {

using base::testing::FakeHttpServer;
using base::testing::FakeReply;
using base::testing::RecordedRequest;
using testing::BrowserOptions;

constexpr std::string_view kBridgePath = "/__test__/bridge.js";

struct PageOptions {
  std::string query = "";
  bool force_dark_mode = false;
  // Changes one character of the theme script as served, so its hash no longer matches.
  bool tamper_theme_script = false;
  std::string screenshot = "";  // file name in the screenshot folder; none when empty
};

struct Page {
  json::Value record;  // the fake bridge's record; null when the page wrote none
  std::vector<std::string> targets;
  std::string failure;  // why there is no record, with the browser's output
};

std::string unescape_text(std::string s) {
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\xc2\xa0"}, {"&amp;", "&"}};
  for (const auto& [entity, ch] : entities) {
    for (std::size_t at = s.find(entity); at != std::string::npos;
         at = s.find(entity, at + ch.size())) {
      s.replace(at, entity.size(), ch);
    }
  }
  return s;
}

Page open_page(const PageOptions& options) {
  const std::string fake = testing::read_file(testing::source_root() / "talvo-project-agent" /
                                              "tests" / "webui_fake_bridge.js");
  FakeHttpServer server;
  server.set_handler([&](const RecordedRequest& request) {
    if (request.target == kBridgePath)
      return FakeReply::text(200, fake).header("Content-Type", "text/javascript");
    auto served =
        serve_asset(embedded_asset_table(), request.target.substr(0, request.target.find('?')));
    if (!served) return FakeReply::text(404, "");
    std::string body(served->body.begin(), served->body.end());
    if (served->content_security_policy) {
      body.insert(body.find("<head>") + 6,
                  "<script src=\"" + std::string(kBridgePath) + "\"></script>");
      if (options.tamper_theme_script)
        body.replace(body.find("(function () {"), 14, "(function  () {");
    }
    FakeReply reply =
        FakeReply::text(200, std::move(body)).header("Content-Type", served->media_type);
    if (served->content_security_policy)
      reply.header("Content-Security-Policy", *served->content_security_policy);
    return reply;
  });

  BrowserOptions browser;
  browser.force_dark_mode = options.force_dark_mode;
  if (!options.screenshot.empty()) {
    std::filesystem::create_directories(TALVO_SCREENSHOT_DIR);
    browser.screenshot = std::filesystem::path(TALVO_SCREENSHOT_DIR) / options.screenshot;
  }
  testing::BrowserRun run = testing::run_chromium(server.url("/?" + options.query), browser);
  if (!options.screenshot.empty()) {
    std::cout << "screenshot: " << browser.screenshot.string()
              << (std::filesystem::exists(browser.screenshot) ? "" : " (not written)") << "\n";
  }

  Page page;
  for (const RecordedRequest& request : server.requests()) page.targets.push_back(request.target);
  std::size_t tag = run.dom.find("<pre id=\"bridge-log\"");
  std::size_t open = run.dom.find('>', tag);
  std::size_t close = run.dom.find("</pre>", open);
  if (tag == std::string::npos || open == std::string::npos || close == std::string::npos) {
    page.failure = "no call record in the page (exit " + std::to_string(run.exit_code) +
                   ")\n--- DOM:\n" + run.dom + "\n--- browser log:\n" + run.log;
    return page;
  }
  auto parsed = json::parse(unescape_text(run.dom.substr(open + 1, close - open - 1)));
  if (!parsed) {
    page.failure = "the call record is not JSON:\n" + run.dom;
    return page;
  }
  page.record = std::move(*parsed);
  return page;
}

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.get(key);
  if (!f) return "(absent)";
  return f->is_string() ? f->as_string() : json::to_string(*f);
}

// --- The theme script --------------------------------------------------------------------

struct ThemeCase {
  const char* name;
  PageOptions page;
  std::string theme;    // data-theme, "null" when the script did not run
  std::string storage;  // what local storage holds afterwards
  std::string problems;
};

void PrintTo(const ThemeCase& c, std::ostream* os) { *os << c.name; }

class WebUiTheme : public ::testing::TestWithParam<ThemeCase> {};

TEST_P(WebUiTheme, ChoosesAndStoresTheTheme) {
  const ThemeCase& c = GetParam();
  Page page = open_page(c.page);
  ASSERT_TRUE(page.failure.empty()) << page.failure;
  EXPECT_EQ(field(page.record, "theme"), c.theme);
  EXPECT_EQ(field(page.record, "storage"), c.storage);
  EXPECT_EQ(field(page.record, "problems"), c.problems);
  // The page works whatever the theme script met, and on load asks only for the session.
  EXPECT_EQ(field(page.record, "calls"), R"([{"args":null,"command":"zavik_session_get"}])");
  EXPECT_EQ(field(page.record, "error"), "null");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebUiTheme,
    ::testing::Values(ThemeCase{"StoredDarkWinsOverLightSystem",
                                {.query = "storage=dark"},
                                "dark",
                                R"({"talvo-agent:theme":null,"zavik:theme":"dark"})",
                                "[]"},
                      ThemeCase{"OlderKeyIsCopiedAndWinsOverDarkSystem",
                                {.query = "storage=legacy-light", .force_dark_mode = true},
                                "light",
                                R"({"talvo-agent:theme":"light","zavik:theme":"light"})",
                                "[]"},
                      ThemeCase{"NothingStoredFollowsTheSystem",
                                {.force_dark_mode = true},
                                "dark",
                                R"({"talvo-agent:theme":null,"zavik:theme":"dark"})",
                                "[]"},
                      ThemeCase{"ThrowingStorageGivesLight",
                                {.query = "storage=throws", .force_dark_mode = true},
                                "light",
                                "unavailable",
                                "[]"},
                      // The policy is in force: a script whose hash is not in it does not run.
                      ThemeCase{"ChangedScriptIsBlocked",
                                {.force_dark_mode = true, .tamper_theme_script = true},
                                "null",
                                R"({"talvo-agent:theme":null,"zavik:theme":null})",
                                R"(["policy: script-src-elem blocked inline"])"}),
    [](const ::testing::TestParamInfo<ThemeCase>& info) { return std::string(info.param.name); });

// --- The views ---------------------------------------------------------------------------

struct Call {
  std::string command;
  std::string args;  // compact JSON, keys in byte order; channels as {"$channel":N}
};

struct ViewCase {
  const char* name;
  std::string query = "";
  std::vector<Call> calls;
  std::set<std::string> loaded;  // modules fetched besides the main module and the style sheet
  std::vector<std::pair<std::string, std::string>> texts;  // shown text (by the fake's name)
};

const Call kSessionGet{"zavik_session_get", "null"};
const std::string kLogin = "/assets/LoginView-XRvRHYDg.js",
                  kOnboarding = "/assets/OnboardingView-DImxe7el.js",
                  kAdmin = "/assets/AdminConsole-O-Dglpsu.js",
                  kTicket = "/assets/Ticket.es-BhtrX5ap.js", kUpdater = "/assets/index-B-XxgFaX.js",
                  kApp = "/assets/app-BLdMlGkV.js";

const ViewCase kViewCases[] = {
    {"OnLoad", "view=none", {kSessionGet}, {}, {{"session", "会话：已登录"}}},
    {"Login",
     "view=login",
     {kSessionGet,
      {"zavik_session_set", R"({"token":"new-token-42"})"},
      {"zavik_session_delete", "null"}},
     {kLogin, kTicket},
     {{"state before", "会话令牌：已保存"},
      {"state after", "会话令牌：未保存"},
      {"session", "会话：未登录"}}},
    {"Onboarding",
     "view=onboarding",
     {kSessionGet, {"talvo_kernel_diagnose", "null"}, {"talvo_kernel_repair", "null"}},
     {kOnboarding, kTicket},
     {{"blockers",
       "当前内核版本是 0.1.9，需要 0.1.12。请关闭旧版 Zavik 后重试，或在设置里修复内核。"},
      {"next actions", "点击修复内核，让桌面端启动 Talvo 管理的本地 API。"},
      {"repair status", "已修复（repaired）"},
      {"repair message", "内核已启动并通过兼容性检查。"}}},
    {"AdminConsole",
     "view=admin",
     {kSessionGet,
      {"talvo_api_request",
       R"({"request":{"body":{"name":"试点"},"method":"POST","path":"/api/projects?limit=5","sessionToken":"tok-from-vault"}})"},
      {"talvo_api_stream",
       R"({"onEvent":{"$channel":1},"request":{"body":null,"method":"POST","path":"/api/chat/stream","sessionToken":"tok-from-vault"}})"},
      {"talvo_api_download",
       R"({"request":{"body":null,"method":"GET","path":"/api/exports/7","sessionToken":"tok-from-vault"}})"},
      {"talvo_background_exit", "null"}},
     {kAdmin, kTicket},
     {{"request status", "HTTP 201"},
      {"response body", "{\n  \"echoed\": \"/api/projects?limit=5\"\n}"},
      {"stream events",
       "delta {\n  \"text\": \"你好\"\n}delta {\n  \"text\": \"世界\"\n}done {\n  \"tokens\": "
       "2\n}"},
      {"download size", "5"},
      {"download sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}},
    {"CheckForUpdate",
     "view=update",
     {kSessionGet,
      {"plugin:app|version", "null"},
      {"plugin:updater|check", "{}"},
      {"plugin:updater|download_and_install", R"({"onEvent":{"$channel":1},"rid":7})"}},
     {kUpdater, kApp},
     {{"version", "当前版本：0.1.12"},
      {"check", "发现新版本：0.1.13（2025-01-02）"},
      {"install", "更新已安装，重新启动 Zavik 后生效。"}}},
    {"UpdateCheckFails",
     "view=update&fail=plugin:updater|check",
     {kSessionGet, {"plugin:app|version", "null"}, {"plugin:updater|check", "{}"}},
     {kUpdater, kApp},
     {{"version", "当前版本：0.1.12"}, {"check", "检查更新失败：模拟失败：plugin:updater|check"}}},
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class WebUiView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(WebUiView, CallsItsCommandsWithTheirArgumentShapes) {
  const ViewCase& c = GetParam();
  Page page = open_page({.query = c.query, .screenshot = std::string(c.name) + ".png"});
  ASSERT_TRUE(page.failure.empty()) << page.failure;
  EXPECT_EQ(field(page.record, "error"), "null");
  EXPECT_EQ(field(page.record, "problems"), "[]");
  EXPECT_EQ(field(page.record, "stray"), "[]");

  std::vector<std::string> expected, actual;
  for (const Call& call : c.calls) expected.push_back(call.command + " " + call.args);
  if (const json::Value* calls = page.record.get("calls"); calls && calls->is_array()) {
    for (const json::Value& call : calls->as_array()) {
      actual.push_back(field(call, "command") + " " + field(call, "args"));
    }
  }
  EXPECT_EQ(actual, expected);

  const json::Value* texts = page.record.get("texts");
  ASSERT_NE(texts, nullptr);
  for (const auto& [name, text] : c.texts) EXPECT_EQ(field(*texts, name), text) << name;

  // Views and update modules are fetched only when opened.
  std::set<std::string> lazy = {kLogin, kOnboarding, kAdmin, kTicket, kUpdater, kApp};
  std::set<std::string> loaded;
  for (const std::string& target : page.targets) {
    if (lazy.count(target)) loaded.insert(target);
  }
  EXPECT_EQ(loaded, c.loaded);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebUiView, ::testing::ValuesIn(kViewCases),
                         [](const ::testing::TestParamInfo<ViewCase>& info) {
                           return std::string(info.param.name);
                         });

// Each view case pins its calls exactly, so together they call exactly what these cases list:
// the nine own commands and the three framework commands, and nothing else.
TEST(WebUiViews, TogetherCallExactlyTheTwelveCommands) {
  std::set<std::string> called;
  for (const ViewCase& c : kViewCases) {
    for (const Call& call : c.calls) called.insert(call.command);
  }
  EXPECT_EQ(called, (std::set<std::string>{
                        "talvo_api_request", "talvo_api_stream", "talvo_api_download",
                        "talvo_kernel_diagnose", "talvo_kernel_repair", "talvo_background_exit",
                        "zavik_session_get", "zavik_session_set", "zavik_session_delete",
                        "plugin:updater|check", "plugin:updater|download_and_install",
                        "plugin:app|version"}));
}

}  // namespace
}  // namespace talvo::shell
