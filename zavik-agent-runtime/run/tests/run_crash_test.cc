// A run killed with SIGKILL wherever it waits, and at random moments of back-to-back runs.
// The child is this test binary re-executed with a filter selecting RunCrashChild and its
// store and scenario in the environment; its sink reports each committed event's session and
// sequence on a pipe, and it says "blocked" once the run waits inside the model or a tool.
// After the kill the store must be whole, hold every event the sink reported, give each event
// one outbox row and each checkpoint one event, leave the run's rows "active", assess the run
// by where it stopped, and let a drain deliver everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "run_support.h"
#include "zavik/runtime/fixture_model_provider.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/runtime/recovery_decision.h"
#include "zavik/runtime/session_budget.h"
#include "zavik/tools/fixture_tools.h"

// Read by spawn_child, which copies every entry of the parent's environment into the child's and
// then adds the store and scenario variables.
extern char** environ;

namespace zavik::runtime {
namespace {

using testing::call_item;
using testing::done_item;
using testing::RunHandles;
using testing::ScriptedCall;
using testing::ScriptedModelProvider;
using testing::ScriptedToolCall;
using testing::ScriptedToolExecutor;
using testing::text_item;

// The child takes its store path from this variable and its scenario from the next one; if either
// is unset, RunCrashChild skips, so a plain test run passes over it.
constexpr const char* kStoreEnv = "ZAVIK_RUN_CRASH_STORE";
constexpr const char* kScenarioEnv = "ZAVIK_RUN_CRASH_SCENARIO";
// spawn_child duplicates the pipe's write end onto descriptor 3 in the child, so report can write
// there without knowing the pipe's own number.
constexpr int kReportFd = 3;

// A failed or short write ends the child at once with status 13; _exit skips destructors and gtest
// teardown, and the parent sees an exit instead of a kill.
void report(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line: lines from the run and from the watcher never interleave.
  if (write(kReportFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(13);
}

// The parent treats each "session sequence" line as an event that must be in the store after the
// kill.
class ReportingSink final : public EventSink {
 public:
  void emit(RuntimeEvent event) override { report(event.session_id + " " + std::to_string(event.sequence)); }
};

SessionStartInput child_input(const std::string& session, const std::string& run, std::string content) {
  SessionStartInput input;
  input.project_id = std::string(testing::kRunProject);
  input.session_id = session;
  input.run_id = run;
  input.content = std::move(content);
  return input;
}

// The per-run task's part before the loop.
void prepare_or_exit(SessionStore& store, const SessionStartInput& input) {
  // Run input and budget get the same timestamp; if either write fails, the child exits with 11
  // before any run starts.
  const std::uint64_t now = base::now_epoch_ms();
  if (!store.save_run_input(input, now) ||
      !store.create_session_budget(input.session_id, input.run_id, kDefaultSessionBudget, now)) {
    _exit(11);
  }
}

// Each exit code names where the child stopped: 10 on opening a store, 11 on preparing, 12 on a
// failed loop run, 14 on a run that returned, 0 after all 500 loop runs; the parent's WIFSIGNALED
// check rejects every one of them.
TEST(RunCrashChild, RunsUntilKilled) {
  const char* path = std::getenv(kStoreEnv);
  const char* scenario_env = std::getenv(kScenarioEnv);
  if (path == nullptr || scenario_env == nullptr) GTEST_SKIP() << "runs only as the child of RunCrash";
  const std::string scenario = scenario_env;
  // The parent later reopens this same file, and the projection store sits at the path
  // projection_store_path derives from it.
  auto store = open_session_store(path, testing::kRunProject, testing::kRunFingerprint, testing::kRunWorker);
  if (!store) _exit(10);
  auto projection = open_projection_store(projection_store_path(path));
  if (!projection) _exit(10);

  // In the loop scenario, the fixture model and tools drive runs back to back on one shared
  // runtime until the kill or until 500 runs are done.
  if (scenario == "loop") {
    AgentRuntime runtime = new_agent_runtime(std::string(testing::kRunProject), *store,
                                             std::make_shared<FixtureModelProvider>(),
                                             std::make_shared<tools::FixtureToolExecutor>());
    runtime = set_runtime_event_sink(std::move(runtime), std::make_shared<ReportingSink>());
    runtime = set_runtime_projection_store(std::move(runtime), *projection);
    auto shared = std::make_shared<const AgentRuntime>(std::move(runtime));
    // i % 2 alternates the sessions (i=0 crash_s0, i=1 crash_s1), and i % 3 == 0 sends the tool
    // request on runs 0, 3, 6 and so on. The pid in the run id gives each round's child distinct
    // ids, e.g. run_4242_0, against a store that earlier rounds already filled.
    for (int i = 0; i < 500; ++i) {
      // Two sessions, each with several runs: transcripts and logs grow across runs.
      // Run ids stay unique across the children that share the store.
      auto input = child_input("crash_s" + std::to_string(i % 2), "run_" + std::to_string(getpid()) + "_" + std::to_string(i),
                               i % 3 == 0 ? "please use tool" : "hi");
      prepare_or_exit(**store, input);
      RunHandles handles;
      // RunHandles are never cancelled here, so each run ends only on its own or by the kill.
      if (!run_agent_loop(input, shared, handles.token, handles.steering, handles.control)) _exit(12);
    }
    _exit(0);
  }

  // The other scenarios script exactly one model call and make the run wait at a chosen point.
  auto provider = std::make_shared<ScriptedModelProvider>(captured_model_profile());
  auto tools = std::make_shared<ScriptedToolExecutor>();
  bool blocks_in_tool = false;
  // A before_item of 0 blocks the stream before it hands out any item. A before_item of 1 blocks
  // after "Hel", which leaves a partial stream. Every other scenario answers with a call to tool
  // "t" and blocks inside the tool.
  if (scenario == "first_item") {
    provider->script(ScriptedCall::blocking_stream({text_item("Hel"), done_item(1, 1)}, 0));
  } else if (scenario == "after_delta") {
    provider->script(ScriptedCall::blocking_stream({text_item("Hel"), done_item(1, 1)}, 1));
  } else {
    provider->script(ScriptedCall::answer({call_item("c1", "t"), done_item(1, 1)}));
    // Only read_only_tool gives "t" classes; unclassified_tool leaves none set.
    if (scenario == "read_only_tool") {
      tools->set_classes("t", ToolClasses{ToolSideEffect::ReadOnly, ToolIdempotency::Intrinsic,
                                          ToolRecovery::RetrySameKey});
    }
    tools->script(ScriptedToolCall::blocking());
    blocks_in_tool = true;
  }
  AgentRuntime runtime = new_agent_runtime(std::string(testing::kRunProject), *store, provider, tools);
  runtime = set_runtime_event_sink(std::move(runtime), std::make_shared<ReportingSink>());
  runtime = set_runtime_projection_store(std::move(runtime), *projection);
  auto input = child_input("crash_s", "run_crash", "hi");
  prepare_or_exit(**store, input);
  // The watcher runs on its own thread because run_agent_loop holds this one. It waits up to 60 s
  // for the first block point. Events are emitted on the run thread before that thread reaches its
  // block, so the parent can count every line before "blocked" as the run's full event list.
  std::thread watcher([&] {
    if (blocks_in_tool ? tools->wait_blocked(1, std::chrono::seconds(60))
                       : provider->wait_blocked(1, std::chrono::seconds(60))) {
      report("blocked");
    }
  });
  RunHandles handles;
  (void)run_agent_loop(input, std::make_shared<const AgentRuntime>(std::move(runtime)), handles.token,
                       handles.steering, handles.control);
  // With no cancellation, the scripted block never ends, so reaching this line means the run
  // returned.
  _exit(14);  // the run never ends on its own: it waits to be killed
}

// A pipe failure leaves both fields at -1; a posix_spawn failure leaves only the pid at -1, and
// the read end is still returned.
struct Child {
  pid_t pid = -1;
  int reports = -1;  // read end
};

// The pipe is created close-on-exec so neither end leaks into the child except the copy dup2'd
// onto kReportFd. The child re-executes this binary via /proc/self/exe, with a filter that runs
// only the child test, and its stdout goes to /dev/null.
Child spawn_child(const std::filesystem::path& store, const std::string& scenario) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  env_storage.push_back(std::string(kStoreEnv) + "=" + store.string());
  env_storage.push_back(std::string(kScenarioEnv) + "=" + scenario);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=RunCrashChild.RunsUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  Child child;
  if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copy of the write end so reads reach end of file once the child dies;
  // otherwise Reports::next would wait out its whole timeout.
  close(fds[1]);
  child.reports = fds[0];
  return child;
}

// Reads the child's report lines.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  // The next line; none at end of file or when nothing came for `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A complete line already in the buffer is returned before any poll. The timeout applies to
    // each poll, not to the whole call, and a timeout of 0 only drains what is already in the
    // pipe.
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out or fails ends reading just like end of file; a trailing partial line
      // stays in buffer_ and is never returned.
      if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
      char chunk[4096];
      // One read may bring several lines or part of one; they collect in buffer_ until a newline
      // completes them.
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// The committed events of the store, each reported (session, sequence) among them, and the
// store's own consistency.
void check_store_after_kill(const std::filesystem::path& path,
                            const std::set<std::pair<std::string, std::uint64_t>>& reported) {
  // Reopening the store after a kill must succeed and pass its own integrity check before the raw
  // counts are compared.
  auto store = open_session_store(path, testing::kRunProject, testing::kRunFingerprint, testing::kRunWorker);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->check_store_integrity().has_value());
  auto db = sqlite::Db::open(path);
  ASSERT_TRUE(db.has_value());
  // value_or(-1) keeps a missing value apart from any real count.
  auto count = [&](std::string_view sql) { return db->query_row(sql)->integer(0).value_or(-1); };
  const std::int64_t events = count("SELECT COUNT(*) FROM runtime_events");
  // Counts the sessions whose sequences are not exactly 1..n: for sequences {1,2,4}, MAX 4 differs
  // from COUNT 3, so the session is counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT session_id FROM runtime_events GROUP BY session_id "
                  "HAVING MIN(sequence) <> 1 OR MAX(sequence) <> COUNT(*) OR COUNT(DISTINCT sequence) <> COUNT(*))"),
            0);
  // The outbox row count and the outbox rows joined to events must both equal the event count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projection_outbox"), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events e JOIN projection_outbox o ON o.event_id = e.event_id"), events);
  // Checkpoint rows must match checkpoint.created events both in number and by their (session,
  // sequence) pair.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_events WHERE event_type = 'checkpoint.created'"),
            count("SELECT COUNT(*) FROM checkpoints"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM checkpoints c JOIN runtime_events e ON e.session_id = c.session_id AND "
                  "e.sequence = c.sequence AND e.event_type = 'checkpoint.created'"),
            count("SELECT COUNT(*) FROM checkpoints"));
  // Each reported pair must be committed exactly once.
  for (const auto& [session, sequence] : reported) {
    auto row = db->query_row("SELECT COUNT(*) FROM runtime_events WHERE session_id = ?1 AND sequence = ?2", session,
                             static_cast<std::int64_t>(sequence));
    EXPECT_EQ(row->integer(0).value_or(0), 1) << session << " " << sequence;
  }

  // A drain afterwards delivers every row, each projected once.
  AgentRuntime runtime = new_agent_runtime(std::string(testing::kRunProject), *store,
                                           std::make_shared<FixtureModelProvider>(),
                                           std::make_shared<tools::FixtureToolExecutor>());
  auto projection = open_projection_store(projection_store_path(path));
  ASSERT_TRUE(projection.has_value());
  runtime = set_runtime_projection_store(std::move(runtime), *projection);
  ASSERT_TRUE(drain_projection_outbox(runtime).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NULL"), 0);
  auto projected = sqlite::Db::open(projection_store_path(path));
  ASSERT_TRUE(projected.has_value());
  // Receipts and projected events must each equal the event count, so the drain delivered each
  // event once and none twice.
  EXPECT_EQ(projected->query_row("SELECT COUNT(*) FROM projection_receipts")->integer(0).value_or(-1), events);
  EXPECT_EQ(projected->query_row("SELECT COUNT(*) FROM projected_events")->integer(0).value_or(-1), events);
}

