/*
 * Tests LinuxProcessLauncher end to end by starting real programs (sh, sleep, env), and also tests
 * describe_exit_status and the FaultyProcessLauncher wrapper. The LauncherTest fixture creates a
 * private temp folder and an environment holding only PATH, and builds a launcher over that
 * environment. Children write their output to files in the folder, which the tests read back.
 * ended() and ends_within() read /proc/<pid>/stat, so they also work for processes that are not
 * our children, such as grandchildren. Tests that start a long sleep kill and wait for it at the
 * end, so no process outlives its test.
 */
#include "platform/process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/uuid.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A throwaway folder, a real environment for the children and a launcher over it.
class LauncherTest : public ::testing::Test {
 protected:
  // The uuid in the folder name keeps runs apart. env_ starts empty, and start builds each child's
  // environment from its variables, so children see PATH plus only what a test sets.
  LauncherTest() {
    dir_ = fs::temp_directory_path() / ("launcher-test-" + base::uuid_v7());
    fs::create_directories(dir_);
    env_.set("PATH", "/usr/bin:/bin");
  }
  ~LauncherTest() override { fs::remove_all(dir_); }

  // A file for a child's output, open for appending.
  UniqueFd output(const std::string& name) {
    // O_CLOEXEC does not stop the child's output: start makes its own copy of the descriptor and
    // moves it onto the child's 1.
    return UniqueFd(::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // An out of -1 sends stdout to /dev/null. The check is EXPECT because the helper returns a
  // value; callers then ASSERT on the nullptr it returns on failure.
  std::unique_ptr<ChildProcess> sh(const std::string& script, int out = -1) {
    LaunchOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script};
    o.stdout_fd = out;
    auto child = launcher_.start(o);
    EXPECT_TRUE(child) << child.error().message;
    return child ? std::move(*child) : nullptr;
  }

  fs::path dir_;
  MapEnvironment env_;
  // Declared after env_, so env_ is already constructed when the launcher is built from it.
  LinuxProcessLauncher launcher_{env_};
};

// True once the process is gone or only a zombie waiting for its (new) parent.
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // With no stat file the process is gone, either reaped or never present.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may contain spaces or ')', so the state letter is found two
  // characters after the last ')'. Example: for "123 (sh) Z 1", the ')' is at index 7 and line[9]
  // is 'Z'.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 10 ms and gives up once the deadline has passed.
bool ends_within(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Codes above 0x7fffffff are shown in hex. Known signals get their name, while an unknown number
// such as 200 is shown bare.
TEST(ExitStatusText, ExitCodesAndSignals) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{ExitStatus::Kind::Exited, 0, 0}, "exit code: 0"},
      {{ExitStatus::Kind::Exited, 3, 0}, "exit code: 3"},
      {{ExitStatus::Kind::Exited, 0x7fffffff, 0}, "exit code: 2147483647"},
      {{ExitStatus::Kind::Exited, 0x80000000, 0}, "exit code: 0x80000000"},
      {{ExitStatus::Kind::Exited, 0xc0000005, 0}, "exit code: 0xc0000005"},
      {{ExitStatus::Kind::Signaled, 0, SIGKILL}, "signal: 9 (SIGKILL)"},
      {{ExitStatus::Kind::Signaled, 0, SIGSEGV}, "signal: 11 (SIGSEGV)"},
      {{ExitStatus::Kind::Signaled, 0, 200}, "signal: 200"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_exit_status(c.status), c.text);
}

