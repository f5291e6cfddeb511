// Sessions running side by side in the real worker, held still by the worker's own
// back-pressure: with stdout unread and the frame queue full, each run waits in its event sink
// right after a commit, and the store (read read-only) shows where. Admission limits, duplicate
// ids, cancels, steers, follow-ups, queue clears and child sessions are exercised against runs
// in that state; then the test reads on and every run finishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "json/writer.h"
#include "session_support.h"

namespace zavik::worker::testing {
namespace {

std::string error_reply(std::string_view id, std::string_view error_class, std::string_view message) {
  return std::string(R"({"error":{"class":")") + std::string(error_class) + R"(","code":-32000,"message":)" +
         json_quote(message) + R"(,"retryable":false},"id":)" + json_quote(id) + R"(,"jsonrpc":"2.0"})";
}

std::string result_reply(std::string_view id, std::string_view result) {
  return R"({"id":)" + json_quote(id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

// The "finalText" of a run's reply, or the reply itself when it has none.
std::string final_text(const std::string& reply) {
  json::Value v = parse(reply);
  const json::Value* result = v.get("result");
  const json::Value* text = result != nullptr ? result->get("finalText") : nullptr;
  return text != nullptr && text->is_string() ? text->as_string() : reply;
}

std::string agent_session(std::string_view node, std::string_view parent = "") {
  std::string a = R"("agentSession":{"agentId":"a","agentProfileId":"ap","agentSpecId":"as","personaVersionId":"pv",)"
                  R"("permissionGrantId":"g","budgetNodeId":)" + json_quote(node) +
                  R"(,"artifactScopeId":"x","role":"owner","membershipVersion":"mv-1")";
  if (!parent.empty()) a += R"(,"parentSessionId":)" + json_quote(parent);
  return a + "}";
}

TEST(WorkerControl, ANinthSessionIsRefusedWhileEightRun) {
  WorkerSandbox sb;
  SessionHost host(sb);
  host.hold();
  StoreView store(sb.store);
  for (int i = 1; i <= 8; ++i) {
    const std::string s = "s" + std::to_string(i);
    host.send("start-" + s, "session.start", start_params(s, "run_1", "hello"));
    ASSERT_TRUE(store.held_at(s, 1)) << s;
  }
  host.send("start-s9", "session.start", start_params("s9", "run_1", "hello"));
  EXPECT_EQ(host.read_reply("start-s9"),
            error_reply("start-s9", "session_capacity", "worker session capacity is exhausted"));
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(final_text(host.read_reply("start-s" + std::to_string(i))), "captured: hello");
  }
  EXPECT_EQ(store.event_count("s9"), 0);
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.process().stderr_text(), "");
}

TEST(WorkerControl, ARunningIdIsADuplicateUntilItsReplyAndThenStartsAgain) {
  WorkerSandbox sb;
  SessionHost host(sb);
  host.hold();
  StoreView store(sb.store);
  host.send("a", "session.start", start_params("s1", "run_1", "hello"));
  ASSERT_TRUE(store.held_at("s1", 1));
  host.send("b", "session.start", start_params("s1", "run_2", "hello"));
  EXPECT_EQ(host.read_reply("b"), error_reply("b", "duplicate_session", "session is already active"));
  EXPECT_EQ(final_text(host.read_reply("a")), "captured: hello");
  // Straight after the reply: the run has left the worker before its reply went out.
  EXPECT_EQ(final_text(host.call("c", "session.start", start_params("s1", "run_3", "again"))), "captured: again");
  EXPECT_EQ(store.run_state("s1", "run_2"), "");
  EXPECT_EQ(host.finish(), 0);
}

TEST(WorkerControl, CancelTwiceEndsTheRunCancelled) {
  WorkerSandbox sb;
  SessionHost host(sb);
  host.hold();
  StoreView store(sb.store);
  host.send("a", "session.start", start_params("s1", "run_1", "hello"));
  ASSERT_TRUE(store.held_at("s1", 1));
  host.send("c1", "session.cancel", R"({"sessionId":"s1"})");
  host.send("c2", "session.cancel", R"({"sessionId":"s1"})");
  host.step(4);
  EXPECT_EQ(host.read_reply("c1"), result_reply("c1", R"({"accepted":true})"));
  EXPECT_EQ(host.read_reply("c2"), result_reply("c2", R"({"accepted":true})"));
  EXPECT_EQ(host.read_reply("a"),
            R"({"error":{"class":"cancelled","code":-32010,"message":"agent run failed","retryable":false},)"
            R"("id":"a","jsonrpc":"2.0"})");
  // Once it has ended there is nothing to cancel.
  EXPECT_EQ(host.call("c3", "session.cancel", R"({"sessionId":"s1"})"), result_reply("c3", R"({"accepted":false})"));
  EXPECT_EQ(store.run_state("s1", "run_1"), "cancelled");
  EXPECT_EQ(store.budget_state("s1", "run_1"), "cancelled");
  const auto events = store.events("s1");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().event_type, "session.cancelled");
  EXPECT_EQ(events[events.size() - 2].event_type, "checkpoint.created");
  EXPECT_EQ(json::to_string(events[events.size() - 2].payload), R"({"phase":"cancelled"})");
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.process().stderr_text(), "agent run failed: agent run was cancelled\n");
}

TEST(WorkerControl, ASteerReplansAndItsAcceptanceIsNoFrame) {
  WorkerSandbox sb;
  SessionHost host(sb);
  host.hold();
  StoreView store(sb.store);
  host.send("a", "session.start", start_params("s1", "run_1", "hello"));
  ASSERT_TRUE(store.held_at("s1", 1));
  host.send("d", "session.deliver", R"({"sessionId":"s1","content":"redirect","delivery":"steer"})");
  const std::string delivered = host.read_reply("d");
  const std::string reply = host.read_reply("a");
  EXPECT_EQ(final_text(reply), "captured: redirect");

  const auto events = store.events("s1");
  ASSERT_GE(events.size(), 2u);
  // The acceptance took the sequence after the held commit, under the default delivery run id.
  const runtime::RuntimeEvent& accepted = events[1];
  EXPECT_EQ(accepted.event_type, "session.steer.accepted");
  EXPECT_EQ(accepted.run_id, "run_delivery");
  EXPECT_EQ(json::to_string(accepted.payload), R"({"content":"redirect"})");
  EXPECT_EQ(delivered, result_reply("d", R"({"accepted":true,"event":)" +
                                             json::to_string(runtime::runtime_event_value(accepted)) + "}"));
  // Every other event came out as a frame, in order; the acceptance did not.
  std::vector<std::string> expected;
  std::vector<std::string> trail;
  for (const auto& e : events) {
    if (e.event_type != "session.steer.accepted") expected.push_back(frame_of(e));
    trail.push_back(e.event_type);
  }
  EXPECT_EQ(host.seen, expected);
  // The steer cut pass 1 before its model call and the run planned again with it.
  EXPECT_NE(std::find(trail.begin(), trail.end(), "session.steer.applied"), trail.end());
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "turn.started"), 2);
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "message.delta"), 1);
  EXPECT_NE(store.text("SELECT payload_json FROM runtime_events WHERE event_type = 'session.steer.applied'")
                .find(R"("semantic":"cancel_current_and_replan")"),
            std::string::npos);
  EXPECT_EQ(reply.find("session.steer.accepted"), std::string::npos);
  EXPECT_EQ(host.finish(), 0);
}

