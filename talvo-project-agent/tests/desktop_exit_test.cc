// The exit's order, in process: the headless backend's exit action looks at the local API when
// the loop hands over the exit, which is after the child must have been stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "local_support.h"
#include "platform/desktop/headless_desktop_app.h"
#include "talvo/shell/desktop_start.h"

namespace talvo::shell {
namespace {

using namespace testing;

struct Answers : platform::HeadlessObserver {
  std::vector<std::string> ids;
  void answered(std::string_view id, const platform::CommandAnswer&) override {
    ids.emplace_back(id);
  }
  void channel_message(std::string_view, std::uint64_t, std::string_view) override {}
};

TEST(DesktopExitOrder, ChildIsStoppedBeforeTheExitIsRequested) {
  struct Case {
    const char* name;
    bool by_command;
    bool exit_request_fails;
  };
  const Case cases[] = {
      {"tray quit", false, false},
      {"talvo_background_exit", true, false},
      {"tray quit, fallback exit", false, true},
      {"talvo_background_exit, fallback exit", true, true},
  };
  for (const Case& c : cases) {
    TestApp t;
    t.install_resource_sidecar();
    Answers answers;
    struct AtExit {
      int code = -1;
      bool child_running = true;
      bool sidecar_ended = false;
    } at_exit;
    std::optional<int> sidecar;
    platform::HeadlessDesktopApp desktop(*t.env, *t.paths, &answers, [&](int code) {
      at_exit.code = code;
      at_exit.child_running = t.local_api().local_api_process_running();
      at_exit.sidecar_ended = sidecar && process_ended(*sidecar);
    });
    if (c.exit_request_fails) desktop.fail(platform::HeadlessFault::ExitRequest);
    // Queued now, run once the loop runs: the sidecar is up by then.
    ASSERT_TRUE(desktop.post([&] {
      auto start = wait_for_event(t.log_path(), "listening");
      ASSERT_TRUE(start) << c.name;
      sidecar = static_cast<int>(wait_for_event(t.log_path(), "start")->get("pid")->as_u64());
    }));
    if (c.by_command) {
      ASSERT_TRUE(desktop.inject_call("exit", {"talvo_background_exit", json::Value(json::Object()),
                                               "main", "main", "vessa://localhost"}));
    } else {
      ASSERT_TRUE(desktop.inject_tray_menu_event("quit"));
    }
    EXPECT_EQ(run_desktop_shell(desktop, *t.app), 0) << c.name;
    EXPECT_EQ(at_exit.code, 0) << c.name;
    EXPECT_FALSE(at_exit.child_running) << c.name;
    EXPECT_TRUE(at_exit.sidecar_ended) << c.name;
    // The command's answer was made before the loop ended (the page need not see it).
    if (c.by_command && !c.exit_request_fails) {
      EXPECT_EQ(answers.ids, std::vector<std::string>{"exit"}) << c.name;
    }
  }
}

// A live process whose command line names `file` (a zombie's command line is empty).
bool runs_with(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Plain reads: a process exiting mid-read fails the read with ESRCH, which a stream
    // iterator reports by throwing.
    int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (cmdline.find(file.string()) != std::string::npos) return true;
  }
  return false;
}

// The build fails after setup started the local API: the child is gone when main gives up,
// while this process, its parent, still lives.
TEST(DesktopExitOrder, FailedBuildStopsTheChild) {
  TestApp t;
  const fs::path sidecar = t.install_resource_sidecar();
  platform::HeadlessDesktopApp desktop(*t.env, *t.paths, nullptr, [](int) {});
  desktop.fail(platform::HeadlessFault::BuildAfterSetup);
  EXPECT_EQ(run_desktop_shell(desktop, *t.app), kFatalExitCode);
  EXPECT_EQ(t.launcher->starts(), 1);
  EXPECT_FALSE(t.local_api().local_api_process_running());
  EXPECT_FALSE(runs_with(sidecar));
}

}  // namespace
}  // namespace talvo::shell
