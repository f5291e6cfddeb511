// Workers killed with SIGKILL in the middle of runs, then started again on the same store: the
// store stays one consistent history (sequences 1..N, one outbox row and, after the next
// start-up, one projection row per event), every frame a host received was a committed event,
// replay gives each event once, and the recovery verdicts follow the decision table. A held
// run killed before its first answer is recovered and settles.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "session_support.h"

namespace zavik::worker::testing {
namespace {

// The store's history of one session is whole: contiguous sequences from 1, an outbox row for
// each event, and (after a worker's start-up drain) each event projected once.
void expect_whole_history(const WorkerSandbox& sb, StoreView& store, const std::string& session, bool projected) {
  SCOPED_TRACE(session);
  const auto events = store.events(session);
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].sequence, i + 1);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM projection_outbox o JOIN runtime_events e ON e.event_id = o.event_id "
                        "WHERE e.session_id = '" + session + "'"),
            static_cast<std::int64_t>(events.size()));
  if (projected) {
    EXPECT_EQ(projected_count(sb.store, session), static_cast<std::int64_t>(events.size()));
  }
}

// Every complete event frame the host got is the text of a committed event, and none came twice.
void expect_frames_committed(StoreView& store, const std::vector<std::string>& frames,
                             const std::vector<std::string>& sessions) {
  std::set<std::string> committed;
  for (const auto& s : sessions) {
    for (const auto& e : store.events(s)) committed.insert(frame_of(e));
  }
  std::set<std::string> received;
  for (const std::string& f : frames) {
    if (!f.starts_with(R"({"kind":"event")") || f.ends_with("<no line end>")) continue;
    EXPECT_TRUE(committed.contains(f)) << f;
    EXPECT_TRUE(received.insert(f).second) << "twice: " << f;
  }
}

