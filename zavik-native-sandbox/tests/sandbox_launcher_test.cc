// The real launcher binary on this kernel: statuses, trace, what the program sees, the drive
// table and the mount record, and the refusals. These fail (never skip) where the kernel
// cannot isolate: the launcher refuses to run there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "launcher_process.h"

namespace zavik::sandbox::testing {
namespace {

namespace fs = std::filesystem;

// Expected byte for byte on stderr, newline included.
constexpr const char* kUsage =
    "native sandbox failed: usage: zavik-native-sandbox --project <path> --scratch <path> --profile <name> "
    "--network deny -- <program> [args...]\n";

// Returns each matching line with the prefix cut off; lines without the prefix are skipped.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

// Reverses the probe's hex and ignores a trailing odd digit. For example, "612062" becomes "a b".
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Splits at the first '=', so a value may itself contain '='. A repeated name keeps its last
// value.
std::map<std::string, std::string> env_of(const std::string& out) {
  std::map<std::string, std::string> env;
  for (const std::string& kv : lines_with(out, "env=")) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  return env;
}

TEST(SandboxLauncher, UsageWithoutArguments) {
  SandboxWorld world;
  LauncherProcess p(world.launcher, {}, world.options());
  // 126 is the launcher's status for its own failure.
  EXPECT_EQ(p.wait(), 126);
  EXPECT_EQ(p.err(), kUsage);
  EXPECT_EQ(p.out(), "");
}

// A program exiting 126 is indistinguishable from a launcher failure. A program killed by SIGKILL
// ("signal") yields 125. "true" is given without a path, unlike the probe.
TEST(SandboxLauncher, ProgramStatusBecomesTheExitCode) {
  SandboxWorld world;
  struct Case {
    std::vector<std::string> program;
    int code;
  } cases[] = {
      {{"./probe", "exit", "0"}, 0},     {{"./probe", "exit", "3"}, 3}, {{"./probe", "exit", "255"}, 255},
      {{"./probe", "exit", "126"}, 126}, {{"./probe", "signal"}, 125},  {{"true"}, 0},
      {{"/bin/sh", "-c", "exit 7"}, 7},
  };
  for (const Case& c : cases) {
    LaunchResult r = world.run(c.program);
    EXPECT_EQ(r.code, c.code) << c.program[0] << " " << r.err;
    EXPECT_EQ(r.err, "") << "the launcher writes nothing of its own on success";
  }
  // After all runs have ended, no letters and no record remain.
  EXPECT_TRUE(world.defined_drives().empty());
  EXPECT_FALSE(fs::exists(world.record()));
}

TEST(SandboxLauncher, TraceHasSeventeenLinesOnlyWhenAsked) {
  SandboxWorld world;
  // The variable is present but empty, which still turns tracing on.
  LaunchResult traced = world.run({"./probe", "exit", "0"}, LaunchOptions::with_env({{"ZAVIK_SANDBOX_TRACE", ""}}));
  EXPECT_EQ(traced.code, 0);
  std::string project = world.project.string(), scratch = world.scratch.string();
  // Seventeen lines: six stages each for project and scratch (grant, mount, four ACL steps), then
  // five process stages (6+6+5).
  EXPECT_EQ(traced.err,
            "sandbox-stage=grant-project\nsandbox-stage=grant-mount path=" + project +
                "\nsandbox-stage=acl-read\nsandbox-stage=acl-merge\nsandbox-stage=acl-set\nsandbox-stage=acl-done\n"
                "sandbox-stage=grant-scratch\nsandbox-stage=grant-mount path=" +
                scratch +
                "\nsandbox-stage=acl-read\nsandbox-stage=acl-merge\nsandbox-stage=acl-set\nsandbox-stage=acl-done\n"
                "sandbox-stage=create-process\nsandbox-stage=assign-job\nsandbox-stage=resume\nsandbox-stage=wait\n"
                "sandbox-stage=settled\n");
  EXPECT_EQ(world.run({"./probe", "exit", "0"}).err, "");
}

TEST(SandboxLauncher, ProgramSeesDrivesRewrittenTextsAndIntactArguments) {
  SandboxWorld world;
  std::string project = world.project.string(), scratch = world.scratch.string();
  // The words cover an empty string, spaces, quotes, backslashes, "--" and a tab, all of which
  // must arrive unchanged. Only project + "/out" is a path inside the project.
  std::vector<std::string> words = {"",        "a b",     "a\"b",          "tail\\",  "\\\\srv\\share",
                                    "x\\\"y",  "--",      project + "/out", project + "2/x", "\t"};
  std::vector<std::string> program = {"./probe", "report"};
  program.insert(program.end(), words.begin(), words.end());
  LaunchResult r = world.run(program, LaunchOptions::with_env({{"SRC", project + "/src:" + scratch + ":" + project + ".old"},
                                               {"ESCAPED", "C:\\\\work"},
                                               {"TEMP", "/var/tmp"},
                                               {"TMP", "/var/tmp"}}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_with(r.out, "cwd="), std::vector<std::string>{"/Z"});
  std::vector<std::string> args;
  for (const std::string& h : lines_with(r.out, "arg=")) args.push_back(unhex(h));
  std::vector<std::string> expected = {"/Z/probe", "report"};
  for (const std::string& w : words) expected.push_back(w);
  // expected holds 2 + 10 entries, and index 9 is words[7]. project + "2/x" only shares a prefix
  // with the project, so it is left as it is.
  expected[expected.size() - 3] = "/Z/out";  // the project path is rewritten, project2 is not
  EXPECT_EQ(args, expected);
  auto env = env_of(r.out);
  EXPECT_EQ(env["ZAVIK_PROJECT_ROOT"], "/Z/");
  EXPECT_EQ(env["ZAVIK_SCRATCH_ROOT"], "/Y/");
  EXPECT_EQ(env["TEMP"], "/Y/");
  EXPECT_EQ(env["TMP"], "/Y/");
  // Each path in the list is rewritten on its own: the scratch folder becomes "/Y" without a
  // slash, and project + ".old" stays a host path.
  EXPECT_EQ(env["SRC"], "/Z/src:/Y:" + project + ".old");
  EXPECT_EQ(env["ESCAPED"], "C:\\\\work");
}

TEST(SandboxLauncher, MountRecordWhileRunningAndGoneAfter) {
  SandboxWorld world;
  {
    // The stale record must be overwritten, not appended to or kept.
    std::ofstream stale(world.record());
    stale << "left by a killed run";
  }
  auto p = world.start({"./probe", "hold"});
  ASSERT_TRUE(wait_for_file(world.project / "started")) << "the program did not start";
  std::string expected = "Z:";
  expected += '\0';
  expected += "\\??\\" + world.project.string();
  expected += '\0';
  expected += "Y:";
  expected += '\0';
  expected += "\\??\\" + world.scratch.string();
  expected += '\0';
  EXPECT_EQ(read_file(world.record()), expected);
  EXPECT_EQ(world.defined_drives(), (std::vector<std::string>{"Y:", "Z:"}));
  // Creating release ends the probe's hold.
  std::ofstream(world.project / "release").close();
  EXPECT_EQ(p->wait(), 0) << p->err();
  EXPECT_FALSE(fs::exists(world.record()));
  EXPECT_TRUE(world.defined_drives().empty());
}

TEST(SandboxLauncher, StaleRecordIsDeletedByAFailingRun) {
  SandboxWorld world;
  std::ofstream(world.record()) << "stale";
  // The program does not exist, so the run fails with 126, yet the stale record is still removed.
  LaunchResult r = world.run({"./missing"});
  EXPECT_EQ(r.code, 126);
  EXPECT_FALSE(fs::exists(world.record()));
}

// Takes a letter as a live launcher holds it: its link, and its lock held by this process.
int hold_letter(const SandboxWorld& world, char letter) {
  // The link's target does not matter. The lock, held through the returned fd, is what marks the
  // letter as live; closing the fd releases it.
  std::string name = std::string(1, letter) + ":";
  fs::create_directories(world.state / "dos-devices");
  fs::create_directories(world.state / "drive-locks");
  fs::create_symlink("\\??\\/somewhere/else", world.state / "dos-devices" / name);
  int fd = open((world.state / "drive-locks" / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(SandboxLauncher, TakenLettersAreSkipped) {
  SandboxWorld world;
  std::vector<int> holds = {hold_letter(world, 'Z')};
  LaunchResult r = world.run({"./probe", "report"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With Z: taken, letters are handed out downward, so the project gets Y: and the scratch folder
  // gets X:.
  EXPECT_EQ(env_of(r.out)["ZAVIK_PROJECT_ROOT"], "/Y/");
  EXPECT_EQ(env_of(r.out)["ZAVIK_SCRATCH_ROOT"], "/X/");
  EXPECT_EQ(lines_with(r.out, "cwd="), std::vector<std::string>{"/Y"});
  EXPECT_EQ(world.defined_drives(), std::vector<std::string>{"Z:"}) << "another's letter is left alone";

  // Y down to D plus Z make 23 held letters, leaving none for the run.
  for (char l = 'Y'; l >= 'D'; --l) holds.push_back(hold_letter(world, l));
  r = world.run({"./probe", "exit", "0"});
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.err, "native sandbox failed: no DOS drive slot is available for the native sandbox\n");
  EXPECT_EQ(world.defined_drives().size(), 23u);

  // Once their holder is gone, the letters are free again.
  for (int fd : holds) close(fd);
  r = world.run({"./probe", "exit", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// Each case must fail with 126 and exactly one message line; world.args with an empty profile
// gives the first case.
TEST(SandboxLauncher, Refusals) {
  SandboxWorld world;
  std::ofstream(world.outside / "tool") << "#!/bin/sh\n";
  fs::permissions(world.outside / "tool", fs::perms::owner_all);
  fs::create_symlink(world.outside / "tool", world.project / "link-out");
  std::ofstream(world.project / "not-a-program") << "neither ELF nor script";
  fs::permissions(world.project / "not-a-program", fs::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {world.args({"./probe"}, ""), "cannot create AppContainer profile: HRESULT 0x80070057"},
      {world.args({"zavik-no-such-program"}), "cannot create AppContainer process: Win32 2"},
      {world.args({"../outside/tool"}), "relative sandbox program escaped the project mount"},
      {world.args({"./link-out"}), "relative sandbox program escaped the project mount"},
      {world.args({(world.outside / "tool").string()}),
       "absolute sandbox program is outside trusted system runtime roots"},
      {world.args({"./nothing-here"}), "cannot resolve sandbox program " + world.project.string() +
                                           "/./nothing-here: No such file or directory (os error 2)"},
      {world.args({"./probe", "caf\xe9"}), "command-line argument is not valid UTF-8"},
      // Found and executable, but the kernel refuses it once it is let go.
      {world.args({"./not-a-program"}), "cannot create AppContainer process: Win32 8"},
      {{"--project", (world.project / "probe").string(), "--scratch", world.scratch.string(), "--profile", "p",
        "--network", "deny", "--", "x"},
       "sandbox mount is not a directory: " + (world.project / "probe").string()},
  };
  for (const Case& c : cases) {
    LauncherProcess p(world.launcher, c.args, world.options());
    EXPECT_EQ(p.wait(), 126);
    EXPECT_EQ(p.err(), "native sandbox failed: " + c.err + "\n");
  }
  // Not one refusal leaves a letter or record behind.
  EXPECT_TRUE(world.defined_drives().empty());
  EXPECT_FALSE(fs::exists(world.record()));
}

TEST(SandboxLauncher, StateFolderOfAnotherKindIsRefused) {
  SandboxWorld world;
  // The state path is a symlink to a real folder, which the launcher refuses.
  fs::create_directory(world.base / "real-state");
  fs::create_symlink(world.base / "real-state", world.state);
  LaunchResult r = world.run({"./probe", "exit", "0"});
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.err, "native sandbox failed: cannot create AppContainer profile: HRESULT 0x80070014\n");
}

TEST(SandboxLauncher, TwoLaunchersAtOnceGetDifferentLetters) {
  SandboxWorld a;
  SandboxWorld b;
  // One logon session: both use a's state folder.
  LaunchOptions shared = LaunchOptions::with_env({{"ZAVIK_SANDBOX_STATE_DIR", a.state.string()}});
  auto pa = a.start({"./probe", "hold"});
  auto pb = std::make_unique<LauncherProcess>(b.launcher, b.args({"./probe", "hold"}), shared);
  ASSERT_TRUE(wait_for_file(a.project / "started"));
  ASSERT_TRUE(wait_for_file(b.project / "started"));
  std::set<std::string> letters;
  for (const SandboxWorld* w : {&a, &b}) {
    std::vector<std::string> fields;
    std::istringstream in(read_file(w->record()));
    for (std::string f; std::getline(in, f, '\0');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1], "\\??\\" + w->project.string());
    // Fields 0 and 2 are the two letters. Four distinct letters show the two launchers never
    // shared one, whichever started first.
    letters.insert({fields[0], fields[2]});
  }
  EXPECT_EQ(letters, (std::set<std::string>{"W:", "X:", "Y:", "Z:"}));
  EXPECT_EQ(a.defined_drives(), (std::vector<std::string>{"W:", "X:", "Y:", "Z:"}));
  std::ofstream(a.project / "release").close();
  std::ofstream(b.project / "release").close();
  EXPECT_EQ(pa->wait(), 0) << pa->err();
  EXPECT_EQ(pb->wait(), 0) << pb->err();
  EXPECT_TRUE(a.defined_drives().empty());
  EXPECT_FALSE(fs::exists(a.record()));
  EXPECT_FALSE(fs::exists(b.record()));
}

TEST(SandboxLauncher, GrantRecordsKeepEveryProfile) {
  SandboxWorld world;
  // The repeated "first" must not add a second entry for that profile.
  for (const char* profile : {"first", "second", "first"}) {
    LauncherProcess p(world.launcher, world.args({"./probe", "exit", "0"}, profile), world.options());
    ASSERT_EQ(p.wait(), 0) << p.err();
  }
  std::size_t records = 0;
  for (const auto& entry : fs::directory_iterator(world.state / "grants")) {
    // Lock files sit beside the records and are not counted.
    if (entry.path().extension() == ".lock") continue;
    ++records;
    std::string text = read_file(entry.path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), 3) << "the folder and one entry per profile";
  }
  // Two records, which matches the two folders granted on each run.
  EXPECT_EQ(records, 2u);
  // One profile each for "first" and "second".
  EXPECT_EQ(std::distance(fs::directory_iterator(world.state / "profiles"), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace zavik::sandbox::testing
