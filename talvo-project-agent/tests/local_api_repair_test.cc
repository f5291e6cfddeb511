// The kernel repair against the fake sidecar. Whatever the repair does, the only process it may
// end is the shell's own child: every foreign service a test puts on a port is checked to be
// still running afterwards, and one that cannot prove itself to have received nothing but the
// health probe.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "local_support.h"
#include "talvo/shell/kernel_repair.h"
#include "talvo/shell/local_api_process.h"

namespace talvo::shell {
namespace {

using namespace testing;
using Op = platform::FaultyProcessLauncher::Operation;
using Status = KernelRepairStatus;

int nth_child_pid(const TestApp& app, std::size_t nth) {
  auto start = wait_for_event(app.log_path(), "start", nth);
  return start ? static_cast<int>(start->get("pid")->as_u64()) : -1;
}

// Starts the shell's own child and waits until it listens.
void start_listening_child(TestApp& app) {
  app.install_resource_sidecar();
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(wait_for_event(app.log_path(), "listening"));
}

void expect_only_probed(const FakeSidecar& foreign) {
  EXPECT_TRUE(foreign.running());
  for (const auto& e : foreign.requests()) {
    EXPECT_EQ(text_of(e, "target"), "/api/health");
    EXPECT_EQ(text_of(e, "verdict"), "health");
  }
}

TEST(KernelRepair, ReadyChildKeepsRunning) {
  TestApp app;
  start_listening_child(app);
  const int pid = nth_child_pid(app, 0);
  const LocalApiSettings before = app.local_api().local_api_settings().value();
  SettlingSleeper sleep(app);

  auto r = talvo_kernel_repair(*app.app, sleep.sleeper());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, Status::AlreadyReady);
  EXPECT_EQ(r->message, kRepairAlreadyReady);
  EXPECT_TRUE(r->diagnostic.compatible);
  EXPECT_TRUE(r->diagnostic.managed_by_desktop);
  EXPECT_EQ(sleep.pauses(), 0);
  EXPECT_EQ(app.launcher->starts(), 1);
  EXPECT_FALSE(process_ended(pid));
  EXPECT_TRUE(app.local_api().local_api_process_running());
  EXPECT_EQ(app.local_api().local_api_settings().value(), before);
}

// External mode: the port is the developer's and cannot move. Whatever answers there and is not
// compatible blocks the repair; nothing is started or ended.
TEST(KernelRepair, ServiceOnTheExplicitPortBlocks) {
  struct Case {
    const char* mode;
    std::string_view message;
    bool authenticated;
  } cases[] = {
      {"no_proof", kRepairBlockedUnauthenticated, false},
      {"stale_secret", kRepairBlockedUnauthenticated, false},
      {"wrong_version", kRepairBlockedAuthenticated, true},
      {"missing_capability", kRepairBlockedAuthenticated, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeSidecar foreign(c.mode);
    ASSERT_TRUE(foreign.ready);
    TestApp app;
    app.install_resource_sidecar();  // never started in external mode
    foreign.serve_as_external(app);
    SettlingSleeper sleep(app);

    auto r = talvo_kernel_repair(*app.app, sleep.sleeper());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, Status::Blocked);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->diagnostic.authenticated, c.authenticated);
    EXPECT_EQ(r->diagnostic.port, foreign.port);
    EXPECT_EQ(app.launcher->starts(), 0);
    EXPECT_EQ(sleep.pauses(), 0);
    expect_only_probed(foreign);
  }
}

// Managed mode: the shell moves away from its random port and starts its own child on the new
// one; a service found on the old port is left running and sent nothing but the probe.
TEST(KernelRepair, RotatesAwayFromTheRandomPort) {
  for (const char* foreign_mode : {"no_proof", "stale_secret", ""}) {
    SCOPED_TRACE(*foreign_mode ? foreign_mode : "nothing on the port");
    TestApp app;
    app.install_resource_sidecar();
    const std::uint16_t old_port = app.local_api().local_api_settings().value().port;
    std::unique_ptr<FakeSidecar> foreign;
    if (*foreign_mode) {
      foreign = std::make_unique<FakeSidecar>(foreign_mode, platform::EnvVariables{}, old_port);
      ASSERT_TRUE(foreign->ready);
    }
    SettlingSleeper sleep(app);

    auto r = talvo_kernel_repair(*app.app, sleep.sleeper());
    ASSERT_TRUE(r) << r.error();
    const std::uint16_t new_port = app.local_api().local_api_settings().value().port;
    EXPECT_NE(new_port, old_port);
    EXPECT_EQ(r->status, Status::Repaired);
    EXPECT_EQ(r->message, repair_rotated({old_port, new_port}, foreign != nullptr));
    EXPECT_EQ(r->diagnostic.port, new_port);
    EXPECT_TRUE(r->diagnostic.compatible);
    EXPECT_TRUE(r->diagnostic.managed_by_desktop);
    EXPECT_EQ(app.launcher->starts(), 1);
    auto listening = wait_for_event(app.log_path(), "listening");
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->get("port")->as_u64(), new_port);
    if (foreign) expect_only_probed(*foreign);
  }
  // The texts name both ports.
  EXPECT_EQ(repair_rotated({40001, 40002}, true),
            "检测到未知进程占用随机端口 40001；未结束该进程，已安全轮换到 40002 并启动兼容内核。");
  EXPECT_EQ(repair_rotated({40001, 40002}, false),
            "已从随机端口 40001 安全轮换到 40002 并启动兼容内核。");
}