// The verdict of the recovery decision table for one session's latest checkpoint, as
// "boundary/action", or "" when the session is left out.
std::string expected_verdict(const std::string& phase, bool streamed_after, const json::Value& context) {
  static const std::map<std::string, std::string> kBoundary = {
      {"planned", "before_model_dispatch"},     {"sampling", "before_model_dispatch"},
      {"preflight", "before_tool_dispatch"},    {"approval_wait", "before_tool_dispatch"},
      {"tool_executing", "during_tool_execution"}, {"needs_attention", "during_tool_execution"},
      {"result_committing", "after_tool_before_commit"}, {"projecting", "after_commit_before_projection"}};
  auto b = kBoundary.find(phase);
  if (b == kBoundary.end()) return "";
  const std::string boundary = streamed_after ? "partial_model_stream" : b->second;
  std::string action;
  if (phase == "projecting") {
    action = "replay_projection";
  } else if (streamed_after || phase == "needs_attention") {
    action = "needs_attention";
  } else if (b->second != "during_tool_execution" && b->second != "after_tool_before_commit") {
    action = "resume";
  } else {
    auto word = [&](const char* key) {
      const json::Value* v = context.get(key);
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    const std::string side = word("sideEffect"), recovery = word("recovery"), idem = word("idempotency");
    if (side == "read_only") {
      action = "retry_same_key";
    } else if (recovery == "retry_same_key") {
      action = idem == "intrinsic" || idem == "keyed" ? "retry_same_key"
               : idem == "inspectable"                ? "inspect_then_decide"
                                                      : "needs_attention";
    } else if (idem == "inspectable" || recovery == "inspect_then_decide") {
      action = "inspect_then_decide";
    } else {
      action = "needs_attention";
    }
  }
  return boundary + "/" + action;
}

// recovery.inspect's verdicts ("session boundary/action") against the table applied to the
// store's latest checkpoints.
void expect_verdicts(SessionHost& host, StoreView& store, const std::vector<std::string>& sessions) {
  json::Value inspected = parse(host.call("inspect", "recovery.inspect"));
  std::set<std::string> got;
  for (const json::Value& a : inspected.get("result")->get("assessments")->as_array()) {
    got.insert(a.get("sessionId")->as_string() + " " + a.get("boundary")->as_string() + "/" +
               a.get("action")->as_string());
  }
  std::set<std::string> expected;
  for (const std::string& s : sessions) {
    const std::string where = " FROM checkpoints WHERE session_id = '" + s + "' ORDER BY sequence DESC LIMIT 1";
    const std::int64_t sequence = store.count("SELECT sequence" + where);
    if (sequence < 0) continue;  // no checkpoint yet
    const bool streamed = store.count("SELECT COUNT(*) FROM runtime_events WHERE session_id = '" + s +
                                      "' AND event_type = 'message.delta' AND sequence > " +
                                      std::to_string(sequence)) > 0;
    const std::string verdict =
        expected_verdict(store.text("SELECT phase" + where), streamed, parse(store.text("SELECT context_json" + where)));
    if (!verdict.empty()) expected.insert(s + " " + verdict);
  }
  EXPECT_EQ(got, expected);
}

TEST(WorkerCrash, AHeldRunKilledBeforeItsAnswerIsResumed) {
  WorkerSandbox sb;
  // Two model reservations fit (2 x 108800 tokens, 2 x 141568 micro-USD), three do not.
  const std::string budget = R"("sessionBudget":{"tokens":300000,"costMicrousd":300000,"wallMs":600000,"toolCalls":4})";
  std::vector<std::string> frames;
  {
    SessionHost host(sb);
    // Five free slots: the run sends its first five events and waits after committing the
    // sixth, its model reservation; the transcript is saved, nothing is answered yet.
    host.hold(5);
    host.send("a", "session.start", start_params("s1", "run_1", "hello", budget));
    StoreView store(sb.store);
    ASSERT_TRUE(store.held_at("s1", 6));
    EXPECT_EQ(store.events("s1").back().event_type, "budget.model.reserved");
    EXPECT_NE(store.text("SELECT messages_json FROM sessions WHERE session_id = 's1'").find(R"("content":"hello")"),
              std::string::npos);
    ASSERT_EQ(::kill(host.process().pid(), SIGKILL), 0);
    EXPECT_EQ(host.process().wait_exit(), -SIGKILL);
    frames = host.process().remaining_frames();
  }
  StoreView store(sb.store);
  EXPECT_EQ(store.run_state("s1", "run_1"), "active");
  // The reservation stays charged.
  EXPECT_EQ(store.count("SELECT remaining_tokens FROM session_budgets"), 300000 - 108800);
  EXPECT_EQ(store.count("SELECT remaining_cost_microusd FROM session_budgets"), 300000 - 141568);

  SessionHost host(sb);
  const std::string verdict =
      R"({"action":"resume","boundary":"before_model_dispatch","context":{"modelCallId":"modelcall_run_1_1",)"
      R"("pass":1,"turnId":"turn_run_1_1"},"phase":"sampling","runId":"run_1","sequence":3,"sessionId":"s1"})";
  EXPECT_NE(host.call("h", "health").find(R"("recovery":[)" + verdict + "]"), std::string::npos);
  EXPECT_EQ(host.call("i", "recovery.inspect"),
            R"({"id":"i","jsonrpc":"2.0","result":{"assessments":[)" + verdict + "]}}");
  const std::string reply = host.call("d", "recovery.dispatch", R"({"sessionId":"s1","runId":"run_2"})");
  json::Value result = parse(reply);
  ASSERT_NE(result.get("result"), nullptr) << reply;
  EXPECT_EQ(result.get("result")->get("finalText")->as_string(), "captured: hello");
  EXPECT_EQ(store.run_state("s1", "run_1"), "recovered");
  EXPECT_EQ(store.run_state("s1", "run_2"), "settled");
  // The recovering run had what was left, the reservation the killed run held given back.
  EXPECT_EQ(store.count("SELECT token_limit FROM session_budgets WHERE run_id = 'run_2'"), 300000);

  for (const std::string& f : host.seen) frames.push_back(f);
  expect_frames_committed(store, frames, {"s1"});
  expect_whole_history(sb, store, "s1", true);
  json::Value replayed = parse(host.call("r", "events.replay", R"({"sessionId":"s1"})"));
  EXPECT_EQ(json::to_string(*replayed.get("result")->get("events")),
            json::to_string(runtime::runtime_event_list_value(store.events("s1"))));
  EXPECT_EQ(host.call("i2", "recovery.inspect"), R"({"id":"i2","jsonrpc":"2.0","result":{"assessments":[]}})");
  EXPECT_EQ(host.finish(), 0);
}

// Concurrent sessions killed at random moments, round after round on one store. Each round
// checks the store and the frames of the worker that was killed, then the next worker's view
// of it. Bounded: a few rounds.
TEST(WorkerCrash, RandomKillsAmongConcurrentSessionsLeaveAConsistentStore) {
  constexpr int kRounds = 6;
  constexpr int kSessions = 4;
  WorkerSandbox sb;
  std::mt19937 rng(0x5eed);
  std::vector<std::string> sessions;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> frames;
    {
      SessionHost host(sb);
      StoreView store(sb.store);
      if (round > 0) {
        // The previous round, seen by this worker: whole histories, all projected at start-up,
        // verdicts by the table.
        for (const auto& s : sessions) expect_whole_history(sb, store, s, true);
        expect_verdicts(host, store, sessions);
      }
      for (int k = 0; k < kSessions; ++k) {
        const std::string s = "r" + std::to_string(round) + "s" + std::to_string(k);
        sessions.push_back(s);
        host.send("start-" + s, "session.start", start_params(s, "run_1", k % 2 == 0 ? "hello" : "please use tool"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
      ASSERT_EQ(::kill(host.process().pid(), SIGKILL), 0);
      EXPECT_EQ(host.process().wait_exit(), -SIGKILL);
      frames = host.process().remaining_frames();
      for (const auto& f : host.seen) frames.push_back(f);
    }
    StoreView store(sb.store);
    expect_frames_committed(store, frames, sessions);
    for (const auto& s : sessions) expect_whole_history(sb, store, s, false);
  }
  SessionHost host(sb);
  StoreView store(sb.store);
  for (const auto& s : sessions) {
    expect_whole_history(sb, store, s, true);
    json::Value replayed = parse(host.call("r-" + s, "events.replay", R"({"sessionId":")" + s + R"("})"));
    EXPECT_EQ(json::to_string(*replayed.get("result")->get("events")),
              json::to_string(runtime::runtime_event_list_value(store.events(s))))
        << s;
  }
  expect_verdicts(host, store, sessions);
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace zavik::worker::testing
