// Readiness against the fake sidecar: started by the shell as its packaged sidecar (managed
// mode), or run by the test as the developer's API or as a stale sidecar from an earlier run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "local_support.h"
#include "talvo/shell/bridge_signing.h"
#include "talvo/shell/health_probe.h"
#include "talvo/shell/local_api_client.h"
#include "talvo/shell/local_api_process.h"
#include "talvo/shell/local_api_readiness.h"

namespace talvo::shell {
namespace {

using namespace testing;
using Op = platform::FaultyProcessLauncher::Operation;

base::HttpClient local_client() { return build_local_api_client().value(); }

TEST(LocalApiReadiness, Outcomes) {
  struct Case {
    const char* name;
    // Prepares the application; may leave a fake running in `held`.
    std::function<void(TestApp&, std::unique_ptr<FakeSidecar>& held)> setup;
    std::optional<std::string> error;  // absent: ready
    int starts;
    int pauses;  // -1: at least one
  } cases[] = {
      {"external, nothing listening: at once, no polling",
       [](TestApp& app, auto&) {
         app.env->set("TALVO_DESKTOP_EXTERNAL_API", "1");
         app.env->set("TALVO_API_PORT", std::to_string(reserve_random_port().value()));
         app.env->set("TALVO_DESKTOP_BRIDGE_SECRET", std::string(40, 's'));
         app.env->set("TALVO_DESKTOP_BRIDGE_EPOCH", "epoch-0123456789ab");
         app.install_resource_sidecar();  // never started in external mode
       },
       std::string(kExternalApiUnverified), 0, 0},
      {"external, the developer's API proves itself",
       [](TestApp& app, auto& held) {
         held = std::make_unique<FakeSidecar>("healthy");
         held->serve_as_external(app);
       },
       std::nullopt, 0, 0},
      {"external, an API with another secret",
       [](TestApp& app, auto& held) {
         held = std::make_unique<FakeSidecar>("stale_secret");
         held->serve_as_external(app);
       },
       std::string(kExternalApiUnverified), 0, 0},
      {"managed: the child becomes ready",
       [](TestApp& app, auto&) { app.install_resource_sidecar(); }, std::nullopt, 1, -1},
      {"managed: the child exits at start",
       [](TestApp& app, auto&) {
         app.install_resource_sidecar();
         app.env->set("FAKE_SIDECAR_MODE", "exit");
         app.env->set("FAKE_SIDECAR_EXIT_CODE", "3");
       },
       std::string(kExitedBeforeHealthy) + "exit code: 3", 1, 1},
      {"managed: the child never proves itself",
       [](TestApp& app, auto&) {
         app.install_resource_sidecar();
         app.env->set("FAKE_SIDECAR_MODE", "no_proof");
       },
       std::string(kNotHealthyInTime), 1, kReadinessPolls},
      {"managed: the child cannot be started",
       [](TestApp& app, auto&) {
         app.install_resource_sidecar();
         app.launcher->fail(Op::Start, {0, "injected failure"});
       },
       std::string(kSidecarStartFailed) + "injected failure", 0, 0},
      {"settings unreadable",
       [](TestApp& app, auto&) {
         app.install_resource_sidecar();
         app.local_api().poison_for_testing(LocalApiRuntime::Slot::Settings);
       },
       std::string(kRuntimeLockPoisoned), 0, 0},
  };
  auto client = local_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeSidecar> held;
    TestApp app;
    c.setup(app, held);
    if (held) {
      ASSERT_TRUE(held->ready);
    }
    SettlingSleeper sleep(app);
    auto r = ensure_local_api_ready(client, *app.app, {}, sleep.sleeper());
    EXPECT_EQ(r ? "<ready>" : r.error(), c.error.value_or("<ready>"));
    EXPECT_EQ(app.launcher->starts(), c.starts);
    if (c.pauses >= 0) {
      EXPECT_EQ(sleep.pauses(), c.pauses);
    } else {
      EXPECT_GE(sleep.pauses(), 1);
    }
    if (c.pauses == kReadinessPolls) {
      // The child counted every probe: all 240, each unanswered with a proof.
      ASSERT_TRUE(wait_for_event(app.log_path(), "request", kReadinessPolls - 1));
      EXPECT_EQ(health_requests(app.log_path()), static_cast<std::size_t>(kReadinessPolls));
    }
    if (!c.error && c.starts == 1) {
      // Ready and ours: the next call neither starts nor waits.
      auto again = ensure_local_api_ready(client, *app.app, {}, sleep.sleeper());
      EXPECT_TRUE(again) << again.error();
      EXPECT_EQ(app.launcher->starts(), 1);
    }
  }
}

// A sidecar left from an earlier run still holds the port the new settings drew. It cannot
// prove itself with this run's secret, so the shell moves to a new port and runs its own child;
// the stale one gets nothing but the probe and is left running.
TEST(LocalApiReadiness, StaleSidecarOnTheManagedPortIsLeftAlone) {
  FakeSidecar stale("stale_secret");
  ASSERT_TRUE(stale.ready);
  auto draws = std::make_shared<std::atomic<int>>(0);
  LocalApiSources sources = LocalApiSources::system();
  sources.reserve_port = [draws, port = stale.port]() -> std::expected<std::uint16_t, std::string> {
    if ((*draws)++ == 0) return port;
    return reserve_random_port();
  };
  TestApp app(sources);
  app.install_resource_sidecar();
  auto client = local_client();

  // The real pause, as the shell runs it.
  auto ready = ensure_local_api_ready(client, *app.app, {});
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(app.launcher->starts(), 1);
  const LocalApiSettings now = app.local_api().local_api_settings().value();
  EXPECT_NE(now.port, stale.port);
  auto own = wait_for_event(app.log_path(), "listening");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->get("port")->as_u64(), now.port);