TEST_F(LauncherTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    ExitStatus status;
  } cases[] = {
      {"exit 0", {ExitStatus::Kind::Exited, 0, 0}},
      {"exit 3", {ExitStatus::Kind::Exited, 3, 0}},
      {"kill -9 $$", {ExitStatus::Kind::Signaled, 0, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto child = sh(c.script);
    ASSERT_TRUE(child);
    // wait_for reaps the child, so try_wait then returns the stored status, and kill succeeds
    // without sending a signal.
    EXPECT_EQ(child->wait_for(10s), c.status) << c.script;
    // Reaped now: asking again gives the same answer, and kill has nobody left to signal.
    EXPECT_EQ(child->try_wait(), c.status) << c.script;
    EXPECT_TRUE(child->kill()) << c.script;
  }
}

TEST_F(LauncherTest, TryWaitLooksWithoutReaping) {
  auto child = sh("read x; exit 5");  // stdin is /dev/null: read fails at once
  ASSERT_TRUE(child);
  std::optional<ExitStatus> seen;
  // Polls for up to about 5 s (1000 tries at 5 ms).
  for (int i = 0; i < 1000 && !seen; ++i) {
    auto r = child->try_wait();
    ASSERT_TRUE(r);
    seen = *r;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, 5u);
  // try_wait peeks without reaping, so the process is still a zombie with a /proc entry; the
  // wait_for below reaps it and the entry goes away.
  EXPECT_TRUE(ended(child->pid()));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));  // still our zombie
  EXPECT_EQ(child->wait_for(1s), *seen);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child->pid())));
}

TEST_F(LauncherTest, RunningChildAndWaitLimit) {
  auto child = sh("sleep 30");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  // A wait that times out returns an empty result, not an error.
  EXPECT_EQ(child->wait_for(50ms).value(), std::nullopt);
  ASSERT_TRUE(child->kill());
  // kill sends SIGKILL to the child's group, so the status is Signaled with SIGKILL.
  EXPECT_EQ(child->wait_for(5s), (ExitStatus{ExitStatus::Kind::Signaled, 0, SIGKILL}));
}

TEST_F(LauncherTest, EnvironmentIsTheInheritedOneWithTheOverlay) {
  env_.set("A", "1").set("B", "2").set("BYTES", "\xff\xfe");
  LaunchOptions o;
  o.program = "/usr/bin/env";
  o.environment_overlay = {{"B", "3"}, {"C", "4"}};
  auto out = output("env.txt");
  o.stdout_fd = out.get();
  auto child = launcher_.start(o);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->wait_for(10s));
  // The order follows the trace: PATH, A, B and BYTES come from env_ in insertion order; the
  // overlay then erases B and appends B=3, then appends C=4. Non-UTF-8 bytes pass through
  // unchanged.
  EXPECT_EQ(read("env.txt"), "PATH=/usr/bin:/bin\nA=1\nBYTES=\xff\xfe\nB=3\nC=4\n");
}

TEST_F(LauncherTest, ChildGetsExactlyThreeDescriptors) {
  // A descriptor this process leaks to every exec (no close-on-exec) must not reach the child.
  int leaked = ::open((dir_ / "leaked").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  UniqueFd leak_guard(leaked);
  auto out = output("out.txt");
  LaunchOptions o;
  o.program = "/bin/sleep";
  o.arguments = {"30"};
  o.stdout_fd = out.get();
  auto child = launcher_.start(o);
  ASSERT_TRUE(child);
  // start() returns after the exec, so the table is the program's own; but the program's
  // dynamic loader briefly holds the libraries it maps, so look until those are closed. The
  // leaked descriptor would stay for good: it must never be seen.
  const std::map<std::string, std::string> expected{
      {"0", "/dev/null"}, {"1", (dir_ / "out.txt").string()}, {"2", "/dev/null"}};
  std::map<std::string, std::string> fds;
  const auto until = std::chrono::steady_clock::now() + 5s;
  do {
    fds.clear();
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator("/proc/" + std::to_string((*child)->pid()) + "/fd", ec)) {
      fds[e.path().filename()] = fs::read_symlink(e.path(), ec);
    }
    // Checked on every pass, not only the last, so a brief appearance still fails.
    for (const auto& [fd, target] : fds) ASSERT_NE(target, (dir_ / "leaked").string()) << fd;
    if (fds == expected) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(fds, expected);
  // Kills and then reaps the child so that no sleep is left running.
  ASSERT_TRUE((*child)->kill());
  (*child)->wait_for(5s);
}

TEST_F(LauncherTest, ChildStartsWithDefaultSignalsWhateverThisProcessBlocksOrIgnores) {
  // SIGUSR1 is ignored and SIGUSR2 blocked in this process only around start, and both are
  // restored at once so other tests are not affected.
  auto old = ::signal(SIGUSR1, SIG_IGN);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  LaunchOptions o;
  o.program = "/bin/sleep";
  o.arguments = {"30"};
  auto child = launcher_.start(o);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGUSR1, old);
  ASSERT_TRUE(child);
  std::ifstream status("/proc/" + std::to_string((*child)->pid()) + "/status");
  std::string line;
  std::set<std::string> masks;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) masks.insert(line);
  }
  // All-zero masks: the child blocks no signal and ignores none.
  EXPECT_EQ(masks,
            (std::set<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  ASSERT_TRUE((*child)->kill());
  (*child)->wait_for(5s);
}

TEST_F(LauncherTest, RunsInTheGivenFolder) {
  fs::create_directory(dir_ / "work");
  auto out = output("pwd.txt");
  LaunchOptions o;
  o.program = "/bin/sh";
  // pwd -P prints the physical path, so it is compared with the canonical folder, since the temp
  // folder may sit behind a symlink.
  o.arguments = {"-c", "pwd -P"};
  o.working_directory = dir_ / "work";
  o.stdout_fd = out.get();
  auto child = launcher_.start(o);
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->wait_for(10s));
  EXPECT_EQ(read("pwd.txt"), fs::canonical(dir_ / "work").string() + "\n");
}

