// Crash safety of staging and adoption: a child process stages and adopts large artifacts in a
// loop and is killed with SIGKILL while it holds a file open for writing in the staging folder
// or in the destination folder. Whatever the moment, neither folder may be left with a partial
// file under any name, before or after the next open and sweep.
//
// The child is this test binary itself, re-executed with a filter that selects
// ArtifactCrashChild.StagesAndAdoptsUntilKilled and its folders in the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scratch_folder.h"
#include "zavik/runtime/artifact_staging.h"

extern char** environ;

namespace zavik::runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStagingEnv = "ZAVIK_ARTIFACT_CRASH_STAGING";
constexpr const char* kProjectEnv = "ZAVIK_ARTIFACT_CRASH_PROJECT";
constexpr std::size_t kArtifactBytes = 16 << 20;

// The child: stages and adopts until killed. Skipped in a normal test run.
TEST(ArtifactCrashChild, StagesAndAdoptsUntilKilled) {
  const char* staging_folder = std::getenv(kStagingEnv);
  const char* project = std::getenv(kProjectEnv);
  if (staging_folder == nullptr || project == nullptr) GTEST_SKIP() << "runs only as the child of ArtifactCrash";
  auto staging = open_artifact_staging(staging_folder);
  if (!staging) _exit(10);
  const std::vector<std::uint8_t> bytes(kArtifactBytes, 0x5a);
  for (int i = 0;; ++i) {
    auto staged = (*staging)->stage_artifact(bytes);
    if (!staged) _exit(11);
    auto adopted = (*staging)->adopt_staged_artifact(staged->artifact_id, project, "dest",
                                                     staged->artifact_id + "--a.bin");
    if (!adopted) _exit(12);
  }
}

pid_t spawn_child(const fs::path& staging, const fs::path& project) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  env_storage.push_back(std::string(kStagingEnv) + "=" + staging.string());
  env_storage.push_back(std::string(kProjectEnv) + "=" + project.string());
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=ArtifactCrashChild.StagesAndAdoptsUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Whether `pid` holds a file open for writing directly in `folder` (its database files aside).
bool writing_in(pid_t pid, const fs::path& folder) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec || target.parent_path() != folder) continue;
    if (target.filename().string().rfind("staging.db", 0) == 0) continue;
    const std::string info = testing::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                                it->path().filename().string());
    // "flags:" is octal; O_WRONLY is 01.
    const auto at = info.find("flags:");
    if (at != std::string::npos && (std::stoul(info.substr(at + 6), nullptr, 8) & 03) != 0) return true;
  }
  return false;
}

// Every entry of `folder` apart from the staging database is a complete artifact.
void expect_only_complete_files(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("staging.db", 0) == 0) continue;
    EXPECT_TRUE(name.ends_with(".staged") || name.ends_with("--a.bin")) << name;
    EXPECT_EQ(fs::file_size(e.path()), kArtifactBytes) << name;
  }
}

TEST(ArtifactCrash, KilledWhileWritingLeavesNoPartialFile) {
  testing::ScratchFolder scratch;
  const fs::path staging = scratch / "sessions.artifact-staging";
  const fs::path project = scratch / "project";
  fs::create_directories(project / "dest");
  fs::create_directories(staging);
  constexpr int kRoundsPerFolder = 3;
  for (const fs::path& folder : {staging, project / "dest"}) {
    for (int round = 0; round < kRoundsPerFolder; ++round) {
      SCOPED_TRACE(folder.filename().string() + ", round " + std::to_string(round));
      const pid_t pid = spawn_child(staging, project);
      ASSERT_GT(pid, 0);
      // Killed the moment it is seen writing there; a child that ends first failed.
      bool caught = false;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!caught && std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "child ended on its own, status " << status;
        caught = writing_in(pid, folder);
      }
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(caught) << "the child was never seen writing";
      expect_only_complete_files(staging);
      expect_only_complete_files(project / "dest");
    }
  }
  // The next open and a sweep of everything unadopted keep it that way.
  auto reopened = open_artifact_staging(staging);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  ASSERT_TRUE((*reopened)->sweep_unadopted_artifacts(UINT64_MAX >> 1).has_value());
  expect_only_complete_files(staging);
  expect_only_complete_files(project / "dest");
}

}  // namespace
}  // namespace zavik::runtime
