/*
 * Tests LinuxPathService with MapEnvironment values. It covers the XDG data and log folders, the
 * temp folder fallback, the executable and resource folders read against /proc/self/exe, and the
 * error from current_dir() after the current folder has been deleted.
 */
#include "platform/path_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace platform {
namespace {
namespace fs = std::filesystem;

constexpr const char* kId = "com.example.app";

// A relative or empty XDG_DATA_HOME falls through to HOME. A relative or empty HOME is never used,
// so both folders fail.
TEST(PathService, DataAndLogFoldersFollowTheXdgLayout) {
  struct Case {
    const char* name;
    MapEnvironment env;
    const char* data;  // nullptr: cannot be resolved
  } cases[] = {
      {"xdg wins", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.example.app"},
      {"home", {{"HOME", "/home/u"}}, "/home/u/.local/share/com.example.app"},
      {"empty xdg",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.example.app"},
      {"relative xdg",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.example.app"},
      {"nothing", {}, nullptr},
      {"relative home", {{"HOME", "u"}}, nullptr},
      {"empty home", {{"HOME", ""}}, nullptr},
  };
  for (const auto& c : cases) {
    LinuxPathService paths(c.env, kId, "app");
    auto data = paths.data_dir();
    auto log = paths.log_dir();
    // When the data folder cannot be resolved, the log folder must fail too, since it is built
    // from it.
    if (c.data == nullptr) {
      EXPECT_FALSE(data) << c.name;
      EXPECT_FALSE(log) << c.name;
      continue;
    }
    ASSERT_TRUE(data) << c.name;
    EXPECT_EQ(*data, fs::path(c.data)) << c.name;
    ASSERT_TRUE(log) << c.name;
    // The log folder is always the data folder plus "logs".
    EXPECT_EQ(*log, fs::path(c.data) / "logs") << c.name;
  }
}

// An empty TMPDIR is treated the same as an unset one.
TEST(PathService, TempFolderFallsBackToSlashTmp) {
  MapEnvironment with{{"TMPDIR", "/var/scratch"}}, empty{{"TMPDIR", ""}}, none;
  EXPECT_EQ(LinuxPathService(with, kId, "app").temp_dir(), fs::path("/var/scratch"));
  EXPECT_EQ(LinuxPathService(empty, kId, "app").temp_dir(), fs::path("/tmp"));
  EXPECT_EQ(LinuxPathService(none, kId, "app").temp_dir(), fs::path("/tmp"));
}

TEST(PathService, ExecutableAndResourceFolder) {
  MapEnvironment env;
  LinuxPathService paths(env, kId, "app");
  auto exe = paths.current_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
  // Compared unnormalised, so the ".." must stay in the result.
  EXPECT_EQ(paths.resource_dir(), exe->parent_path() / ".." / "lib" / "app");
}

TEST(PathService, CurrentFolderThatWasDeletedIsAnError) {
  MapEnvironment env;
  LinuxPathService paths(env, kId, "app");
  auto before = paths.current_dir();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, fs::current_path());

  // The process id in the name keeps concurrent test processes from sharing the folder.
  fs::path gone = fs::temp_directory_path() / ("path-service-" + std::to_string(::getpid()));
  fs::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // The folder is removed while it is still the current one, so getcwd fails with ENOENT.
  fs::remove(gone);
  auto after = paths.current_dir();
  // Moves back before the assertions, so a failing check does not leave later tests in a deleted
  // folder.
  ASSERT_EQ(::chdir(before->c_str()), 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, ENOENT);
  // Checks the " (os error N)" suffix that SystemError::from_errno appends; ENOENT is 2 on Linux.
  EXPECT_NE(after.error().message.find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace platform