TEST(WorkerControl, AFollowupRunsAnotherPassAndClearingByWordKeepsTheOtherWord) {
  WorkerSandbox sb;
  SessionHost host(sb);
  host.hold();
  StoreView store(sb.store);
  host.send("a", "session.start", start_params("s1", "run_1", "hello"));
  ASSERT_TRUE(store.held_at("s1", 1));
  // A steer and a follow-up queued; the steer withdrawn before the run reaches a step.
  host.send("d1", "session.deliver", R"({"sessionId":"s1","content":"sideways","delivery":"steer"})");
  host.send("d2", "session.deliver", R"({"sessionId":"s1","content":"more","delivery":5,"runId":"run_1"})");
  host.send("q", "session.queue.clear", R"({"sessionId":"s1","delivery":"steer"})");
  host.step(6);
  EXPECT_NE(host.read_reply("d1").find(R"("accepted":true)"), std::string::npos);
  EXPECT_NE(host.read_reply("d2").find(R"("eventType":"session.followup.accepted")"), std::string::npos);
  EXPECT_EQ(host.read_reply("q"), result_reply("q", R"({"accepted":true})"));
  EXPECT_EQ(final_text(host.read_reply("a")), "captured: more");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM runtime_events WHERE event_type = 'session.steer.applied'"), 0);
  EXPECT_EQ(store.text("SELECT payload_json FROM runtime_events WHERE event_type = 'queue.message.consumed'"),
            R"({"content":"more","delivery":"followup","modelCallId":"modelcall_run_1_1","turnId":"turn_run_1_1"})");
  // The withdrawn steer's acceptance stays in the store, so the view still lists it.
  EXPECT_NE(host.call("r", "session.resume", R"({"sessionId":"s1"})").find(R"("pendingFollowups":["sideways"])"),
            std::string::npos);

  // Clearing without a word (or with null) empties the queue: the run settles after one pass.
  host.hold();
  const std::int64_t before = store.event_count("s1");
  host.send("b", "session.start", start_params("s1", "run_2", "again"));
  ASSERT_TRUE(store.held_at("s1", before + 1));
  host.send("d3", "session.deliver", R"({"sessionId":"s1","content":"later"})");
  host.send("q2", "session.queue.clear", R"({"sessionId":"s1","delivery":null})");
  host.step(4);
  EXPECT_EQ(host.read_reply("q2"), result_reply("q2", R"({"accepted":true})"));
  EXPECT_EQ(final_text(host.read_reply("b")), "captured: again");
  EXPECT_EQ(host.finish(), 0);
}

