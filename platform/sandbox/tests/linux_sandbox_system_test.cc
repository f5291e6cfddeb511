// The Linux sandbox services that the launcher's end-to-end tests do not reach on their own:
// the state folder's refusals, grant records under concurrent merges, the drive table and the
// allocation lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/sandbox/linux_sandbox_system.h"

namespace platform::sandbox {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh private temp folder as base_. The sandbox system is pointed at state_
// inside it, which is not created here, so each test decides what stands there.
class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX within the buffer it is given, so the pattern's own
    // storage becomes the folder's name.
    std::string pattern = (fs::temp_directory_path() / "zavik-sandbox-state-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    state_ = base_ / "state";
    setenv("ZAVIK_SANDBOX_STATE_DIR", state_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZAVIK_SANDBOX_STATE_DIR");
    // Removing base_ also removes state_ and anything a case planted beside it.
    fs::remove_all(base_);
  }
  fs::path base_, state_;
};

TEST_F(StateFolder, RefusesWhatOthersCouldPlantLinksIn) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    ErrorCode error;  // 0: accepted
  };
  // Each case puts something at the state path before sandbox_state_directory() is asked for it.
  // Only the missing path is accepted, and the folder is then created.
  std::vector<Case> cases = {
      {"missing: created", [](const fs::path&) {}, 0},
      {"symlink to a folder", [&](const fs::path& p) { fs::create_directory(base_ / "real"); fs::create_symlink(base_ / "real", p); }, ENOTDIR},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, ENOTDIR},
      {"writable by others", [](const fs::path& p) { fs::create_directory(p); chmod(p.c_str(), 0777); }, EPERM},
  };
  // Handing the folder to another owner needs root, so that case runs only then.
  if (geteuid() == 0)
    cases.push_back({"another user's", [](const fs::path& p) { fs::create_directory(p); ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); }, EPERM});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so what an earlier case left, including the folder the symlink
    // case points at, is cleared first.
    fs::remove_all(state_);
    fs::remove_all(base_ / "real");
    c.setup(state_);
    auto dir = sandbox_state_directory();
    // A failed result is compared by its code, and a success compares as 0.
    EXPECT_EQ(dir ? 0u : dir.error(), c.error);
    if (c.error == 0) {
      struct stat st;
      ASSERT_EQ(lstat(state_.c_str(), &st), 0);
      // An accepted folder must be owner-only. lstat checks the path itself rather than whatever a
      // link would lead to.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// Read, merge and write one grant entry as the launcher does.
ErrorCode grant(SandboxSystem& system, const std::string& folder, const std::string& sid) {
  // Errors end the grant at once. The descriptor is freed only once the read has succeeded.
  SecurityInfo info;
  if (ErrorCode e = system.get_named_security_info(folder, &info)) return e;
  Acl merged;
  ErrorCode e = system.set_entries_in_acl({0x1301BF, kGrantAccess, kObjectAndContainerInherit, Sid{sid}}, info.dacl, &merged);
  if (e == 0) e = system.set_named_security_info(folder, merged);
  system.local_free(info.descriptor);
  return e;
}

// Six processes each grant fifteen distinct SIDs to the same folder at once. All 90 entries must
// survive, so a read-merge-write that overwrote another process's result would show as fewer.
TEST_F(StateFolder, ConcurrentGrantsLoseNoEntry) {
  const std::string folder = base_.string();
  constexpr int kProcesses = 6, kGrants = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each child builds its own system after the fork and exits 1 at the first failed grant.
      auto system = make_linux_sandbox_system();
      for (int g = 0; g < kGrants; ++g)
        if (grant(*system, folder, "S-1-15-2-" + std::to_string(p) + "-" + std::to_string(g)) != 0) _exit(1);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that failed, or did not exit normally, fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto system = make_linux_sandbox_system();
  SecurityInfo info;
  ASSERT_EQ(system->get_named_security_info(folder, &info), 0u);
  system->local_free(info.descriptor);
  EXPECT_EQ(info.dacl.entries.size(), static_cast<std::size_t>(kProcesses * kGrants));

  // The same SID again merges into its entry.
  ASSERT_EQ(grant(*system, folder, "S-1-15-2-0-0"), 0u);
  // Granting S-1-15-2-0-0 a second time must leave the count at 90.
  ASSERT_EQ(system->get_named_security_info(folder, &info), 0u);
  system->local_free(info.descriptor);
  EXPECT_EQ(info.dacl.entries.size(), static_cast<std::size_t>(kProcesses * kGrants));
  EXPECT_EQ(system->get_named_security_info((base_ / "gone").string(), &info), static_cast<ErrorCode>(ENOENT));
}

TEST_F(StateFolder, DriveTableRemovesOnlyAnExactMatch) {
  auto system = make_linux_sandbox_system();
  // The target is stored and compared verbatim, prefix included.
  const std::string target = "\\??\\" + base_.string();
  EXPECT_EQ(system->query_dos_device("Z:").error(), kErrorFileNotFound);
  ASSERT_TRUE(system->define_dos_device(kDddRawTargetPath, "Z:", target));
  EXPECT_EQ(system->query_dos_device("Z:").value(), target);
  // Defining a taken letter fails rather than replacing its target.
  EXPECT_EQ(system->define_dos_device(kDddRawTargetPath, "Z:", target).error(), static_cast<ErrorCode>(EEXIST));
  constexpr std::uint32_t kRemove = kDddRawTargetPath | kDddRemoveDefinition | kDddExactMatchOnRemove;
  // With exact match on removal, a different target is refused and the definition stays.
  EXPECT_FALSE(system->define_dos_device(kRemove, "Z:", "\\??\\/elsewhere"));
  EXPECT_EQ(system->query_dos_device("Z:").value(), target);
  EXPECT_TRUE(system->define_dos_device(kRemove, "Z:", target));
  EXPECT_EQ(system->query_dos_device("Z:").error(), kErrorFileNotFound);
  // A name not of the drive form is refused with EINVAL rather than reported as absent.
  EXPECT_EQ(system->query_dos_device("ZZ").error(), static_cast<ErrorCode>(EINVAL));
  // A plain file where a link belongs counts as taken, not free.
  std::ofstream(state_ / "dos-devices" / "Y:") << "x";
  // The drive table lives as entries under state_/dos-devices, so a stray file there must not let
  // the letter be handed out.
  EXPECT_NE(system->query_dos_device("Y:").error(), kErrorFileNotFound);
}

// A child takes the drive-allocation mutex and pauses while holding it. The parent opens the same
// mutex, kills the holder, and must then get kWaitObject0 from its wait.
TEST_F(StateFolder, LockOfADeadHolderIsTakenOver) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    auto system = make_linux_sandbox_system();
    auto lock = system->create_mutex("Local\\Zavik.NativeSandbox.DriveAllocation");
    // value_or(1) turns a failed wait into a value other than kWaitObject0.
    if (!lock || system->wait_for_single_object(*lock).value_or(1) != kWaitObject0) _exit(1);
    char c = 'h';
    // The byte tells the parent that the lock is held, so the kill comes only after that.
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto system = make_linux_sandbox_system();
  auto lock = system->create_mutex("Local\\Zavik.NativeSandbox.DriveAllocation");
  ASSERT_TRUE(lock);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  alarm(20);  // a lock that stayed with the dead holder would hang here
  // value_or(99) makes a failed wait fail the comparison.
  EXPECT_EQ(system->wait_for_single_object(*lock).value_or(99), kWaitObject0);
  alarm(0);
  system->release_mutex(*lock);
  system->close_handle(*lock);
  // The lock is a file in the state folder and stays there after release and close.
  EXPECT_TRUE(fs::exists(state_ / "drive-allocation.lock"));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace platform::sandbox
