/*
 * Checks that the local API's sidecar, and whatever it starts, goes away with the shell. The first
 * two tests launch the driver binary as its own process with an environment built by hand, and
 * read the sidecar's pids from the JSON event log the fake writes. They then SIGKILL only the
 * driver and expect every pid to end within two seconds. The last two tests run the shell in
 * process through TestApp. They check that a start made from a thread that then exits keeps its
 * sidecar, and that stopping ends the sidecar and its grandchild.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "local_support.h"
#include "platform/unique_fd.h"

namespace talvo::shell {
namespace {

using namespace testing;

// The LOCAL_API_LIFETIME_DRIVER environment variable, when set, takes precedence over the path
// compiled in under the same name.
fs::path driver_binary() {
  if (const char* p = std::getenv("LOCAL_API_LIFETIME_DRIVER")) return p;
  return LOCAL_API_LIFETIME_DRIVER;
}

// The sidecar never outlives the shell, even one killed with SIGKILL.
TEST(LocalApiLifetime, KilledShellTakesItsSidecarAlong) {
  TempDir root;
  install_fake(root / "side" / "sidecar");
  // The driver inherits nothing but these entries, so its log and vault-key folder land under the
  // temporary root.
  platform::MapEnvironment env{{"PATH", std::getenv("PATH")},
                               {"HOME", root.path().string()},
                               {"XDG_DATA_HOME", (root / "xdg").string()},
                               {"TALVO_API_SIDECAR", (root / "side" / "sidecar").string()}};
  // Sanitizer settings are passed through only when the test's own environment has them.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.set(name, v);
  }
  platform::LinuxProcessLauncher launcher(env);
  // One append-mode file takes both stdout and stderr, so the driver's messages, including a
  // failed start's error, can be shown when an assertion fails.
  platform::UniqueFd out(
      ::open((root / "driver.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  platform::LaunchOptions options;
  options.program = driver_binary();
  options.stdout_fd = out.get();
  options.stderr_fd = out.get();
  auto driver = launcher.start(options);
  ASSERT_TRUE(driver) << driver.error().message;

  const fs::path log = root / "xdg" / "com.talvo.project-agent" / "logs" / "talvo-api-sidecar.log";
  // If "listening" never appears, the assertion prints the driver's output to explain why.
  auto start = wait_for_event(log, "listening");
  ASSERT_TRUE(start) << read_file(root / "driver.out");
  // The "start" event carries the sidecar's pid; the dereferences rely on it being logged once
  // "listening" has been.
  const int sidecar = static_cast<int>(wait_for_event(log, "start")->get("pid")->as_u64());
  EXPECT_FALSE(process_ended(sidecar));

  // Only the driver is signalled, so the sidecar can end only through its tie to the driver's
  // lifetime, never because the signal reached it directly.
  ASSERT_EQ(::kill((*driver)->pid(), SIGKILL), 0);  // the driver alone, not its group
  // The driver must be reaped within kGuard; value() is true once it has ended.
  EXPECT_TRUE((*driver)->wait_for(kGuard).value());
  EXPECT_TRUE(ends_within(sidecar, 2s));
}

// Nor does anything the local API started: a packaged sidecar's own child, and in development
// npm with the node server it runs.
TEST(LocalApiLifetime, KilledShellTakesTheWholeTreeAlong) {
  for (const bool development : {false, true}) {
    SCOPED_TRACE(development ? "npm and node" : "sidecar and its child");
    TempDir root;
    platform::MapEnvironment env{{"HOME", root.path().string()},
                                 {"XDG_DATA_HOME", (root / "xdg").string()}};
    const fs::path log = development
                             ? root / "node.log"
                             : root / "xdg" / "com.talvo.project-agent" / "logs" /
                                   "talvo-api-sidecar.log";
    if (development) {
      install_stand_in_npm(root / "npm", root / "npm.pid");
      fs::create_directories(root / "repo");
      env.set("PATH", (root / "npm").string() + ":" + std::getenv("PATH"))
          .set("TALVO_REPO_ROOT", (root / "repo").string())
          .set("FAKE_SIDECAR_LOG", log.string());
    } else {
      install_fake(root / "side" / "sidecar");
      // In "grandchild" mode the fake sidecar starts a child and logs its pid under the
      // "grandchild" event.
      env.set("PATH", std::getenv("PATH"))
          .set("TALVO_API_SIDECAR", (root / "side" / "sidecar").string())
          .set("FAKE_SIDECAR_MODE", "grandchild");
    }
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.set(name, v);
    }
    platform::LinuxProcessLauncher launcher(env);
    platform::UniqueFd out(
        ::open((root / "driver.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    platform::LaunchOptions options;
    options.program = driver_binary();
    options.stdout_fd = out.get();
    options.stderr_fd = out.get();
    auto driver = launcher.start(options);
    ASSERT_TRUE(driver) << driver.error().message;

    ASSERT_TRUE(wait_for_event(log, "listening")) << read_file(root / "driver.out");
    // The tree starts with the process that logged "start" and gets the npm or grandchild pid
    // added next.
    std::vector<int> tree{static_cast<int>(wait_for_event(log, "start")->get("pid")->as_u64())};
    if (development) {
      tree.push_back(std::stoi(read_file(root / "npm.pid")));
    } else {
      auto grandchild = wait_for_event(log, "grandchild");
      ASSERT_TRUE(grandchild);
      tree.push_back(static_cast<int>(grandchild->get("pid")->as_u64()));
    }
    // Every pid must be alive before the kill; otherwise a later end would prove nothing.
    for (int pid : tree) ASSERT_FALSE(process_ended(pid)) << pid;

    ASSERT_EQ(::kill((*driver)->pid(), SIGKILL), 0);  // the driver alone, not its group
    EXPECT_TRUE((*driver)->wait_for(kGuard).value());
    for (int pid : tree) EXPECT_TRUE(ends_within(pid, 2s)) << pid;
  }
}

TEST(LocalApiLifetime, StartFromAShortLivedThreadKeepsTheSidecar) {
  TestApp t;
  t.install_resource_sidecar();
  std::expected<void, std::string> started;
  // The starting thread has already exited when the checks run, so a child whose lifetime followed
  // that thread rather than the process would be gone.
  std::thread([&] { started = t.start(); }).join();
  ASSERT_TRUE(started) << started.error();
  auto start = wait_for_event(t.log_path(), "listening");
  ASSERT_TRUE(start);
  // The pause gives such a thread-tied ending time to happen before the checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(t.local_api().local_api_process_running());
  EXPECT_FALSE(
      process_ended(static_cast<int>(wait_for_event(t.log_path(), "start")->get("pid")->as_u64())));
}

TEST(LocalApiLifetime, StopEndsTheSidecarAndWhatItStarted) {
  TestApp t;
  t.install_resource_sidecar();
  t.env->set("FAKE_SIDECAR_MODE", "grandchild");
  ASSERT_TRUE(t.start());
  auto grandchild = wait_for_event(t.log_path(), "grandchild");
  ASSERT_TRUE(grandchild);
  const int sidecar = static_cast<int>(wait_for_event(t.log_path(), "start")->get("pid")->as_u64());
  const int child = static_cast<int>(grandchild->get("pid")->as_u64());
  ASSERT_FALSE(process_ended(child));

  // The sidecar must have ended by the time stop returns, since it is checked without waiting; the
  // grandchild is given up to two seconds.
  t.local_api().stop_local_api_process();
  EXPECT_TRUE(process_ended(sidecar));
  EXPECT_TRUE(ends_within(child, 2s));
  EXPECT_FALSE(t.local_api().local_api_process_running());
}

}  // namespace
}  // namespace talvo::shell
