// The approval replay guard on real files: single use across reloads and threads, the file's
// line rules, file-system failures that leave the nonce usable, cut-short lines, poisoning.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scratch_folder.h"
#include "zavik/tools/approval_replay.h"

namespace zavik::tools {
namespace {

using runtime::testing::read_file;
using runtime::testing::ScratchFolder;
using runtime::testing::write_file;

// "" for success, else the refusal's display text.
std::string spend(const ApprovalReplayState& state, std::string_view nonce) {
  // check_approval_replay both checks and records: a success means the nonce is now spent, so a
  // second call with it is refused.
  auto r = check_approval_replay(state, nonce);
  return r ? "" : runtime::format_tool_error(r.error());
}

// A load error fails the test, but an empty state is still returned so the test runs on instead of
// stopping at the first failure.
ApprovalReplayState load(const std::filesystem::path& path) {
  auto state = load_approval_replay_state(path);
  EXPECT_TRUE(state.has_value()) << (state ? "" : state.error());
  return state ? std::move(*state) : ApprovalReplayState();
}

// Full display texts as format_tool_error renders them, so each comparison pins down both the
// error kind and its wording.
constexpr std::string_view kReplayed = "tool authorization failed: approval token was replayed";
constexpr std::string_view kUnavailable = "tool authorization failed: approval replay state unavailable";

TEST(ApprovalReplayTest, ANonceIsSpentOnceAlsoAfterAReload) {
  ScratchFolder scratch;
  // None of the nested folders exist yet, and loading creates none of them; the first successful
  // spend creates the folders and the file.
  const auto path = scratch / "deep/er/sessions.approvals.used";
  {
    ApprovalReplayState state = load(path);  // nothing there yet: empty, no file made
    EXPECT_FALSE(std::filesystem::exists(scratch / "deep"));
    EXPECT_EQ(spend(state, "nonce_a"), "");
    EXPECT_EQ(spend(state, "nonce_a"), kReplayed);
    EXPECT_EQ(spend(state, "nonce_b"), "");
  }
  // Each spent nonce is appended as its own newline-terminated line, in spend order, and a refused
  // replay writes nothing.
  EXPECT_EQ(read_file(path), "nonce_a\nnonce_b\n");
  ApprovalReplayState reloaded = load(path);
  EXPECT_EQ(spend(reloaded, "nonce_b"), kReplayed);
  EXPECT_EQ(spend(reloaded, "nonce_a"), kReplayed);
  EXPECT_EQ(spend(reloaded, "nonce_c"), "");
  EXPECT_EQ(read_file(path), "nonce_a\nnonce_b\nnonce_c\n");

  // Without a path the guard works in memory only.
  ApprovalReplayState in_memory;
  EXPECT_FALSE(in_memory.path().has_value());
  EXPECT_EQ(spend(in_memory, "nonce_a"), "");
  EXPECT_EQ(spend(in_memory, "nonce_a"), kReplayed);
}

TEST(ApprovalReplayTest, FileLinesAreReadAsWritten) {
  ScratchFolder scratch;
  const auto path = scratch / "s.approvals.used";
  // Traced: "crlf\r\n" gives "crlf"; "\r\n", "   " and "\t" are blank and record nothing; "
  // spaced" keeps its leading spaces; "no-cr\r\r\n" loses one "\r"; the unterminated "last" still
  // counts.
  write_file(path, "crlf\r\n\r\n   \n\t\n  spaced\nno-cr\r\r\nlast");
  ApprovalReplayState state = load(path);
  EXPECT_EQ(spend(state, "crlf"), kReplayed);
  EXPECT_EQ(spend(state, "  spaced"), kReplayed);
  EXPECT_EQ(spend(state, "spaced"), "");  // the line kept its spaces
  EXPECT_EQ(spend(state, "no-cr\r"), kReplayed);  // only the "\r" next to "\n" goes
  EXPECT_EQ(spend(state, "last"), kReplayed);
  EXPECT_EQ(spend(state, "   "), "");  // blank lines spent nothing
  EXPECT_EQ(spend(state, "crlf\r"), "");

  // A line that is not valid UTF-8 makes the whole load fail rather than being skipped, and the
  // message names UTF-8.
  write_file(path, "nonce_a\n\xff\xfe\n");
  auto bad = load_approval_replay_state(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("UTF-8"), std::string::npos) << bad.error();

  // A folder at the file's path also makes the load fail.
  std::filesystem::create_directory(scratch / "folder.approvals.used");
  EXPECT_FALSE(load_approval_replay_state(scratch / "folder.approvals.used").has_value());
}

TEST(ApprovalReplayTest, TwoThreadsWithOneNonceOnePasses) {
  ScratchFolder scratch;
  const auto path = scratch / "s.approvals.used";
  ApprovalReplayState state = load(path);
  // Each round, 4 threads race on one fresh nonce; across 20 rounds exactly one thread must pass
  // each time, and the file must hold each nonce once.
  constexpr int kRounds = 20;
  constexpr int kThreads = 4;
  std::string expected_file;
  for (int round = 0; round < kRounds; ++round) {
    const std::string nonce = "nonce_" + std::to_string(round);
    expected_file += nonce + "\n";
    std::atomic<int> passed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (check_approval_replay(state, nonce)) passed.fetch_add(1);
      });
    }
    // Released only after all threads exist, so their checks overlap as closely as possible.
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1) << nonce;
  }
  EXPECT_EQ(read_file(path), expected_file);
}

