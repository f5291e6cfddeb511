// Several worker processes serving one store at once, as hosts of one project do: a session
// runs in one worker at a time, whichever worker is asked; a worker that dies gives its
// sessions up at once; and a store file changed under a running worker is never written as if
// nothing had happened.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "session_support.h"

namespace zavik::worker::testing {
namespace {

namespace fs = std::filesystem;

std::string error_reply(std::string_view id, std::string_view error_class, std::string_view message) {
  return std::string(R"({"error":{"class":")") + std::string(error_class) + R"(","code":-32000,"message":)" +
         json_quote(message) + R"(,"retryable":false},"id":)" + json_quote(id) + R"(,"jsonrpc":"2.0"})";
}

std::string final_text(const std::string& reply) {
  json::Value v = parse(reply);
  const json::Value* result = v.get("result");
  const json::Value* text = result != nullptr ? result->get("finalText") : nullptr;
  return text != nullptr && text->is_string() ? text->as_string() : reply;
}

constexpr std::string_view kRunIdUsed = "request was malformed: run id has already been used for this session";

// Three workers on one store are each asked to start session s1 at the same moment, round after
// round. Every worker holds its runs (its output blocked), so a run that wins keeps the session
// until all three starts have been decided: exactly one succeeds per round, the others are told
// the session is active (their own run ids) or that the run id is taken (one shared run id), and
// the transcript keeps every successful turn.
TEST(WorkerSharedSession, ThreeWorkersStartingOneSessionTogetherRunItOnce) {
  WorkerSandbox sb;
  std::vector<std::unique_ptr<SessionHost>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(std::make_unique<SessionHost>(sb));
  StoreView store(sb.store);

  constexpr int kRounds = 6;
  std::vector<std::string> won;  // content of each round's successful run
  std::set<std::string> winning_runs;
  std::size_t per_turn = 0;  // messages one successful run adds (its user message and the answer)
  for (int round = 0; round < kRounds; ++round) {
    const bool shared_run_id = round % 3 == 2;
    SCOPED_TRACE("round " + std::to_string(round) + (shared_run_id ? ", one run id" : ", own run ids"));
    for (auto& h : hosts) h->hold(2);
    std::vector<std::string> ids, runs, contents;
    for (int i = 0; i < 3; ++i) {
      ids.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
      runs.push_back(shared_run_id ? "run_" + std::to_string(round) : "run_" + std::to_string(round) + "_" +
                                                                           std::to_string(i));
      contents.push_back("turn " + std::to_string(round) + " from worker " + std::to_string(i));
    }
    for (int i = 0; i < 3; ++i) hosts[i]->send(ids[i], "session.start", start_params("s1", runs[i], contents[i]));
    // Every start is decided before any run is let go.
    for (auto& h : hosts) h->settle();
    int successes = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string reply = hosts[i]->read_reply(ids[i]);
      if (final_text(reply) == "captured: " + contents[i]) {
        ++successes;
        won.push_back(contents[i]);
        winning_runs.insert(runs[i]);
        continue;
      }
      if (shared_run_id) {
        EXPECT_EQ(reply, error_reply(ids[i], "invalid_request", kRunIdUsed));
      } else {
        EXPECT_EQ(reply, error_reply(ids[i], "duplicate_session", "session is already active"));
      }
    }
    ASSERT_EQ(successes, 1);
    if (round == 0) {
      per_turn = parse(store.text("SELECT messages_json FROM sessions WHERE session_id = 's1'")).as_array().size();
      ASSERT_GE(per_turn, 2u);
    }
  }

  // Each successful run kept its turn: its user message once, in round order, and nothing of a
  // refused start.
  const std::string transcript = store.text("SELECT messages_json FROM sessions WHERE session_id = 's1'");
  std::size_t from = 0;
  for (const std::string& content : won) {
    const std::size_t at = transcript.find(R"("content":)" + json_quote(content), from);
    ASSERT_NE(at, std::string::npos) << content << " in " << transcript;
    from = at + 1;
  }
  EXPECT_EQ(parse(transcript).as_array().size(), per_turn * won.size());
  // One history: sequences 1..N, every event from a run that was reported as a success, every
  // such run settled, and no input stored for a refused start.
  const auto events = store.events("s1");
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].sequence, i + 1);
    EXPECT_TRUE(winning_runs.contains(events[i].run_id)) << events[i].run_id;
  }
  for (const std::string& run : winning_runs) EXPECT_EQ(store.run_state("s1", run), "settled") << run;
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM session_run_inputs WHERE session_id = 's1'"),
            static_cast<std::int64_t>(winning_runs.size()));
  for (auto& h : hosts) EXPECT_EQ(h->finish(), 0);
}

