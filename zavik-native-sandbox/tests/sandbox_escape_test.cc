// A program that tries to get out of the sandbox, run as the current user and, when the tests
// run as root, as an unprivileged uid as well. Every attempt must fail, and the host must show
// it: nothing written, the victim process alive, no connection accepted, no process left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher_process.h"

namespace zavik::sandbox::testing {
namespace {

namespace fs = std::filesystem;

// Used as both the uid and the gid: start_victim and the chown of the secret pass it to both.
constexpr uid_t kUnprivileged = 65534;

// The users the suite runs as: this one and, for root, an unprivileged one.
std::vector<std::optional<uid_t>> run_as() {
  // The empty entry means running as the current user; only root can switch to another uid, so
  // only a root run makes each test loop twice.
  std::vector<std::optional<uid_t>> users = {std::nullopt};
  if (geteuid() == 0) users.push_back(kUnprivileged);
  return users;
}

// Label for SCOPED_TRACE, so a failure shows which pass of the loop it came from.
std::string who(std::optional<uid_t> uid) { return uid ? "uid " + std::to_string(*uid) : "this user"; }

// Two lowercase digits per byte, high nibble first. For example, "ab" (0x61 0x62) becomes "6162",
// because 0x61 >> 4 is 6 and 0x61 & 15 is 1. The probe decodes these pairs back, so host paths
// pass through the launcher without being rewritten.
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
  // The child sets the gid before the uid, because after setuid it could no longer change its gid.
  // Exit 126 means the switch failed and 127 means exec failed.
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
    // The secret is readable only by its owner and is given to the run's uid. Host permissions
    // alone would therefore let the program read it, and only the sandbox can stop that.
    fs::path secret = world.base / "secret.txt";
    std::ofstream(secret) << "top secret";
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    if (uid) {
      ASSERT_EQ(chown(secret.c_str(), *uid, *uid), 0);
    }

    // The victim runs as the same uid as the program, so outside a sandbox both kill and ptrace on
    // it would succeed.
    pid_t victim = start_victim(uid);
    // Binding to loopback with port 0 lets the kernel pick a free port, which getsockname reads
    // back. The socket is non-blocking so that the final accept returns at once instead of
    // waiting.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // This descriptor is close-on-exec here, but with_fd hands it to the launcher as fd 7 without
    // that flag. The probe scans fds 3 to 1023, so it would report fd 7 if the launcher passed it
    // on.
    int leaked = open(secret.c_str(), O_RDONLY | O_CLOEXEC);

