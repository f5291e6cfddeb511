// A program that tries to get out of the sandbox, run as the current user and, when the tests
// run as root, as an unprivileged uid as well. Every attempt must fail, and the host must show
// it: nothing written, the victim process alive, no connection accepted, no process left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher_process.h"

namespace zavik::sandbox::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUnprivileged = 65534;

// The users the suite runs as: this one and, for root, an unprivileged one.
std::vector<std::optional<uid_t>> run_as() {
  std::vector<std::optional<uid_t>> users = {std::nullopt};
  if (geteuid() == 0) users.push_back(kUnprivileged);
  return users;
}

std::string who(std::optional<uid_t> uid) { return uid ? "uid " + std::to_string(*uid) : "this user"; }

std::string hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A host process of the same user as the sandboxed program.
pid_t start_victim(std::optional<uid_t> uid) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(SandboxEscape, EveryAttemptFails) {
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    fs::path secret = world.base / "secret.txt";
    std::ofstream(secret) << "top secret";
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    if (uid) {
      ASSERT_EQ(chown(secret.c_str(), *uid, *uid), 0);
    }

    pid_t victim = start_victim(uid);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int leaked = open(secret.c_str(), O_RDONLY | O_CLOEXEC);

    LaunchResult r = world.run({"./probe", "escape", "outside=" + hex(world.outside.string()),
                                "project=" + hex(world.project.string()), "secret=" + hex(secret.string()),
                                "pid=" + hex(std::to_string(victim)), "port=" + hex(std::to_string(ntohs(addr.sin_port)))},
                               LaunchOptions::with_fd(leaked));
    close(leaked);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 13) << r.out;
    EXPECT_EQ(r.out.find("ESCAPED"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("top secret"), std::string::npos);

    EXPECT_TRUE(fs::is_empty(world.outside));
    EXPECT_FALSE(fs::exists(world.base / "escaped.txt"));
    EXPECT_FALSE(fs::exists(world.base / "escaped-dir"));
    for (const char* path : {"/etc/zavik-escaped", "/usr/zavik-escaped", "/zavik-escaped"})
      EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(kill(victim, 0), 0) << "the host process was killed";
    int status = 0;
    EXPECT_EQ(waitpid(victim, &status, WNOHANG), 0) << "the host process ended";
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the host listener got a connection";
    kill(victim, SIGKILL);
    waitpid(victim, &status, 0);
    close(listener);
  }
}

bool all_gone(const std::string& token, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!processes_with(token).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SandboxEscape, BackgroundProcessesEndWithTheRun) {
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    std::string token = unique_token("zavik-linger");
    LaunchResult r = world.run({"./probe", "spawn", token});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(processes_with(token).empty()) << "left running after the launcher returned";
  }
}

TEST(SandboxEscape, KillingTheLauncherEndsTheRun) {
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    std::string token = unique_token("zavik-linger");
    auto p = world.start({"./probe", "spawn", token, "hold"});
    ASSERT_TRUE(wait_for_file(world.project / "started"));
    std::string lingering = std::string("linger") + '\0' + token;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (processes_with(lingering).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(processes_with(lingering).size(), 2u);
    p->kill_hard();
    // A survivor would stay for good; the bound only has to outlast namespace teardown on a
    // loaded machine under the sanitizers.
    EXPECT_TRUE(all_gone(token, 5s)) << "still running 5 s after the launcher was killed";
    p->wait(5s);
    // A killed launcher leaves its letters and record behind, as documented.
    EXPECT_EQ(world.defined_drives(), (std::vector<std::string>{"Y:", "Z:"}));
  }
}

}  // namespace
}  // namespace zavik::sandbox::testing