TEST(WorkerControl, AChildRunsUnderItsActiveParent) {
  WorkerSandbox sb;
  SessionHost host(sb);
  host.hold();
  StoreView store(sb.store);
  // The parent fails right after its first commit (a recovery with nothing stored), so it
  // finishes while its child still holds a node under its own.
  host.send("p", "session.start",
            start_params("parent", "run_1", "hello",
                         agent_session("node_parent") +
                             R"(,"sessionBudget":{"tokens":200000,"costMicrousd":0,"wallMs":600000,"toolCalls":8},)"
                             R"("recovery":{"sourceRunId":"run_0","sourceSequence":1,"mode":"resume_model"})"));
  ASSERT_TRUE(store.held_at("parent", 1));
  // Named in a plain start, an active parent makes the session its child, with a budget taken
  // from the parent's node.
  host.send("c1", "session.start",
            start_params("child", "run_1", "hello",
                         agent_session("node_child", "parent") +
                             R"(,"sessionBudget":{"tokens":150000,"costMicrousd":0,"wallMs":60000,"toolCalls":4})"));
  ASSERT_TRUE(store.held_at("child", 1));
  // The parent's node holds 50000 tokens now: a second child asking for more does not fit.
  host.send("c2", "session.child.start",
            start_params("child2", "run_1", "hello",
                         agent_session("node_child2", "parent") +
                             R"(,"sessionBudget":{"tokens":60000,"costMicrousd":0,"wallMs":60000,"toolCalls":1})"));
  host.send("c3", "session.child.start", start_params("child3", "run_1", "hello", agent_session("n3", "ghost")));
  EXPECT_EQ(host.read_reply("c2"), error_reply("c2", "session_budget", "session budget is invalid or exceeded"));
  EXPECT_EQ(host.read_reply("c3"), error_reply("c3", "invalid_request",
                                               "request was malformed: child Session requires an active parent Session"));
  EXPECT_NE(host.read_reply("p").find(R"("class":"recovery_unavailable")"), std::string::npos);
  EXPECT_EQ(final_text(host.read_reply("c1")), "captured: hello");
  EXPECT_EQ(host.finish(), 0);
  // The parent could not give its node back while the child hung below it; the reply still went.
  EXPECT_EQ(host.process().stderr_text(),
            "agent run failed: recovery context is unavailable or unsafe\n"
            "agent session cleanup failed: session budget is invalid or exceeded\n");
}

