// The update check in the real window. In this process: the shell as main runs it, pointed at a
// TLS test server, its web UI's "检查更新" clicked and its answer read from the page (a newer
// version, none, a failure). As a black box: a test build of the program installed into a
// temporary installation, driven with X input events as a user would drive it (the check, then
// "下载并安装"), ends up switched to the signed update, which it starts before it exits.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/testing/fake_http_server.h"
#include "base/testing/pipe_process.h"
#include "json/parse.h"
#include "local_support.h"
#include "platform/desktop/gtk_desktop_app.h"
#include "platform/secret_service_credential_store.h"
#include "talvo/shell/app_context.h"
#include "talvo/shell/desktop_start.h"
#include "talvo/shell/desktop_window.h"
#include "talvo/shell/embedded_assets.h"
#include "gtk_support_x_user.h"
#include "updater_support.h"

extern char** environ;

namespace talvo::shell {
namespace {

using namespace testing;
using json::Value;

std::string release(const std::string& version, const std::string& url,
                    const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"Faster start-up","pub_date":"2026-12-01T10:00:00Z",)" +
         R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature +
         R"("}}})";
}

std::expected<Value, std::string> page(platform::GtkDesktopApp& app, std::string body) {
  auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto result = done->get_future();
  auto posted = app.post([&app, done, body = std::move(body)] {
    app.run_page_script("main", body, [done](auto r) { done->set_value(std::move(r)); });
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

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kGuard) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The text the update panel shows once the check has answered.
std::string checked(platform::GtkDesktopApp& app) {
  (void)page(app, "document.getElementById('check-update').click(); return null;");
  std::string shown;
  eventually([&] {
    auto text = page(app,
                     "const r = document.getElementById('update-result');"
                     "return r && r.textContent !== '正在检查更新…' ? "
                     "document.getElementById('app-version').textContent + ' | ' + r.textContent : null;");
    if (text && text->is_string()) shown = text->as_string();
    return !shown.empty();
  });
  return shown;
}

TEST(GtkUpdate, CheckForUpdateInTheRealWindowShowsTheLatestVersion) {
  TempDir root;
  install_fake(root / "bin" / "sidecar");
  ASSERT_EQ(::setenv("TALVO_API_SIDECAR", (root / "bin" / "sidecar").c_str(), 1), 0);
  updater_testing::Scratch scratch;
  const updater_testing::TestTls tls = updater_testing::make_test_tls(scratch.dir);
  const updater_testing::SigningKey key = updater_testing::make_signing_key(scratch.dir, "k");
  base::testing::FakeHttpServer server({true, tls.certificate_pem, tls.key_pem});
  const std::string endpoint = server.url("/latest.json");

  AppHandle app(linux_platform_services(std::make_unique<platform::SecretServiceCredentialStore>()));
  platform::GtkDesktopApp desktop(app.environment(), app.paths(), [](int) {});
  std::thread driver([&] {
    EXPECT_TRUE(eventually([&] {
      auto state = page(desktop, "return document.readyState + ' ' + !!document.getElementById('check-update')");
      return state && *state == Value("complete true");
    }));
    server.push(base::testing::FakeReply::text(200, release("0.2.0", server.url("/p.tar.gz"), "c2ln")));
    EXPECT_EQ(checked(desktop), "当前版本：0.1.12 | 发现新版本：0.2.0（2026-12-01T10:00:00Z）");
    auto offer = page(desktop,
                      "return [document.querySelector('#update-panel .notes').textContent, "
                      "document.getElementById('update-install').textContent]");
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(*offer, *json::parse(R"(["Faster start-up","下载并安装"])"));

    server.push(base::testing::FakeReply::text(200, release("0.1.12", server.url("/p.tar.gz"), "c2ln")));
    EXPECT_EQ(checked(desktop), "当前版本：0.1.12 | 已是最新版本。");
    server.push(base::testing::FakeReply::text(404, "not here"));
    EXPECT_EQ(checked(desktop),
              "当前版本：0.1.12 | 检查更新失败：Could not fetch a valid release JSON from the remote");
    EXPECT_EQ(server.request_count(), 3u);
    (void)desktop.post([&] { exit_application(desktop, app); });
  });
  const int code = run_desktop_shell(
      desktop, app,
      [&] {
        AppContextConstants constants;
        constants.updater_endpoint = endpoint;
        constants.updater_pubkey = key.pubkey;
        return create_app_context(embedded_asset_table(), constants);
      },
      [&](UpdaterSettings& s) { s.http.ca_file = tls.ca_file; });
  driver.join();
  EXPECT_EQ(code, 0);
}

// --- the program as a black box ------------------------------------------------------------------

TEST(GtkUpdate, TheProgramUpdatesItselfFromTheWindow) {
  TempDir home;
  install_fake(home / "bin" / "sidecar");
  updater_testing::Scratch scratch;
  const updater_testing::TestTls tls = updater_testing::make_test_tls(scratch.dir);
  const updater_testing::SigningKey key = updater_testing::make_signing_key(scratch.dir, "release");
  base::testing::FakeHttpServer server({true, tls.certificate_pem, tls.key_pem});

  // The running version: the test build, installed as an update package would install it.
  const fs::path install = scratch.dir / "install";
  fs::create_directories(install / "versions/0.1.12/bin");
  fs::copy_file(TALVO_UPDATE_TEST_SHELL, install / "versions/0.1.12/bin/talvo-project-agent");
  fs::create_directory_symlink("versions/0.1.12", install / "current");
  // The new version's shell only says that it was started.
  const fs::path started = scratch.dir / "new-version-started";
  auto entries = updater_testing::package_entries("new");
  entries[1].content = "#!/bin/sh\necho \"$0\" > " + started.string() + "\n";
  const std::string package = updater_testing::make_tarball(entries);
  const std::string description =
      release("0.2.0", server.url("/talvo-project-agent-0.2.0.tar.gz"),
              updater_testing::sign(key, scratch.dir, package));
  server.set_handler([&](const base::testing::RecordedRequest& r) {
    if (r.target == "/latest.json") return base::testing::FakeReply::text(200, description);
    if (r.target == "/talvo-project-agent-0.2.0.tar.gz") {
      return base::testing::FakeReply::text(200, package);
    }
    return base::testing::FakeReply::text(404, "");
  });

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (auto eq = v.find('='); eq != std::string_view::npos) env.emplace(v.substr(0, eq), v.substr(eq + 1));
  }
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["TALVO_API_SIDECAR"] = (home / "bin" / "sidecar").string();
  env["TALVO_TEST_UPDATER_ENDPOINT"] = server.url("/latest.json");
  env["TALVO_TEST_UPDATER_PUBKEY"] = key.pubkey;
  env["TALVO_TEST_UPDATER_CA_FILE"] = tls.ca_file;
  base::testing::PipeProcess shell((install / "current/bin/talvo-project-agent").string(), {}, env);

  XUser user;
  ASSERT_TRUE(user.ready()) << "no X display";
  ASSERT_TRUE(eventually([&] { return user.find("Zavik"); })) << "the window did not appear";
  // Set-up ends with the local API's start; the page has had its load going since the window
  // came.
  EXPECT_TRUE(wait_for_event(home / "data" / "com.talvo.project-agent" / "logs" /
                                 "talvo-api-sidecar.log",
                             "listening"));
  std::this_thread::sleep_for(1s);
  // Until the page has drawn its buttons, keys find nothing to press: the same steps again.
  // A click on the top bar puts the keyboard before the side bar: three views, then the check.
  auto asked_for = [&](const std::string& target, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          for (const auto& r : server.requests()) {
            if (r.target == target) return true;
          }
          return false;
        },
        limit);
  };
  // What the shell wrote, once it has been ended: for a failure's message.
  auto said = [&] {
    (void)shell.wait_exit(1ms);
    return shell.stderr_text();
  };
  bool checked_once = false;
  for (int attempt = 0; attempt < 20 && !checked_once; ++attempt) {
    user.click(600, 20);
    user.key(XUser::Key::Tab, 4);
    user.key(XUser::Key::Return);
    checked_once = asked_for("/latest.json", 4s);
  }
  ASSERT_TRUE(checked_once) << "the check never reached the update server; the shell said: "
                            << said();
  // The offer's button comes right after the check's.
  bool downloaded = false;
  for (int attempt = 0; attempt < 10 && !downloaded; ++attempt) {
    std::this_thread::sleep_for(1s);
    user.click(600, 20);
    user.key(XUser::Key::Tab, 5);
    user.key(XUser::Key::Return);
    downloaded = asked_for("/talvo-project-agent-0.2.0.tar.gz", 4s);
  }
  ASSERT_TRUE(downloaded) << "the package was never downloaded; the shell said: "
                          << said();

  // Installed, switched, the new version started, the old one ended as the tray's quit ends it.
  EXPECT_EQ(shell.wait_exit(kGuard), 0) << shell.stderr_text();
  EXPECT_EQ(fs::read_symlink(install / "current"), fs::path("versions/0.2.0"));
  EXPECT_TRUE(eventually([&] { return fs::exists(started); }));
  EXPECT_EQ(read_file(started), (install / "versions/0.2.0/bin/talvo-project-agent").string() + "\n");
  EXPECT_TRUE(fs::exists(install / "versions/0.1.12/bin/talvo-project-agent"));
}

}  // namespace
}  // namespace talvo::shell
