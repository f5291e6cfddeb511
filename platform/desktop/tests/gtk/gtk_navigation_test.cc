// The window's top level stays on the application's own origin whatever its page tries, and the
// page bridge reaches the application's own pages only. A loopback server stands in for
// everywhere else and tells whether anything was asked of it.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "base/testing/fake_http_server.h"
#include "gtk_support.h"
#include "json/parse.h"

namespace platform {
namespace {

using namespace testing;
using json::Value;

TEST(GtkNavigation, TopLevelNeverLeavesTheAppOrigin) {
  base::testing::FakeHttpServer elsewhere;
  elsewhere.set_handler([](const base::testing::RecordedRequest&) {
    return base::testing::FakeReply::text(200, "<html><body>elsewhere</body></html>")
        .header("Content-Type", "text/html");
  });
  TestApp t;
  build_and_load(t);
  const std::string away = elsewhere.url("/away");
  const std::string attempts[] = {
      "location.href = '" + away + "'",
      "location.assign('" + away + "')",
      "location.replace('" + away + "')",
      "window.open('" + away + "')",
      "const a = document.createElement('a'); a.href = '" + away +
          "'; document.body.append(a); a.click()",
      "const a = document.createElement('a'); a.href = '" + away +
          "'; a.target = '_blank'; document.body.append(a); a.click()",
      "const f = document.createElement('form'); f.action = '" + away +
          "'; f.method = 'post'; document.body.append(f); f.submit()",
      "location.href = 'vessa://localhost.example/index.html'",
      "location.href = 'vessa://localhost:8080/index.html'",
      "location.href = 'about:blank'",
      "location.href = 'data:text/html,<p>data</p>'",
  };
  for (const std::string& attempt : attempts) {
    ASSERT_TRUE(page_eval(*t.app, "window.stayed = 'yes'; " + attempt + "; return null"))
        << attempt;
    pump_for(300ms);
    // The same document, still on the application's page.
    EXPECT_EQ(page_eval(*t.app, "return location.href + ' ' + (window.stayed || 'reloaded')"),
              Value(std::string(kTestOrigin) + "/index.html yes"))
        << attempt;
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // Its own pages stay reachable. (Watched from outside: a script sent while the page is
  // being replaced may never answer.)
  ASSERT_TRUE(page_eval(*t.app, "location.href = '/index.html?again'; return null"));
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(t.app->native_window("main"))));
  EXPECT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string(uri) == std::string(kTestOrigin) + "/index.html?again" &&
           !webkit_web_view_is_loading(view);
  }));
}

TEST(GtkNavigation, BridgeOnlyInTheAppsOwnPages) {
  base::testing::FakeHttpServer elsewhere;
  elsewhere.set_handler([](const base::testing::RecordedRequest&) {
    return base::testing::FakeReply::text(200, "<html><body>elsewhere</body></html>")
        .header("Content-Type", "text/html");
  });
  DesktopConfig config = test_config();
  WindowConfig other = config.windows.front();
  other.label = "other";
  other.url = elsewhere.url("/page");
  config.windows.push_back(other);
  TestApp t(std::move(config));
  build_and_load(t);
  ASSERT_TRUE(pump_until([&] {
    auto state = page_eval(*t.app, "return location.href + ' ' + document.readyState", "other");
    return state && *state == Value(elsewhere.url("/page") + " complete");
  }));
  EXPECT_EQ(page_eval(*t.app, "return typeof window.__VESSA_BRIDGE__", "other"),
            Value("undefined"));
  EXPECT_EQ(page_eval(*t.app, "return typeof window.__VESSA_BRIDGE__"), Value("object"));
}

}  // namespace
}  // namespace platform
