// The session and kernel commands through the dispatcher, in process: the exact bytes each one
// answers the page with, key order included.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "json/parse.h"
#include "local_support.h"
#include "platform/desktop/headless_desktop_app.h"
#include "talvo/shell/desktop_command_dispatch.h"
#include "talvo/shell/health_probe.h"
#include "talvo/shell/kernel_diagnosis.h"
#include "talvo/shell/session_vault.h"

namespace talvo::shell {
namespace {

using namespace testing;
using A = platform::CommandAnswer;

// What the page receives: the JSON text, or "error: " and the text.
class Commands {
 public:
  // The headless desktop is built over the test app's environment and paths, and the destructor
  // waits up to kGuard so that no queued task outlives the app.
  explicit Commands(TestApp& app) : app_(app), desktop_(*app.env, *app.paths) {}
  ~Commands() { tasks_.wait_idle(kGuard); }

  std::string call(std::string_view command, std::string_view args = "{}") {
    // The promise is shared so the reply callback owns it wherever the dispatcher stores or runs
    // that callback, including on a task thread.
    auto answer = std::make_shared<std::promise<A>>();
    auto got = answer->get_future();
    platform::CommandCall call{std::string(command), json::parse(args).value(), "main", "main",
                               "vessa://localhost"};
    platform::CommandReply reply([answer](A a) { answer->set_value(std::move(a)); });
    CommandSurface surface{desktop_, *app_.app, tasks_};
    EXPECT_TRUE(desktop_command_dispatch(surface, call, reply));
    // A missing reply becomes a fixed text that fails the comparison, so the test does not block.
    if (got.wait_for(kGuard) != std::future_status::ready) return "<no answer>";
    A a = got.get();
    if (auto* j = std::get_if<A::Json>(&a.value)) return j->text;
    if (auto* e = std::get_if<A::Error>(&a.value)) return "error: " + e->text;
    return "<bytes>";
  }

 private:
  TestApp& app_;
  platform::HeadlessDesktopApp desktop_;
  CommandTasks tasks_;
};

TEST(DesktopCommandJson, SessionCommands) {
  TestApp app;
  Commands commands(app);
  struct Step {
    const char* command;
    const char* args;
    std::string answer;
  };
  const std::string unavailable = "error: " + std::string(kCredentialStoreUnavailable);
  // A set trims surrounding whitespace, including the escaped ideographic space, but keeps inner
  // quotes and backslashes. A whitespace-only token is refused and the stored token stays.
  // Deleting twice answers null both times.
  const Step steps[] = {
      {"zavik_session_get", "{}", "null"},
      {"zavik_session_set", R"({"token":" \u3000tok \"q\"\\ \n"})", "null"},
      {"zavik_session_get", "{}", R"("tok \"q\"\\")"},
      {"zavik_session_set", R"({"token":" \t "})", "error: A non-empty session token is required."},
      {"zavik_session_get", "{}", R"("tok \"q\"\\")"},
      {"zavik_session_delete", "{}", "null"},
      {"zavik_session_delete", "{}", "null"},
      {"zavik_session_get", "{}", "null"},
  };
  for (const Step& s : steps) EXPECT_EQ(commands.call(s.command, s.args), s.answer) << s.command;