// A failed start takes back only what it did: a node id that belongs to a running sibling stays
// the sibling's, with its reservation.
TEST(WorkerControl, AFailedStartLeavesARunningSiblingsNode) {
  WorkerSandbox sb;
  SessionHost host(sb);
  host.hold();
  StoreView store(sb.store);
  host.send("a", "session.start", start_params("s1", "run_1", "hello", agent_session("shared_node")));
  ASSERT_TRUE(store.held_at("s1", 1));
  host.send("b", "session.start", start_params("s2", "run_1", "hello", agent_session("shared_node")));
  host.send("c", "session.start", start_params("s3", "run_1", "hello", agent_session("shared_node")));
  host.step(4);
  EXPECT_EQ(host.read_reply("b"), error_reply("b", "session_budget", "session budget is invalid or exceeded"));
  EXPECT_EQ(host.read_reply("c"), error_reply("c", "session_budget", "session budget is invalid or exceeded"));
  EXPECT_EQ(final_text(host.read_reply("a")), "captured: hello");
  // The sibling's own release found its node in place.
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.process().stderr_text(), "");
}

// A run id is used once per session: running it again would overwrite that run's stored input
// and state. A running session still answers duplicate_session first.
TEST(WorkerControl, ARunIdIsUsedOncePerSession) {
  WorkerSandbox sb;
  SessionHost host(sb);
  EXPECT_EQ(final_text(host.call("a", "session.start", start_params("s1", "run_1", "hello"))), "captured: hello");
  StoreView store(sb.store);
  const std::string stored = store.text("SELECT input_json FROM session_run_inputs WHERE run_id = 'run_1'");
  EXPECT_EQ(host.call("b", "session.start", start_params("s1", "run_1", "other")),
            error_reply("b", "invalid_request", "request was malformed: run id has already been used for this session"));
  EXPECT_EQ(store.text("SELECT input_json FROM session_run_inputs WHERE run_id = 'run_1'"), stored);
  EXPECT_EQ(store.run_state("s1", "run_1"), "settled");
  // Another session may use the same run id.
  EXPECT_EQ(final_text(host.call("c", "session.start", start_params("s2", "run_1", "hi"))), "captured: hi");

  host.hold();
  host.send("d", "session.start", start_params("s1", "run_2", "hello"));
  ASSERT_TRUE(store.held_at("s1", 13));
  host.send("e", "session.start", start_params("s1", "run_1", "hello"));
  EXPECT_EQ(host.read_reply("e"), error_reply("e", "duplicate_session", "session is already active"));
  EXPECT_EQ(final_text(host.read_reply("d")), "captured: hello");
  EXPECT_EQ(host.finish(), 0);
}

// A running session's latest checkpoint looks interrupted; dispatching it is refused before
// anything is written, and the run goes on.
TEST(WorkerControl, ADispatchForARunningSessionIsRefused) {
  WorkerSandbox sb;
  SessionHost host(sb);
  host.hold();
  StoreView store(sb.store);
  host.send("a", "session.start", start_params("s1", "run_1", "hello"));
  ASSERT_TRUE(store.held_at("s1", 1));
  host.send("i", "recovery.inspect");
  host.send("r", "recovery.dispatch", R"({"sessionId":"s1"})");
  host.step(4);
  EXPECT_NE(host.read_reply("i").find(R"("action":"resume","boundary":"before_model_dispatch")"), std::string::npos);
  EXPECT_EQ(host.read_reply("r"), error_reply("r", "duplicate_session", "session is already active"));
  EXPECT_EQ(final_text(host.read_reply("a")), "captured: hello");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM recovery_dispatches"), 0);
  EXPECT_EQ(store.run_state("s1", "run_1"), "settled");
  EXPECT_EQ(host.finish(), 0);
}