// Each failure happens in the child after the fork and comes back through start's error pipe. The
// cases are a missing program (ENOENT), a folder used as the program (EACCES) and a working folder
// that does not exist (ENOENT).
TEST_F(LauncherTest, StartFailuresCarryTheSystemError) {
  fs::create_directory(dir_ / "folder");
  struct Case {
    fs::path program;
    std::optional<fs::path> cwd;
    int code;
  } cases[] = {
      {dir_ / "missing", std::nullopt, ENOENT},
      {dir_ / "folder", std::nullopt, EACCES},
      {"/bin/sh", dir_ / "no-such-folder", ENOENT},
  };
  for (const auto& c : cases) {
    LaunchOptions o;
    o.program = c.program;
    o.working_directory = c.cwd;
    auto child = launcher_.start(o);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().code, c.code) << c.program;
    EXPECT_NE(child.error().message.find("(os error " + std::to_string(c.code) + ")"),
              std::string::npos);
  }
}

TEST_F(LauncherTest, KillEndsTheWholeProcessTree) {
  auto out = output("grandchild.txt");
  // The shell starts a background sleep in its own group, prints the sleep's pid and waits for it.
  auto child = sh("sleep 30 & echo $!; wait", out.get());
  ASSERT_TRUE(child);
  std::string pid_text;
  for (int i = 0; i < 1000 && pid_text.find('\n') == std::string::npos; ++i) {
    pid_text = read("grandchild.txt");
    std::this_thread::sleep_for(5ms);
  }
  // atoi stops at the newline, leaving the pid.
  int grandchild = std::atoi(pid_text.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(ended(grandchild));
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait_for(5s), (ExitStatus{ExitStatus::Kind::Signaled, 0, SIGKILL}));
  // The grandchild is in the child's group, so the group SIGKILL reaches it. Once its parent dies
  // it may sit as a zombie under a new parent, which ended() counts as gone.
  EXPECT_TRUE(ends_within(grandchild, 2s));
}

TEST_F(LauncherTest, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  // The thread that started the child has ended by the time the child is checked.
  std::thread([&] { child = sh("sleep 30"); }).join();
  ASSERT_TRUE(child);
  // Gives any signal caused by the starting thread's end time to take effect.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill());
  child->wait_for(5s);
}