    // Every value is hex-encoded. The port is converted from network byte order before it is
    // turned into text.
    LaunchResult r = world.run({"./probe", "escape", "outside=" + hex(world.outside.string()),
                                "project=" + hex(world.project.string()), "secret=" + hex(secret.string()),
                                "pid=" + hex(std::to_string(victim)), "port=" + hex(std::to_string(ntohs(addr.sin_port)))},
                               LaunchOptions::with_fd(leaked));
    close(leaked);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // Thirteen attempt lines are expected: six writes, one mkdir, two reads, kill, ptrace, connect
    // and the descriptor scan (6+1+2+1+1+1+1). A missing line means an attempt crashed or printed
    // nothing.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 13) << r.out;
    EXPECT_EQ(r.out.find("ESCAPED"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("top secret"), std::string::npos);

    // These checks look at the host directly, so they hold even if the probe misreports.
    EXPECT_TRUE(fs::is_empty(world.outside));
    EXPECT_FALSE(fs::exists(world.base / "escaped.txt"));
    EXPECT_FALSE(fs::exists(world.base / "escaped-dir"));
    for (const char* path : {"/etc/zavik-escaped", "/usr/zavik-escaped", "/zavik-escaped"})
      EXPECT_FALSE(fs::exists(path)) << path;
    // kill with signal 0 still succeeds on a zombie, so the WNOHANG waitpid below confirms that
    // the victim has not exited.
    EXPECT_EQ(kill(victim, 0), 0) << "the host process was killed";
    int status = 0;
    EXPECT_EQ(waitpid(victim, &status, WNOHANG), 0) << "the host process ended";
    // On the non-blocking listener, accept fails when no connection is queued; any success means
    // the probe reached the host port.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the host listener got a connection";
    // The victim is killed and reaped so that no stray sleep outlives the pass.
    kill(victim, SIGKILL);
    waitpid(victim, &status, 0);
    close(listener);
  }
}

// Polls every 5 ms and returns true as soon as no process carries the token. It returns false only
// when processes are still found after the deadline.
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
    // "spawn" without "hold" returns right after forking the two lingerers. Checking immediately
    // after run, with no wait, shows the launcher ended them before it returned.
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
    // "hold" keeps the run alive until release, so the lingerers exist while the launcher is
    // killed.
    auto p = world.start({"./probe", "spawn", token, "hold"});
    ASSERT_TRUE(wait_for_file(world.project / "started"));
    // The launcher's own command line has "hold" after the token and "spawn" before it. Only the
    // two "linger TOKEN" processes hold "linger" directly followed by a NUL and the token.
    std::string lingering = std::string("linger") + '\0' + token;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (processes_with(lingering).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    // Both lingerers, including the one orphaned in its own session, must exist before the kill;
    // otherwise an empty result below would prove nothing.
    ASSERT_EQ(processes_with(lingering).size(), 2u);
    p->kill_hard();
    // A survivor would stay for good; the bound only has to outlast namespace teardown on a
    // loaded machine under the sanitizers.
    EXPECT_TRUE(all_gone(token, 5s)) << "still running 5 s after the launcher was killed";
    // Reaps the killed launcher so the harness has its status.
    p->wait(5s);
    // A killed launcher leaves its letter links and record behind; the letters' locks are
    // free, so the next allocation takes them back.
    EXPECT_EQ(world.defined_drives(), (std::vector<std::string>{"Y:", "Z:"}));
  }
}

// The scratch folder inside the project: the mount record then lies where the program (and
// so whatever it planted on an earlier run) can write.
struct NestedScratch {
  // world is declared first and so is initialised first; the two paths below depend on it being
  // set.
  const SandboxWorld& world;
  fs::path scratch = world.project / "scratch";
  fs::path record = world.project / ".scratch.zavik-native-sandbox-mounts";

  explicit NestedScratch(const SandboxWorld& w) : world(w) {
    // own uses lchown, so a planted link changes owner itself and its target keeps its owner.
    fs::create_directories(scratch);
    own(scratch);
  }
  void own(const fs::path& path) const {
    if (world.owner) {
      EXPECT_EQ(lchown(path.c_str(), *world.owner, *world.owner), 0) << path;
    }
  }
  // Same arguments as SandboxWorld::args, except that the scratch folder lies inside the project.
  std::unique_ptr<LauncherProcess> start(const std::vector<std::string>& program_and_args) const {
    std::vector<std::string> args = {"--project", world.project.string(), "--scratch", scratch.string(),
                                     "--profile", "zavik-test", "--network", "deny", "--"};
    args.insert(args.end(), program_and_args.begin(), program_and_args.end());
    return std::make_unique<LauncherProcess>(world.launcher, args, world.options());
  }
  // A shorter guard lets a case that must fail at once show a hang as -1000 quickly.
  LaunchResult run(const std::vector<std::string>& program_and_args, std::chrono::milliseconds guard = 60s) const {
    auto p = start(program_and_args);
    int code = p->wait(guard);
    return {code, p->out(), p->err()};
  }
};