TEST(WorkerControl, ParametersAreCheckedInTableOrder) {
  WorkerSandbox sb;
  SessionHost host(sb);
  struct Case {
    const char* method;
    const char* params;
    const char* answer;  // the result object, or the invalid_request text after "request was malformed: "
    bool ok;
  };
  const Case cases[] = {
      {"session.deliver", R"({"content":"x"})", "sessionId is required", false},
      {"session.deliver", R"({"sessionId":5,"content":"x"})", "sessionId is required", false},
      {"session.deliver", R"({"sessionId":"s","content":""})", "content is required", false},
      {"session.deliver", R"({"sessionId":"s","content":"x","delivery":"Steer"})", "delivery must be steer or followup",
       false},
      // No active run: not accepted, and nothing is appended.
      {"session.deliver", R"({"sessionId":"s","content":"x","delivery":5})", R"({"accepted":false})", true},
      {"session.cancel", R"("s")", "sessionId is required", false},
      {"session.cancel", R"({"sessionId":"s"})", R"({"accepted":false})", true},
      {"session.queue.clear", R"({"sessionId":"s","delivery":"all"})", "delivery must be steer or followup", false},
      {"session.queue.clear", R"({"sessionId":"s","delivery":["steer"]})", R"({"accepted":false})", true},
      {"session.resume", "null", "sessionId is required", false},
      {"session.resume", R"({"sessionId":"never"})",
       R"({"events":[],"state":{"highWaterSequence":0,"lastMessage":null,"pendingFollowups":[],"phase":null,)"
       R"("sessionId":"","terminalEvent":null,"usage":null}})",
       true},
      {"events.replay", R"(["s"])", "sessionId is required", false},
      {"events.replay", R"({"sessionId":"never","afterSequence":-1})", R"({"events":[]})", true},
      {"events.replay", R"({"sessionId":"never","afterSequence":0.5})", R"({"events":[]})", true},
      {"recovery.dispatch", R"({"sessionId":1})", "sessionId is required", false},
      {"recovery.dispatch", R"({"sessionId":"never"})", "recovery assessment is unavailable", false},
      {"session.start", R"({"sessionId":"s"})", "missing field `projectId`", false},
      {"session.child.start", R"({"projectId":"proj-1","sessionId":"s","runId":"run_1","content":"x"})",
       "child Session requires an active parent Session", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    const std::string id = "q-" + std::to_string(++n);
    const std::string reply = host.call(id, c.method, c.params);
    EXPECT_EQ(reply, c.ok ? result_reply(id, c.answer)
                          : error_reply(id, "invalid_request", std::string("request was malformed: ") + c.answer));
  }
  // Scope checks of a start.
  EXPECT_EQ(host.call("w", "session.start", R"({"projectId":"proj-2","sessionId":"s","runId":"run_1","content":"x"})"),
            error_reply("w", "wrong_project", "request project does not match worker scope"));
  std::string other_role = agent_session("n");
  other_role.replace(other_role.find(R"("role":"owner")"), 14, R"("role":"Owner")");
  EXPECT_EQ(host.call("r", "session.start", start_params("s", "run_1", "x", other_role)),
            error_reply("r", "authentication_failed", "worker authentication failed"));
  EXPECT_EQ(host.call("z", "session.start",
                      start_params("s", "run_1", "x",
                                   R"("sessionBudget":{"tokens":1000,"costMicrousd":0,"wallMs":60000,"toolCalls":0})")),
            error_reply("z", "session_budget", "session budget is invalid or exceeded"));
  StoreView store(sb.store);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM runtime_events"), 0);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_TRUE(host.seen.empty());
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace zavik::worker::testing
