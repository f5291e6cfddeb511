// Crash safety of the event log: a child process appends events (with their outbox rows and
// checkpoints) in a loop and is killed with SIGKILL at random moments. After each kill the
// store must open, pass the integrity check, hold every acknowledged event, number each
// session's events 1..N without gaps, and give every event exactly one outbox row.
//
// The child is this test binary itself, re-executed with a filter that selects
// StoreCrashChild.AppendsUntilKilled and the store path in the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "store_support.h"
#include "zavik/runtime/session_store.h"

extern char** environ;

namespace zavik::runtime::test {
namespace {

constexpr const char* kStoreEnv = "ZAVIK_STORE_CRASH_CHILD_DB";
constexpr int kProgressFd = 3;  // the child reports each committed append with one byte here
constexpr int kSessions = 3;

std::string session_name(int i) { return "crash_s" + std::to_string(i); }

// The child: appends until killed. Skipped in a normal test run.
TEST(StoreCrashChild, AppendsUntilKilled) {
  const char* path = std::getenv(kStoreEnv);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of StoreCrash";
  auto store = open_session_store(path, kProject, kFingerprint, kWorker);
  if (!store) _exit(10);
  for (int s = 0; s < kSessions; ++s) {
    if (!(*store)->ensure_session_row(session_name(s))) _exit(11);
  }
  json::Object payload;
  payload.insert("text", json::Value(std::string(200, 'x')));
  payload.insert("turnId", json::Value("turn_1"));
  const json::Value value(std::move(payload));
  for (std::uint64_t i = 0;; ++i) {
    const std::string session = session_name(static_cast<int>(i % kSessions));
    const bool ok = i % 4 == 3
                        ? (*store)->append_checkpoint_event(session, "run_crash", "planned", value, i).has_value()
                        : (*store)->append_runtime_event(session, "run_crash", "run.step", value).has_value();
    if (!ok) _exit(12);
    const char byte = '+';
    if (write(kProgressFd, &byte, 1) != 1) _exit(13);
  }
}

struct Child {
  pid_t pid = -1;
  int progress = -1;  // read end
};

Child spawn_child(const std::filesystem::path& store) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kProgressFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  env_storage.push_back(std::string(kStoreEnv) + "=" + store.string());
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=StoreCrashChild.AppendsUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  Child child;
  if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  child.progress = fds[0];
  return child;
}

// Reads up to `want` progress bytes; returns how many arrived before end of file.
std::uint64_t read_progress(int fd, std::uint64_t want) {
  std::uint64_t got = 0;
  char buf[256];
  while (got < want) {
    const std::size_t chunk = std::min<std::uint64_t>(sizeof buf, want - got);
    const ssize_t n = read(fd, buf, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  return got;
}

TEST(StoreCrash, KilledAppenderLeavesAConsistentLog) {
  TempDir dir;
  const auto path = dir / "sessions.db";
  std::mt19937 rng(std::random_device{}());
  std::uint64_t acknowledged = 0;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Round 0 kills as soon as possible (during the open); the others after 1 to 150 appends.
    const std::uint64_t wait_for = round == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(1, 150)(rng);
    Child child = spawn_child(path);
    ASSERT_GT(child.pid, 0);
    const std::uint64_t seen = read_progress(child.progress, wait_for);
    // The kill lands somewhere inside one of the next appends, not just after an acknowledgement.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    // Bytes written between our read and the kill stand for committed appends too.
    acknowledged += seen + read_progress(child.progress, UINT64_MAX);
    close(child.progress);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, exit code " << WEXITSTATUS(status);
    ASSERT_EQ(seen, wait_for);

    auto store = open_store(path);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->check_store_integrity().has_value());
    auto db = raw_db(path);
    const auto events = query_int(db, "SELECT COUNT(*) FROM runtime_events").value_or(-1);
    EXPECT_GE(static_cast<std::uint64_t>(events), acknowledged);
    // Per session: sequences 1..N without gaps or repeats.
    EXPECT_EQ(query_int(db,
                        "SELECT COUNT(*) FROM (SELECT session_id FROM runtime_events GROUP BY session_id "
                        "HAVING MIN(sequence) <> 1 OR MAX(sequence) <> COUNT(*) OR COUNT(DISTINCT sequence) <> COUNT(*))"),
              0);
    // Every event has exactly one outbox row, with its session and sequence, and no outbox
    // row lacks its event.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM projection_outbox"), events);
    EXPECT_EQ(query_int(db,
                        "SELECT COUNT(*) FROM runtime_events e JOIN projection_outbox o ON o.event_id = e.event_id "
                        "AND o.session_id = e.session_id AND o.sequence = e.sequence"),
              events);
    // Every checkpoint event has its checkpoint row and no checkpoint row lacks its event.
    EXPECT_EQ(query_int(db,
                        "SELECT COUNT(*) FROM runtime_events e LEFT JOIN checkpoints c ON c.session_id = e.session_id "
                        "AND c.sequence = e.sequence WHERE e.event_type = 'checkpoint.created' AND c.checkpoint_id IS NULL"),
              0);
    EXPECT_EQ(query_int(db,
                        "SELECT COUNT(*) FROM checkpoints c LEFT JOIN runtime_events e ON e.session_id = c.session_id "
                        "AND e.sequence = c.sequence WHERE e.event_id IS NULL"),
              0);
    // The causation chain holds across the kills.
    EXPECT_EQ(query_int(db,
                        "SELECT COUNT(*) FROM runtime_events e LEFT JOIN runtime_events p ON p.session_id = "
                        "e.session_id AND p.sequence = e.sequence - 1 WHERE e.causation_id <> COALESCE(p.event_id, "
                        "e.run_id)"),
              0);
  }
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace zavik::runtime::test