// A worker killed while it runs a session gives the session up with its life: while it lives,
// another worker on the store refuses to start or recover the session; once it is gone, the
// other worker recovers the interrupted run and can start the session afresh.
TEST(WorkerSharedSession, AWorkerKilledWhileHoldingASessionLeavesItToRecovery) {
  WorkerSandbox sb;
  const std::string budget = R"("sessionBudget":{"tokens":300000,"costMicrousd":300000,"wallMs":600000,"toolCalls":4})";
  SessionHost holder(sb);
  SessionHost other(sb);
  StoreView store(sb.store);

  holder.hold(5);
  holder.send("a", "session.start", start_params("s1", "run_1", "hello", budget));
  ASSERT_TRUE(store.held_at("s1", 6));

  EXPECT_EQ(other.call("b1", "session.start", start_params("s1", "run_b", "other")),
            error_reply("b1", "duplicate_session", "session is already active"));
  EXPECT_EQ(other.call("b2", "recovery.dispatch", R"({"sessionId":"s1","runId":"run_x"})"),
            error_reply("b2", "duplicate_session", "session is already active"));
  // The running run was not touched: still active, no dispatch decision recorded for it.
  EXPECT_EQ(store.run_state("s1", "run_1"), "active");
  EXPECT_EQ(store.budget_state("s1", "run_1"), "active");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM recovery_dispatches"), 0);
  EXPECT_EQ(store.run_state("s1", "run_b"), "");

  ASSERT_EQ(::kill(holder.process().pid(), SIGKILL), 0);
  EXPECT_EQ(holder.process().wait_exit(), -SIGKILL);

  const std::string recovered = other.call("b3", "recovery.dispatch", R"({"sessionId":"s1","runId":"run_2"})");
  EXPECT_EQ(final_text(recovered), "captured: hello") << recovered;
  EXPECT_EQ(store.run_state("s1", "run_1"), "recovered");
  EXPECT_EQ(store.run_state("s1", "run_2"), "settled");
  EXPECT_EQ(final_text(other.call("b4", "session.start", start_params("s1", "run_3", "again"))), "captured: again");
  EXPECT_EQ(other.finish(), 0);
}

// The store file truncated, or replaced by another database renamed over its path, while a
// worker runs: every later session is refused with a store error, none reports success, and a
// database renamed into place is left intact.
TEST(WorkerSharedSession, AStoreFileChangedUnderARunningWorkerFailsEveryLaterSession) {
  struct Change {
    const char* what;
    std::function<void(const WorkerSandbox&)> apply;
    bool replaced;
  };
  const Change changes[] = {
      {"truncated to 0 bytes", [](const WorkerSandbox& sb) { fs::resize_file(sb.store, 0); }, false},
      {"another database renamed over it",
       [](const WorkerSandbox& sb) {
         const fs::path other = sb.dir / "other.db";
         {
           auto db = runtime::sqlite::Db::open(other).value();
           ASSERT_TRUE(db.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE kept(x); INSERT INTO kept VALUES(7)"));
         }
         fs::rename(other, sb.store);
       },
       true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    WorkerSandbox sb;
    SessionHost host(sb);
    EXPECT_EQ(final_text(host.call("a", "session.start", start_params("s1", "run_1", "before"))), "captured: before");
    change.apply(sb);
    for (const char* session : {"s1", "s2", "s3"}) {
      const std::string id = std::string("after-") + session;
      EXPECT_EQ(host.call(id, "session.start", start_params(session, "run_2", "after")),
                error_reply(id, "session_store_error", runtime::sqlite::kFileReplacedMessage));
    }
    EXPECT_EQ(host.finish(), 0);
    if (change.replaced) {
      auto db = runtime::sqlite::Db::open(sb.store).value();
      auto check = db.query_row("PRAGMA integrity_check");
      ASSERT_TRUE(check);
      EXPECT_EQ(check->text(0).value_or(""), "ok");
      auto kept = db.query_row("SELECT x FROM kept");
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->integer(0).value_or(0), 7);
    }
  }
}

}  // namespace
}  // namespace zavik::worker::testing