TEST(ApprovalReplayTest, AFailedWriteLeavesTheNonceUsable) {
  ScratchFolder scratch;
  // A plain file sits where the parent folder should be, so creating the folder fails.
  write_file(scratch / "blocker", "a file where a folder should be");
  ApprovalReplayState state = load(scratch / "blocker/s.approvals.used");
  EXPECT_EQ(spend(state, "nonce_a"), "tool authorization failed: Not a directory");
  std::filesystem::remove(scratch / "blocker");
  // The failed write did not spend the nonce, so once the blocker is gone the same nonce passes
  // and the folder is created.
  EXPECT_EQ(spend(state, "nonce_a"), "");
  EXPECT_EQ(read_file(scratch / "blocker/s.approvals.used"), "nonce_a\n");
}

// A write cut short (here by the file size limit, as a full disk would) must not glue the next
// nonce onto the leftover bytes, nor may a line left unfinished by an earlier process.
TEST(ApprovalReplayTest, ACutShortLineNeverSwallowsTheNextNonce) {
  ScratchFolder scratch;
  const auto path = scratch / "s.approvals.used";
  // The file ends without a newline; the next write first ends that line, so "nonce_b" gets a line
  // of its own.
  write_file(path, "nonce_a\nnonce_left_by_a_crash");
  ApprovalReplayState state = load(path);
  EXPECT_EQ(spend(state, "nonce_b"), "");
  EXPECT_EQ(read_file(path), "nonce_a\nnonce_left_by_a_crash\nnonce_b\n");

  // Written as 39 bytes including the newline.
  const std::string nonce_c = "nonce_0123456789abcdef0123456789abcdef";  // 38 bytes + "\n"
  {
    // Without ignoring SIGXFSZ, going past RLIMIT_FSIZE would kill the process; ignored, the write
    // instead fails with EFBIG, shown as "File too large".
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // The file holds 38 bytes (8 + 22 + 8), so the limit is 48 and only 10 of the 39 bytes fit:
    // "nonce_0123".
    small.rlim_cur = std::filesystem::file_size(path) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal action are restored before checking, so that the cap applies to
    // this spend only.
    const std::string refused = spend(state, nonce_c);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(refused, "tool authorization failed: File too large");
  }
  EXPECT_EQ(read_file(path), "nonce_a\nnonce_left_by_a_crash\nnonce_b\nnonce_0123");
  // The leftover "nonce_0123" is ended with a newline before nonce_c is written, so nonce_c is not
  // glued onto it.
  EXPECT_EQ(spend(state, nonce_c), "");  // not spent by the failed attempt
  EXPECT_EQ(spend(state, "nonce_d"), "");
  // After a reload, nonces spent both before and after the cut-short write still count as spent.
  ApprovalReplayState reloaded = load(path);
  EXPECT_EQ(spend(reloaded, nonce_c), kReplayed);
  EXPECT_EQ(spend(reloaded, "nonce_d"), kReplayed);
  EXPECT_EQ(spend(reloaded, "nonce_b"), kReplayed);
}

// For each of three steps, a hook throws while a spend is in progress; from then on every spend
// reports the state unavailable, even after the hook is cleared.
TEST(ApprovalReplayTest, AFaultUnderTheLockPoisonsTheStateForGood) {
  for (auto step : {ApprovalReplayState::Step::FolderReady, ApprovalReplayState::Step::LineWritten,
                    ApprovalReplayState::Step::LineSynced}) {
    ScratchFolder scratch;
    ApprovalReplayState state = load(scratch / "s.approvals.used");
    EXPECT_EQ(spend(state, "nonce_a"), "");
    state.set_fault_hook_for_testing([step](ApprovalReplayState::Step s) {
      if (s == step) throw std::runtime_error("injected");
    });
    EXPECT_EQ(spend(state, "nonce_b"), kUnavailable);
    state.set_fault_hook_for_testing(nullptr);
    EXPECT_EQ(spend(state, "nonce_c"), kUnavailable);
    // Poisoning is checked before the spent set, so even a known nonce gets the unavailable
    // answer.
    EXPECT_EQ(spend(state, "nonce_a"), kUnavailable);  // not even the replay answer
  }
}

}  // namespace
}  // namespace zavik::tools