  // Once opening the store fails, each session command answers the same unavailable error.
  app.credentials->fail(platform::MemoryCredentialStore::Operation::Open);
  EXPECT_EQ(commands.call("zavik_session_get"), unavailable);
  EXPECT_EQ(commands.call("zavik_session_set", R"({"token":"t"})"), unavailable);
  EXPECT_EQ(commands.call("zavik_session_delete"), unavailable);
}

// Pulls out the one time-dependent field so the rest of an answer can be compared byte for byte.
// `under` names a nested object such as "diagnostic".
std::string checked_at(const std::string& answer, std::string_view under = "") {
  auto v = json::parse(answer).value();
  const json::Value* at = under.empty() ? &v : v.get(under);
  return at->get("checkedAt")->as_string();
}

TEST(DesktopCommandJson, KernelCommandsWithTheirOwnChild) {
  TestApp app;
  // With the resource sidecar as the app's own child, the diagnosis sees a healthy, authenticated
  // kernel that the desktop manages.
  app.install_resource_sidecar();
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(wait_for_event(app.log_path(), "listening"));
  const std::string port = std::to_string(app.local_api().local_api_settings()->port);
  Commands commands(app);
  // This is the exact text for a healthy managed kernel, with only the port and the timestamp
  // filled in.
  const auto diagnosis = [&](const std::string& at) {
    return R"({"environment":"desktop","port":)" + port +
           R"(,"reachable":true,"healthy":true,"authenticated":true,"compatible":true,)"
           R"("managedByDesktop":true,"apiVersion":"0.1.12","capabilities":["health_capabilities",)"
           R"("profile_settings","workbench_chat","kernel_maintenance"],"checkedAt":")" +
           at + R"(","startupDiagnostic":null,"blockers":[],"nextActions":[]})";
  };

  const std::string diagnosed = commands.call("talvo_kernel_diagnose");
  EXPECT_EQ(diagnosed, diagnosis(checked_at(diagnosed)));
  // Repairing a kernel that is already ready reports already_ready and nests the same diagnosis
  // under "diagnostic".
  const std::string repaired = commands.call("talvo_kernel_repair");
  EXPECT_EQ(repaired, R"({"status":"already_ready","message":"内核已经在线且兼容当前前端。",)"
                      R"("diagnostic":)" +
                          diagnosis(checked_at(repaired, "diagnostic")) + "}");
}

// A foreign service on the shell's port and a start attempt on record: every blocker, and the
// attempt with its absent paths as null.
TEST(DesktopCommandJson, DiagnosisOfAForeignService) {
  TestApp app;
  const std::uint16_t port = app.local_api().local_api_settings()->port;
  // The fake listens on the shell's own port with the "no_proof" behaviour, so it answers the
  // public health check but fails the challenge.
  FakeSidecar foreign("no_proof", {}, port);
  ASSERT_TRUE(foreign.ready);
  // The recorded attempt leaves sidecarPath and logPath absent, and these appear as null in the
  // answer.
  app.local_api().record_startup_diagnostic({"node_dev_server", std::nullopt, "/repo", std::nullopt,
                                             "准备启动开发期 Node API：npm run server。",
                                             "unix:1"});
  Commands commands(app);

  const std::string answer = commands.call("talvo_kernel_diagnose");
  std::string missing;
  // The foreign service reports no capabilities, so every required capability adds its own
  // blocker, in kRequiredCapabilities order.
  for (std::string_view c : kRequiredCapabilities)
    missing += R"(,"当前内核缺少能力：)" + std::string(c) + "\"";
  EXPECT_EQ(
      answer,
      R"({"environment":"desktop","port":)" + std::to_string(port) +
          R"(,"reachable":true,"healthy":false,"authenticated":false,"compatible":false,)"
          R"("managedByDesktop":false,"apiVersion":null,"capabilities":[],"checkedAt":")" +
          checked_at(answer) +
          R"(","startupDiagnostic":{"runtimeSource":"node_dev_server","sidecarPath":null,)"
          R"("resourceRoot":"/repo","logPath":null,)"
          R"("message":"准备启动开发期 Node API：npm run server。","checkedAt":"unix:1"},)"
          R"("blockers":[")" +
          std::string(kHealthUnproven) +
          R"(","本地端口响应了公开健康检查，但未通过本次桌面启动生成的 HMAC challenge。")" +
          missing +
          R"(,"最近一次内核启动尝试：准备启动开发期 Node API：npm run server；来源：node_dev_server。")"
          R"(,"资源目录：/repo","检测到旧/不兼容 Talvo 内核占用端口。桌面端修复不会结束非当前桌面壳托管的进程。"],)"
          R"("nextActions":["点击修复内核，让桌面端启动 Talvo 管理的本地 API。"]})");
  // Diagnosis ends no process, so the foreign service is still running afterwards.
  EXPECT_TRUE(foreign.running());
}

}  // namespace
}  // namespace talvo::shell
