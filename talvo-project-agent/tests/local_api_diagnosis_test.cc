// The kernel diagnosis against the fake sidecar: run by the shell as its own child, or by the
// test as a foreign service on the shell's port or as the developer's external API.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "local_support.h"
#include "talvo/shell/health_probe.h"
#include "talvo/shell/kernel_diagnosis.h"
#include "talvo/shell/local_api_client.h"
#include "talvo/shell/local_api_process.h"

namespace talvo::shell {
namespace {

using namespace testing;

// Healthy capability list as JSON text, spliced into FAKE_SIDECAR_HEALTH scripts. Its order
// matches kAllCaps, so a body built from it reports capabilities equal to kAllCaps.
const std::string kHealthyCaps =
    R"(["health_capabilities","profile_settings","workbench_chat","kernel_maintenance"])";
// Expected capabilities in the order the fake reports them. missing_all also turns this list into
// one blocker per capability, in this same order.
const std::vector<std::string> kAllCaps = {"health_capabilities", "profile_settings",
                                           "workbench_chat", "kernel_maintenance"};

// Starts the shell's own child (the fake as the packaged sidecar) and waits until it listens or
// has ended.
void start_own_child(TestApp& app, platform::EnvVariables env = {}) {
  // Installed before start so the shell launches the fake as its packaged sidecar.
  // resource_start_lines expects exactly the res/talvo-api-sidecar path this produces.
  app.install_resource_sidecar();
  // Variables are set before start so the child inherits the FAKE_SIDECAR_* settings of the case.
  for (auto& [k, v] : env) app.env->set(k, v);
  ASSERT_TRUE(app.start());
  // The "start" event shows the child was launched before the poll below looks for "listening".
  auto start = wait_for_event(app.log_path(), "start");
  ASSERT_TRUE(start);
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  // Polls the log every 5 ms until a "listening" event appears, the child has ended, or kGuard has
  // passed. It returns quietly in the last two cases, so a child that exits or never listens is
  // judged by the case's expectations, not here.
  while (!child_ended(app) && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : log_events(app.log_path())) {
      if (text_of(e, "event") == "listening") return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Dereferences the settings result, so it needs readable settings. The "settings unreadable" case
// never calls it.
std::uint16_t current_port(TestApp& app) { return app.local_api().local_api_settings()->port; }

// Whole seconds since the Unix epoch, taken on both sides of the diagnosis to bracket its
// checked_at stamp.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A blocker expected by its start: the client's own text follows it.
struct Blocker {
  std::string text;
  // When true, the actual blocker must begin with `text` and be strictly longer than it. Otherwise
  // it must equal `text`.
  bool prefix = false;
};
Blocker starts(std::string_view s) { return {std::string(s), true}; }
Blocker exact(std::string_view s) { return {std::string(s), false}; }

// One exact blocker per capability, in kAllCaps order. These are the blockers a diagnosis gives
// when the probe reports no capabilities at all.
std::vector<Blocker> missing_all() {
  std::vector<Blocker> out;
  for (const auto& c : kAllCaps) out.push_back(exact(capability_blocker(c)));
  return out;
}

// The fold appends each part in argument order. For example, concat({a}, {b, c}) gives {a, b, c}.
// Parts are taken by value.
template <class... V>
std::vector<Blocker> concat(V... parts) {
  std::vector<Blocker> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// The lines of a start of the fake as the packaged sidecar of `app`.
std::vector<Blocker> resource_start_lines(TestApp& app) {
  // Expected after the probe's own blockers whenever a startup diagnostic exists. The paths come
  // from this TestApp's root and log, so the function must run after setup.
  return {exact("最近一次内核启动尝试：准备启动 packaged API sidecar；来源：resource_dir。"),
          exact("sidecar 路径：" + (app.root / "res" / "talvo-api-sidecar").string()),
          exact("资源目录：" + (app.root / "res").string()),
          exact("sidecar 日志：" + app.log_path().string())};
}

TEST(KernelDiagnosis, AgainstTheFake) {
  struct Expect {
    // The field order here fixes the meaning of the positional values in every Expect{...} below.
    bool reachable, healthy, authenticated, compatible, managed;
    std::optional<std::string> api_version;
    std::vector<std::string> capabilities;
    std::vector<Blocker> blockers;
    // Views of the action constants, turned into strings only at the comparison.
    std::vector<std::string_view> next;
    bool startup_diagnostic;
  };
  struct Case {
    const char* name;
    // Prepares the application; may leave a foreign fake running in `held`.
    std::function<void(TestApp&, std::unique_ptr<FakeSidecar>& held)> setup;
    // Receives the app because some expectations are built from its paths.
    std::function<Expect(TestApp&)> expect;
  };
  const std::vector<Case> cases = {
      {"the shell's own child, healthy and compatible",
       [](TestApp& app, auto&) { start_own_child(app); },
       [](TestApp&) {
         // A healthy, compatible own child gives no blockers, no next actions and no startup
         // diagnostic.
         return Expect{true, true, true, true, true, "0.1.12", kAllCaps, {}, {}, false};
       }},
      {"no apiVersion",
       [](TestApp& app, auto&) {
         // The body lacks apiVersion. The version stays unknown, so the kernel is healthy but not
         // compatible.
         start_own_child(app, {{"FAKE_SIDECAR_HEALTH",
                                R"({"body":{"ok":true,"capabilities":)" + kHealthyCaps + "}}"}});
       },
       [](TestApp&) {
         return Expect{true,  true,
                       true,  false,
                       true,  std::nullopt,
                       kAllCaps,
                       {exact("当前本地内核版本是 未知，需要 0.1.12。请关闭旧版 Zavik 后重试，或在设置里修"
                              "复内核。")},
                       {kActionCloseOldService},
                       false};
       }},
      {"only workbench_chat missing",
       [](TestApp& app, auto&) {
         // Capabilities come back exactly as sent, including "other" and in the sent order. Only
         // the missing workbench_chat becomes a blocker.
         start_own_child(
             app, {{"FAKE_SIDECAR_HEALTH",
                    R"({"body":{"ok":true,"apiVersion":"0.1.12","capabilities":)"
                    R"(["kernel_maintenance","health_capabilities","profile_settings","other"]}})"}});
       },
       [](TestApp&) {
         return Expect{true,
                       true,
                       true,
                       false,
                       true,
                       "0.1.12",
                       {"kernel_maintenance", "health_capabilities", "profile_settings", "other"},
                       {exact("当前内核缺少能力：workbench_chat")},
                       {kActionCloseOldService},
                       false};
       }},
      {"the shell's own child never healthy: the probe's text, then the last start",
       [](TestApp& app, auto&) { start_own_child(app, {{"FAKE_SIDECAR_MODE", "never_healthy"}}); },
       [](TestApp& app) {
         // Reachable and authenticated but not ok. Because the shell owns the child, the last
         // start's lines follow the probe's text, and a startup diagnostic is attached.
         return Expect{true,
                       false,
                       true,
                       false,
                       true,
                       "0.1.12",
                       kAllCaps,
                       concat(std::vector{exact(kHealthNotOk)}, resource_start_lines(app)),
                       {kActionRepair},
                       true};
       }},
      {"nothing listening after the child ended",
       [](TestApp& app, auto&) {
         // The child exits on its own. The two asserts below make sure it has started and ended,
         // so nothing listens when the diagnosis runs.
         start_own_child(app, {{"FAKE_SIDECAR_MODE", "exit"}});
         ASSERT_TRUE(wait_for_event(app.log_path(), "start"));
         ASSERT_TRUE(child_ended_within(app, kGuard));
       },
       [](TestApp& app) {
         // The connect failure is a prefix because the client's error text follows it. Then comes
         // one blocker per capability, then the start lines, since the shell still managed that
         // child.
         return Expect{false,
                       false,
                       false,
                       false,
                       false,
                       std::nullopt,
                       {},
                       concat(std::vector{starts(kHealthConnectFailed)}, missing_all(),
                              resource_start_lines(app)),
                       {kActionRepair},
                       true};
       }},
      {"a foreign service without a proof on the shell's port",
       [](TestApp& app, auto& held) {
         // A foreign fake in "no_proof" mode holds the shell's own port. The diagnosis reaches it
         // but can neither prove nor own it.
         held = std::make_unique<FakeSidecar>("no_proof", platform::EnvVariables{},
                                              current_port(app));
       },
       [](TestApp&) {
         return Expect{
             true,
             false,
             false,
             false,
             false,
             std::nullopt,
             {},
             concat(std::vector{exact(kHealthUnproven), exact(kBlockerUnauthenticated)},
                    missing_all(), std::vector{exact(kBlockerForeignKernel)}),
             {kActionRepair},
             false};
       }},
      {"the developer's API of another version",
       [](TestApp& app, auto& held) {
         // The developer's external API reports 0.1.11. It is authenticated and healthy but not
         // managed, hence the foreign-kernel blocker.
         held = std::make_unique<FakeSidecar>("wrong_version");
         held->serve_as_external(app);
       },
       [](TestApp&) {
         return Expect{true,
                       true,
                       true,
                       false,
                       false,
                       "0.1.11",
                       kAllCaps,
                       {exact("当前本地内核版本是 0.1.11，需要 0.1.12。请关闭旧版 Zavik 后重试，或在设置里修"
                              "复内核。"),
                        exact(kBlockerForeignKernel)},
                       {kActionCloseOldService},
                       false};
       }},
      {"settings unreadable: port 0",
       [](TestApp& app, auto&) {
         // With settings unreadable, the port cannot be read. The check then expects port 0, and
         // only the poisoned-lock text plus the capability blockers.
         app.local_api().poison_for_testing(LocalApiRuntime::Slot::Settings);
       },
       [](TestApp&) {
         return Expect{false,
                       false,
                       false,
                       false,
                       false,
                       std::nullopt,
                       {},
                       concat(std::vector{exact(kRuntimeLockPoisoned)}, missing_all()),
                       {kActionRepair},
                       false};
       }},
  };
  // One client is shared by all cases. value() throws if the client cannot be built.
  auto client = build_local_api_client().value();
  // checked_at must be "unix:" followed by decimal seconds.
  const std::regex stamp("unix:[0-9]+");
  // A lambda per case: an ASSERT ends that case only.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    TestApp app;
    std::unique_ptr<FakeSidecar> held;
    // setup runs before expect, because expectations such as resource_start_lines read the app as
    // setup left it.
    c.setup(app, held);
    if (held) {
      // A foreign fake that never became ready would turn the case into "nothing listening".
      ASSERT_TRUE(held->ready);
    }
    const Expect want = c.expect(app);
    const auto before = unix_now();
    const LocalApiDiagnosis d = build_kernel_diagnosis(client, app.local_api(), {});
    const auto after = unix_now();

    EXPECT_EQ(d.environment, "desktop");
    auto settings = app.local_api().local_api_settings();
    // With no settings, the diagnosis is expected to report port 0.
    EXPECT_EQ(d.port, settings ? settings->port : 0);
    EXPECT_EQ(d.reachable, want.reachable);
    EXPECT_EQ(d.healthy, want.healthy);
    EXPECT_EQ(d.authenticated, want.authenticated);
    EXPECT_EQ(d.compatible, want.compatible);
    EXPECT_EQ(d.managed_by_desktop, want.managed);
    EXPECT_EQ(d.api_version, want.api_version);
    EXPECT_EQ(d.capabilities, want.capabilities);
    // Sizes are asserted first so the indexing below stays in range. On failure, the actual
    // blockers are printed.
    ASSERT_EQ(d.blockers.size(), want.blockers.size()) << ::testing::PrintToString(d.blockers);
    for (std::size_t i = 0; i < want.blockers.size(); ++i) {
      const Blocker& b = want.blockers[i];
      if (b.prefix) {
        EXPECT_TRUE(d.blockers[i].starts_with(b.text) && d.blockers[i].size() > b.text.size())
            << d.blockers[i];
      } else {
        EXPECT_EQ(d.blockers[i], b.text);
      }
    }
    // Widens the expected views to strings so the two vectors compare element by element.
    EXPECT_EQ(d.next_actions, std::vector<std::string>(want.next.begin(), want.next.end()));
    EXPECT_EQ(d.startup_diagnostic.has_value(), want.startup_diagnostic);
    if (d.startup_diagnostic) {
      // An attached startup diagnostic must equal the runtime's own last one, not a copy built
      // separately.
      EXPECT_EQ(d.startup_diagnostic, app.local_api().last_startup_diagnostic());
    }
    ASSERT_TRUE(std::regex_match(d.checked_at, stamp)) << d.checked_at;
    // substr(5) drops the "unix:" prefix. For example, "unix:42" yields 42.
    const auto seconds = std::stoull(d.checked_at.substr(5));
    // The stamp must fall between the two clock reads around the diagnosis.
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    if (held) {
      // A diagnosis sends a foreign service nothing but the probe.
      for (const auto& e : held->requests()) EXPECT_EQ(text_of(e, "target"), "/api/health");
      // The diagnosis leaves a foreign service running.
      EXPECT_TRUE(held->running());
    }
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace talvo::shell