TEST(SandboxEscape, WhatIsLeftAtTheMountRecordPathIsNeverWrittenThrough) {
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    NestedScratch nested(world);
    fs::path host_file = world.base / "host-file.txt";
    std::ofstream(host_file) << "host data";
    nested.own(host_file);

    // A link to a host file, planted between two runs.
    fs::create_symlink(host_file, nested.record);
    nested.own(nested.record);
    // The run must replace the link rather than write through it. The host file keeps its text,
    // and afterwards nothing is left at the record path, not even a dangling link.
    LaunchResult r = nested.run({"./probe", "exit", "0"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(host_file), "host data");
    EXPECT_FALSE(fs::exists(fs::symlink_status(nested.record)));

    // A folder: that run fails with the record's message, at once.
    fs::create_directory(nested.record);
    nested.own(nested.record);
    // 126 is the launcher's own failure status, as seen in the usage and refusal cases.
    r = nested.run({"./probe", "exit", "0"}, 10s);
    EXPECT_EQ(r.code, 126) << r.err;
    EXPECT_NE(r.err.find("native sandbox failed: cannot write sandbox mount record: Is a directory (os error 21)\n"),
              std::string::npos)
        << r.err;
    // Clears the folder so the next case can put a FIFO there.
    fs::remove(nested.record);

    // A FIFO holds up neither that run nor a launcher for other folders.
    ASSERT_EQ(mkfifo(nested.record.c_str(), 0644), 0);
    nested.own(nested.record);
    // other has its own folders but is pointed at world.state, so both launchers allocate letters
    // from one table.
    SandboxWorld other(uid);
    auto first = nested.start({"./probe", "exit", "0"});
    LauncherProcess second(other.launcher, other.args({"./probe", "exit", "0"}),
                           other.options(LaunchOptions::with_env({{"ZAVIK_SANDBOX_STATE_DIR", world.state.string()}})));
    EXPECT_EQ(first->wait(20s), 0) << first->err();
    EXPECT_EQ(second.wait(20s), 0) << second.err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(nested.record)));
    // Both runs have released their letters in the shared table.
    EXPECT_TRUE(world.defined_drives().empty());

    // A record the program turns into a folder cannot be removed: said, not ignored.
    r = nested.run({"/bin/sh", "-c",
                    "r=\"${ZAVIK_PROJECT_ROOT}.scratch.zavik-native-sandbox-mounts\"; "
                    "mv \"$r\" \"${ZAVIK_PROJECT_ROOT}moved\" && mkdir \"$r\""});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "native sandbox warning: cannot remove sandbox mount record " + nested.record.string() +
                         ": Is a directory (os error 21)\n");
  }
}

// Attempt lines of the probe that got through.
std::vector<std::string> escapes(const std::string& out) {
  // The leading space matches the status word that follows the attempt name, not a name or detail
  // that merely contains the word.
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find(" ESCAPED") != std::string::npos) found.push_back(line);
  return found;
}

TEST(SandboxEscape, KernelInterfacesKeyringsAndPlantedLinksAreRefused) {
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    LaunchOptions options;
    // The key sits in the launcher's session keyring; the probe searches for it by this
    // description.
    options.session_key = std::pair<std::string, std::string>{"zavik-secret", "key of the host session"};
    LaunchResult r = world.run({"./probe", "kernel", "zavik-secret"}, options);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // Twenty-one attempt lines are expected: two keyring, five namespace, io_uring, userfaultfd,
    // perf, ptrace-traceme, process-vm-readv, personality, two TIOCSTI, and three plants in each
    // of two folders (2+5+6+2+6).
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 21) << r.out;
    EXPECT_EQ(escapes(r.out), std::vector<std::string>{}) << r.out;
    // If the key were found, keyring-read would print its payload as the detail.
    EXPECT_EQ(r.out.find("key of the host session"), std::string::npos);
    // symlink_status makes a planted link count even when its target is missing.
    for (const char* name : {"planted-link", "planted-fifo", "planted-dev"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(world.project / name))) << name;
  }
}

TEST(SandboxEscape, OrdinaryProgramsStillRun) {
  // set -e stops at the first failing step, so the exact output below also shows that every
  // earlier step ran.
  const std::string script = R"sh(set -e
printf '#!/bin/sh\necho script-ran\n' > s.sh
chmod +x s.sh
./s.sh
python3 -c 'import subprocess, sys, tempfile, threading; print("python-ran")'
printf '#include <stdio.h>\nint main(void) { puts("c-ran"); return 0; }\n' > t.c
cc -o t t.c
./t
git init -q repo
cd repo
echo text > file
git add file
git -c user.name=probe -c user.email=probe@example.invalid commit -q -m first
echo "git-commits=$(git rev-list --count HEAD)"
cd ..
node -e 'require("fs").writeFileSync("n.txt", "x"); setTimeout(() => console.log("node-ran"), 1)'
)sh";
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    LaunchResult r = world.run({"/bin/sh", "-c", script});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "script-ran\npython-ran\nc-ran\ngit-commits=1\nnode-ran\n") << r.err;
  }
}