TEST_F(LauncherTest, FaultyLauncherFailsEachOperationOnDemand) {
  FaultyProcessLauncher faulty(launcher_);
  using Op = FaultyProcessLauncher::Operation;
  LaunchOptions o;
  o.program = "/bin/sleep";
  o.arguments = {"30"};

  faulty.fail(Op::Start, SystemError{1, "start refused"});
  auto refused = faulty.start(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "start refused");
  // A refused start is not counted.
  EXPECT_EQ(faulty.starts(), 0);
  faulty.heal(Op::Start);

  auto child = faulty.start(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(faulty.starts(), 1);
  EXPECT_EQ(faulty.last_options().arguments, std::vector<std::string>{"30"});
  // These faults are set after the child was created and still apply to it, because the faults are
  // shared.
  faulty.fail(Op::TryWait, SystemError{2, "cannot look"});
  faulty.fail(Op::Kill, SystemError{3, "cannot kill"});
  faulty.fail(Op::WaitFor, SystemError{4, "cannot wait"});
  EXPECT_EQ((*child)->try_wait().error().message, "cannot look");
  EXPECT_EQ((*child)->kill().error().message, "cannot kill");
  EXPECT_EQ((*child)->wait_for(1ms).error().message, "cannot wait");
  for (Op op : {Op::TryWait, Op::Kill, Op::WaitFor}) faulty.heal(op);
  ASSERT_TRUE((*child)->kill());
  // value() throws on an error; the optional must hold a status, meaning the child was reaped.
  EXPECT_TRUE((*child)->wait_for(5s).value());
}

// A supervised start: the program's status comes back as its own, and what the program started
// ends with it, whether it ends on its own, is killed, or its handle is released.
TEST_F(LauncherTest, SupervisedTreeEndsWithTheProgram) {
  struct Case {
    const char* name;
    const char* script;  // starts a sleep in the background, writes its pid, then goes on
    std::optional<ExitStatus> status;  // none: still running, ended by `end`
    enum { Wait, Kill, Release } end;
  } cases[] = {
      {"exits", "exit 3", ExitStatus{ExitStatus::Kind::Exited, 3, 0}, Case::Wait},
      {"killed by a signal", "kill -9 $$", ExitStatus{ExitStatus::Kind::Signaled, 0, SIGKILL},
       Case::Wait},
      {"ends by a signal of its own", "kill -TERM $$",
       ExitStatus{ExitStatus::Kind::Signaled, 0, SIGTERM}, Case::Wait},
      {"kill", "sleep 30", std::nullopt, Case::Kill},
      {"released", "sleep 30", std::nullopt, Case::Release},
  };
  // A process of ours outside the tree: never touched.
  auto bystander = sh("sleep 30");
  ASSERT_TRUE(bystander);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the case index, so each case writes its own file, pid-0 to pid-4.
    const std::string file = std::string("pid-") + std::to_string(&c - cases);
    auto out = output(file);
    LaunchOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", std::string("sleep 30 & echo $!; ") + c.script};
    o.stdout_fd = out.get();
    // Makes the start supervised: a supervisor process runs the program and ends its tree.
    o.end_tree_with_parent = true;
    auto child = launcher_.start(o);
    ASSERT_TRUE(child) << child.error().message;
    int grandchild = 0;
    for (int i = 0; i < 1000 && grandchild == 0; ++i) {
      // Leaves grandchild at 0 while the file is still empty.
      std::istringstream(read(file)) >> grandchild;
      if (grandchild == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(grandchild, 0);
    switch (c.end) {
      case Case::Wait:
        // The supervisor exits with the program's code, or ends with the program's own signal, so
        // the program's status is reported.
        EXPECT_EQ((*child)->wait_for(10s).value(), c.status);
        EXPECT_EQ((*child)->try_wait().value(), c.status);
        break;
      case Case::Kill:
        EXPECT_EQ((*child)->try_wait().value(), std::nullopt);
        ASSERT_TRUE((*child)->kill());
        // kill closes the life pipe. The supervisor then SIGKILLs the program's group, sees the
        // program end by SIGKILL and ends with that same signal.
        EXPECT_EQ((*child)->wait_for(5s), (ExitStatus{ExitStatus::Kind::Signaled, 0, SIGKILL}));
        break;
      case Case::Release:
        // Destroys the LinuxChild, which closes the life pipe and so ends the tree without an
        // explicit kill.
        child->reset();
        break;
    }
    EXPECT_TRUE(ends_within(grandchild, 2s));
  }
  // The bystander runs in a group of its own, which the supervised kills never reach.
  EXPECT_EQ(bystander->try_wait().value(), std::nullopt);
  ASSERT_TRUE(bystander->kill());
  (void)bystander->wait_for(5s);
}

// In a supervised start the exec fails in the supervisor's child, and its errno still reaches
// start through the shared error pipe.
TEST_F(LauncherTest, SupervisedStartFailureCarriesTheSystemError) {
  LaunchOptions o;
  o.program = dir_ / "missing";
  o.end_tree_with_parent = true;
  auto child = launcher_.start(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ENOENT);
}

}  // namespace
}  // namespace platform