// The shell's own child answers but is incompatible: the repair ends it (the one process it may
// end) and starts a new one, which the mode file makes healthy. A bystander is left alone.
TEST(KernelRepair, IncompatibleOwnChildIsReplaced) {
  FakeSidecar bystander("healthy");
  ASSERT_TRUE(bystander.ready);
  TestApp app;
  const fs::path mode = app.root / "mode";
  write_file(mode, "wrong_version");
  app.env->set("FAKE_SIDECAR_MODE_FILE", mode.string());
  start_listening_child(app);
  const int first = nth_child_pid(app, 0);
  write_file(mode, "healthy");
  SettlingSleeper sleep(app, 1);

  auto r = talvo_kernel_repair(*app.app, sleep.sleeper());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, Status::Repaired);
  EXPECT_EQ(r->message, kRepairStarted);
  EXPECT_TRUE(r->diagnostic.compatible);
  EXPECT_EQ(app.launcher->starts(), 2);
  EXPECT_TRUE(process_ended(first));
  const int second = nth_child_pid(app, 1);
  EXPECT_NE(second, first);
  EXPECT_FALSE(process_ended(second));
  EXPECT_EQ(text_of(*wait_for_event(app.log_path(), "start", 1), "mode"), "healthy");
  EXPECT_TRUE(bystander.running());
  EXPECT_TRUE(bystander.requests().empty());
}

TEST(KernelRepair, Failures) {
  struct Case {
    const char* name;
    std::function<void(TestApp&)> setup;
    std::string message;
    int pauses;
  };
  const auto failing_draws = [] {
    // The first draw makes the settings; every later one (the rotation's) fails.
    auto draws = std::make_shared<std::atomic<int>>(0);
    LocalApiSources sources = LocalApiSources::system();
    sources.reserve_port = [draws]() -> std::expected<std::uint16_t, std::string> {
      if ((*draws)++ == 0) return reserve_random_port();
      return std::unexpected(std::string("Unable to reserve a random local API port: injected"));
    };
    return sources;
  };
  const std::vector<Case> cases = {
      {"the child exits during the polling",
       [](TestApp& app) {
         app.env->set("FAKE_SIDECAR_MODE", "exit");
         app.env->set("FAKE_SIDECAR_EXIT_CODE", "3");
       },
       std::string(kExitedBeforeHealthy) + "exit code: 3", 1},
      {"the child never becomes healthy",
       [](TestApp& app) { app.env->set("FAKE_SIDECAR_MODE", "never_healthy"); },
       std::string(kRepairNotHealthyInTime), kReadinessPolls},
      {"the child cannot be started",
       [](TestApp& app) {
         app.launcher->fail(Op::Start, {0, "injected failure"});
       },
       "内核启动失败：" + std::string(kSidecarStartFailed) + "injected failure", 0},
  };
  const auto check = [](TestApp& app, const std::string& message,
                        int pauses) -> std::optional<KernelRepairOutcome> {
    SettlingSleeper sleep(app);
    auto r = talvo_kernel_repair(*app.app, sleep.sleeper());
    EXPECT_TRUE(r) << r.error();
    if (!r) return std::nullopt;
    EXPECT_EQ(r->status, Status::Failed);
    EXPECT_EQ(r->message, message);
    EXPECT_EQ(sleep.pauses(), pauses);
    EXPECT_FALSE(r->diagnostic.healthy);
    return *r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    app.install_resource_sidecar();
    c.setup(app);
    const auto r = check(app, c.message, c.pauses);
    if (!r) continue;
    // The diagnosis after the failure shows the start attempt, with the failure when one was
    // recorded there.
    ASSERT_TRUE(r->diagnostic.startup_diagnostic);
    if (c.pauses != kReadinessPolls) {
      EXPECT_TRUE(c.message.ends_with(r->diagnostic.startup_diagnostic->message));
    }
    if (c.pauses == kReadinessPolls) {
      // Every poll probed the child, and so did the closing diagnosis.
      ASSERT_TRUE(wait_for_event(app.log_path(), "request", kReadinessPolls));
      EXPECT_EQ(health_requests(app.log_path()), static_cast<std::size_t>(kReadinessPolls + 1));
    }
  }
  {
    SCOPED_TRACE("the port cannot be rotated");
    TestApp app(failing_draws());
    app.install_resource_sidecar();
    check(app,
          "无法为本地内核安全轮换随机端口：Unable to reserve a random local API port: injected", 0);
    EXPECT_EQ(app.launcher->starts(), 0);
  }
}

}  // namespace
}  // namespace talvo::shell