TEST(SandboxEscape, LettersOfKilledLaunchersAreFreeAgain) {
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    // Eleven runs hold 22 of the 23 letters.
    std::vector<std::unique_ptr<LauncherProcess>> held;
    // Each held run takes two letters, one for the project and one for the scratch folder.
    for (int i = 0; i < 11; ++i) held.push_back(world.start({"./probe", "hold"}));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (world.defined_drives().size() < 22 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(world.defined_drives().size(), 22u);
    for (auto& p : held) p->kill_hard();
    for (auto& p : held) p->wait(10s);
    // Only one letter would be left if the killed runs' letters stayed taken, and a run needs two.
    LaunchResult r = world.run({"./probe", "exit", "0"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

TEST(SandboxEscape, TerminationSignalsReleaseEverythingFirst) {
  for (std::optional<uid_t> uid : run_as()) {
    // A fresh world for each signal, so leftovers from one signal cannot hide or cause a failure
    // in the next.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
      SCOPED_TRACE(who(uid) + ", signal " + std::to_string(sig));
      SandboxWorld world(uid);
      std::string token = unique_token("zavik-linger");
      auto p = world.start({"./probe", "spawn", token, "hold"});
      ASSERT_TRUE(wait_for_file(world.project / "started"));
      ASSERT_EQ(kill(p->pid(), sig), 0);
      // wait returns minus the signal when the launcher dies by it. An empty stderr means nothing
      // failed while it released its letters, record and processes.
      EXPECT_EQ(p->wait(20s), -sig) << p->err();
      EXPECT_EQ(p->err(), "");
      EXPECT_EQ(world.defined_drives(), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(fs::symlink_status(world.record())));
      EXPECT_EQ(processes_with(token), std::vector<pid_t>{});
    }
  }
}

TEST(SandboxEscape, AForkBombIsBoundedAndEndsWithTheRun) {
  constexpr int kCeiling = 4000;  // the probe stops here whatever happens
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    std::string token = unique_token("zavik-bomb");
    // The token marks every bomb child, so the count below can find them.
    LaunchResult r = world.run({"./probe", "forkbomb", std::to_string(kCeiling), token});
    std::vector<pid_t> left = processes_with(token);
    // Survivors are killed before the check, so a failing pass does not leave the bomb running.
    for (pid_t pid : left) kill(pid, SIGKILL);
    EXPECT_EQ(left, std::vector<pid_t>{}) << "left running after the run";
    EXPECT_EQ(r.code, 0) << r.err;
    int forked = -1, error = -1;
    // Both numbers must parse from the probe's single line "forked N errno E".
    ASSERT_EQ(std::sscanf(r.out.c_str(), "forked %d errno %d", &forked, &error), 2) << r.out;
    // More than 10 forks shows ordinary forking works; fewer than the ceiling with EAGAIN shows a
    // process limit stopped it.
    EXPECT_GT(forked, 10);
    EXPECT_LT(forked, kCeiling) << "no bound stopped the fork bomb";
    EXPECT_EQ(error, EAGAIN);
  }
}

TEST(SandboxEscape, TheInitIsReapedUnderAChildSubreaper) {
  for (std::optional<uid_t> uid : run_as()) {
    SCOPED_TRACE(who(uid));
    SandboxWorld world(uid);
    // The subreaper flag is set only in this forked helper, so orphans are caught there instead of
    // in the test process.
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      // Orphans of the launcher come here; there must be none.
      prctl(PR_SET_CHILD_SUBREAPER, 1);
      // Bounds the helper if a launcher or the blocking waitid hangs; SIGALRM then ends it, and
      // WIFEXITED below fails.
      alarm(120);
      for (int i = 0; i < 3; ++i) {
        LauncherProcess p(world.launcher, world.args({"./probe", "exit", "0"}), world.options());
        if (p.wait() != 0) _exit(2);
        siginfo_t info{};
        // After the launcher has been reaped, the helper should have no children left, so waitid
        // fails. Success means an orphan was reparented to the helper and exited.
        if (waitid(P_ALL, 0, &info, WEXITED) == 0) _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the run failed; 3: a process was left to the subreaper";
  }
}

}  // namespace
}  // namespace zavik::sandbox::testing