  // A signed request with a session and a body now goes to our child, and it accepts it.
  auto request = build_bridged_request(*app.app, "POST",
                                       app.local_api().local_api_url("/api/x", "").value(),
                                       R"({"a":1})", "session-token");
  ASSERT_TRUE(request) << request.error();
  base::HttpRequest with_body = attach_json_body(std::move(*request), R"({"a":1})");
  with_body.timeout_ms = kGuard.count();
  auto response = client.send(with_body, {});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status(), 200);

  const auto got = stale.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0], "method"), "GET");
  EXPECT_EQ(text_of(got[0], "target"), "/api/health");
  EXPECT_EQ(text_of(got[0], "bodySha256"), base::sha256_hex(""));
  std::vector<std::string> ours;
  for (const auto& name : logged_header_names(got[0])) {
    if (name.starts_with("x-")) ours.push_back(name);
  }
  EXPECT_EQ(ours,
            (std::vector<std::string>{"x-zavik-desktop-challenge", "x-zavik-desktop-epoch"}));
  EXPECT_TRUE(stale.running());
}

// Readiness calls at once (every bridged request runs one first): one child, all ready. With a
// stale sidecar on the first port every call meets it first, and a call that finds another's
// child already started waits for that child instead of rotating again or calling the port
// foreign.
TEST(LocalApiReadiness, ConcurrentCallsStartOneChild) {
  for (bool stale_first : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE((stale_first ? "stale sidecar first, round " : "round ") +
                   std::to_string(round));
      std::unique_ptr<FakeSidecar> stale;
      LocalApiSources sources = LocalApiSources::system();
      if (stale_first) {
        stale = std::make_unique<FakeSidecar>("stale_secret");
        ASSERT_TRUE(stale->ready);
        auto draws = std::make_shared<std::atomic<int>>(0);
        sources.reserve_port = [draws, port = stale->port]()
            -> std::expected<std::uint16_t, std::string> {
          if ((*draws)++ == 0) return port;
          return reserve_random_port();
        };
      }
      TestApp app(sources);
      app.install_resource_sidecar();
      // Settings exist before the calls race, as after the shell's start-up.
      ASSERT_TRUE(app.local_api().local_api_settings());
      auto client = local_client();
      const auto short_pause = [](std::chrono::milliseconds, const base::CancellationToken& t) {
        return !t.wait_for(10ms);
      };
      constexpr int kCalls = 4;
      std::vector<std::expected<void, std::string>> results(kCalls);
      std::vector<std::thread> threads;
      for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&, i] {
          results[i] = ensure_local_api_ready(client, *app.app, {}, short_pause);
        });
      }
      for (auto& t : threads) t.join();
      for (const auto& r : results) EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(app.launcher->starts(), 1);
      if (stale) {
        for (const auto& e : stale->requests()) EXPECT_EQ(text_of(e, "target"), "/api/health");
      }
    }
  }
}

// A child that dies is noticed by the next call and replaced on new credentials.
TEST(LocalApiReadiness, DeadChildIsReplacedOnTheNextCall) {
  TestApp app;
  app.install_resource_sidecar();
  auto client = local_client();
  SettlingSleeper sleep(app);
  ASSERT_TRUE(ensure_local_api_ready(client, *app.app, {}, sleep.sleeper()));
  const LocalApiSettings first = app.local_api().local_api_settings().value();
  auto start = wait_for_event(app.log_path(), "start");
  ASSERT_TRUE(start);
  const int pid = static_cast<int>(start->get("pid")->as_u64());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(child_ended_within(app, kGuard));

  auto again = ensure_local_api_ready(client, *app.app, {}, cancellable_sleep);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(app.launcher->starts(), 2);
  const LocalApiSettings second = app.local_api().local_api_settings().value();
  EXPECT_NE(second.port, first.port);
  EXPECT_NE(second.bridge_secret, first.bridge_secret);
  EXPECT_NE(second.bridge_epoch, first.bridge_epoch);
}

// A cancel ends the wait between polls at once, long before the polls run out.
TEST(LocalApiReadiness, CancelEndsThePolling) {
  TestApp app;
  app.install_resource_sidecar();
  app.env->set("FAKE_SIDECAR_MODE", "no_proof");
  auto client = local_client();
  base::CancellationToken token;
  std::thread canceller([&] {
    (void)wait_for_event(app.log_path(), "request");
    token.cancel();
  });
  auto r = ensure_local_api_ready(client, *app.app, token);
  canceller.join();
  EXPECT_EQ(r ? "<ready>" : r.error(), kReadinessCancelled);
  EXPECT_LT(health_requests(app.log_path()), 10u);
}

}  // namespace
}  // namespace talvo::shell