// "blocked" has no space and yields nothing; "crash_s0 7" yields ("crash_s0", 7); a non-numeric
// tail makes stoull throw.
std::optional<std::pair<std::string, std::uint64_t>> parse_report(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return std::make_pair(line.substr(0, space), std::stoull(line.substr(space + 1)));
}

TEST(RunCrash, ARunKilledWhileItWaitsIsAssessedByWhereItStopped) {
  struct Case {
    std::string scenario;
    RecoveryBoundary boundary;
    RecoveryAction action;
    std::string phase;
  };
  // Each scenario is paired with the phase word, boundary and action that recovery must assign to
  // where its run was killed.
  const std::vector<Case> cases = {
      {"first_item", RecoveryBoundary::BeforeModelDispatch, RecoveryAction::Resume, "sampling"},
      {"after_delta", RecoveryBoundary::PartialModelStream, RecoveryAction::NeedsAttention, "sampling"},
      {"read_only_tool", RecoveryBoundary::DuringToolExecution, RecoveryAction::RetrySameKey, "tool_executing"},
      {"unclassified_tool", RecoveryBoundary::DuringToolExecution, RecoveryAction::NeedsAttention, "tool_executing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Each case starts from its own empty store.
    testing::ScratchFolder folder;
    const auto path = folder / "sessions.db";
    Child child = spawn_child(path, c.scenario);
    ASSERT_GT(child.pid, 0);
    Reports reports(child.reports);
    std::set<std::pair<std::string, std::uint64_t>> reported;
    bool blocked = false;
    // Lines are read until "blocked"; end of file or 30 s of silence leaves blocked false.
    while (auto line = reports.next()) {
      if (*line == "blocked") {
        blocked = true;
        break;
      }
      if (auto r = parse_report(*line)) reported.insert(*r);
    }
    // The kill and waitpid come before any assertion, so a failed assertion never leaves the child
    // running or unreaped.
    kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    close(child.reports);
    ASSERT_TRUE(blocked) << "the child never reached its block";
    ASSERT_TRUE(WIFSIGNALED(status));

    check_store_after_kill(path, reported);
    auto db = sqlite::Db::open(path);
    ASSERT_TRUE(db.has_value());
    // Equal to reported.size(): every event in the store was reported, and every reported event
    // was found by check_store_after_kill.
    EXPECT_EQ(db->query_row("SELECT COUNT(*) FROM runtime_events")->integer(0).value_or(-1),
              static_cast<std::int64_t>(reported.size()));
    // Single-row queries: the one run's input and budget must still be marked active after the
    // kill.
    EXPECT_EQ(db->query_row("SELECT state FROM session_run_inputs")->text(0).value_or(""), "active");
    EXPECT_EQ(db->query_row("SELECT state FROM session_budgets")->text(0).value_or(""), "active");

    auto store = open_session_store(path, testing::kRunProject, testing::kRunFingerprint, testing::kRunWorker);
    ASSERT_TRUE(store.has_value());
    auto assessments = load_recovery_assessments(**store);
    ASSERT_TRUE(assessments.has_value());
    // Exactly one assessment, for the one unfinished run.
    ASSERT_EQ(assessments->size(), 1u);
    const RecoveryAssessment& a = (*assessments)[0];
    EXPECT_EQ(a.run_id, "run_crash");
    EXPECT_EQ(run_phase_word(a.phase), c.phase);
    EXPECT_EQ(a.boundary, c.boundary);
    EXPECT_EQ(a.action, c.action);
  }
}

// All five rounds share one store, so each child continues from the store the previous kill left.
// reported accumulates across rounds, and each check covers everything written so far.
TEST(RunCrash, RunsKilledAtRandomMomentsLeaveAConsistentStore) {
  testing::ScratchFolder folder;
  const auto path = folder / "sessions.db";
  std::mt19937 rng(std::random_device{}());
  std::set<std::pair<std::string, std::uint64_t>> reported;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child = spawn_child(path, "loop");
    ASSERT_GT(child.pid, 0);
    Reports reports(child.reports);
    // The child is killed after 1 to 60 report lines plus a 0 to 3000 µs pause, which spreads the
    // kill points across runs and steps.
    const int wait_for = std::uniform_int_distribution<int>(1, 60)(rng);
    for (int i = 0; i < wait_for; ++i) {
      auto line = reports.next();
      if (!line) break;
      if (auto r = parse_report(*line)) reported.insert(*r);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    // After the child is reaped, a zero timeout drains the lines it wrote before dying without
    // waiting for more.
    while (auto line = reports.next(std::chrono::milliseconds(0))) {
      if (auto r = parse_report(*line)) reported.insert(*r);
    }
    close(child.reports);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, exit code " << WEXITSTATUS(status);
    check_store_after_kill(path, reported);
    auto store = open_session_store(path, testing::kRunProject, testing::kRunFingerprint, testing::kRunWorker);
    ASSERT_TRUE(store.has_value());
    auto assessments = load_recovery_assessments(**store);
    // Where a run stopped varies, so the assessments need only load without error.
    EXPECT_TRUE(assessments.has_value()) << assessments.error().text();
  }
  // At least one event must have been reported across all rounds.
  EXPECT_FALSE(reported.empty());
}

}  // namespace
}  // namespace zavik::runtime
