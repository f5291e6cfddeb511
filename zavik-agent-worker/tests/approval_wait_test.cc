// The approval round trip with a real session store in a temporary folder, the registry
// executor with real leaf handlers, and a test host answering through the bridge: what each
// outcome leaves in the store, the approval.request frame, expiry judged only after an
// approval, cancellation while waiting, and refusals before the host is asked.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "json/parse.h"
#include "test_host.h"
#include "zavik/worker/approval_wait.h"
#include "zavik/worker/registry_tool_executor.h"

namespace zavik::worker {
namespace {

using namespace std::chrono_literals;
using testing::frame_value;
using testing::ManualClock;
using testing::TestHost;

// Parses a literal used by a test. On bad text it records a non-fatal failure that shows the text,
// and returns a default Value so the test can go on to report more.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Folds both outcomes into one string to compare against. Output gets the "(output) " prefix, so
// an expected error text can never be matched by a tool's content; an error is formatted with
// format_tool_error.
std::string error_text(const std::expected<runtime::ToolOutput, runtime::ToolError>& result) {
  return result ? "(output) " + result->content : runtime::format_tool_error(result.error());
}

// Builds the host's leaf answer. The seven identifying members are copied verbatim from the
// leaf.request frame, since the bridge matches answers against its binding by exact text, and the
// output is plain non-error content.
json::Value leaf_answer(const json::Value& frame, std::string_view content) {
  json::Object answer;
  for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                          "toolCallId"}) {
    answer.insert(key, *frame.get(key));
  }
  json::Object out;
  out.insert("content", json::Value(content));
  out.insert("isError", json::Value(false));
  answer.insert("output", json::Value(std::move(out)));
  return json::Value(std::move(answer));
}

void answer_leaf(const json::Value& frame, HostBridge& bridge, std::string_view content) {
  json::Value params = leaf_answer(frame, content);
  // The output argument is read back out of the same params that are delivered, so the two agree.
  bridge.deliver_leaf_result(frame.get("requestId")->as_string(), params,
                             *runtime::read_tool_output(*params.get("output")));
}

// A high-impact tool under a "delegated" run: the policy asks for an approval.
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string","default":"x"}}})";

// One delegated run of a high-impact "deploy" tool at version 2.1.0. The manual clock is installed
// into the bridge before the executor is built, and session_1's row exists in a fresh sandbox
// store. The call carries {"a":1}, so the schema's default for "b" shows up in what is prepared.
struct ApprovalRun {
  TestHost host;
  ManualClock clock;
  testing::WorkerSandbox sandbox;
  std::shared_ptr<runtime::SessionStore> store;
  std::shared_ptr<RegistryToolExecutor> executor;
  const runtime::ToolCallContext context{"session_1", "run_1", runtime::PermissionMode::Delegated};
  const runtime::ToolCall call{"call_1", "deploy", parse(R"({"a":1})")};

  ApprovalRun() {
    host.bridge->set_clock_for_testing(clock.clock());
    store = *runtime::open_session_store(sandbox.store, "project_x", sandbox.fingerprint, "worker_1");
    // Without this row the first append of the round trip fails, which is the case the refusal
    // test below uses with an unknown session.
    EXPECT_TRUE(store->ensure_session_row("session_1"));
    runtime::ToolDescriptor descriptor = testing::tool("deploy", runtime::ToolApprovalClass::HighImpact, kSchema);
    descriptor.version = "2.1.0";
    auto built = build_registry_executor(testing::worker_config(sandbox), {descriptor}, testing::worker_grant(),
                                         host.bridge, store);
    EXPECT_TRUE(built.has_value());
    if (built) executor = *built;
  }
  ~ApprovalRun() { executor.reset(); }

  std::expected<runtime::ToolOutput, runtime::ToolError> execute(const base::CancellationToken& token = {}) {
    return executor->execute(call, context, token);
  }
  std::vector<std::string> records() { return testing::session_records(*store, "session_1"); }
  std::vector<std::string> record_types() {
    std::vector<std::string> types;
    // Keeps the text up to the second space. "checkpoint approval_wait {...}" has spaces at 10 and
    // 24, giving "checkpoint approval_wait". For "approval.requested", find(' ') is npos, npos + 1
    // wraps to 0, the second find is npos as well, and the whole type is kept.
    for (const std::string& r : records()) types.push_back(r.substr(0, r.find(' ', r.find(' ') + 1)));
    return types;
  }
};

// The three records a round trip writes before anything is sent to the host, in this order.
const std::vector<std::string> kWaiting = {"checkpoint approval_wait", "approval.requested", "approval.waiting"};

std::vector<std::string> waiting_then(std::vector<std::string> more) {
  std::vector<std::string> all = kWaiting;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(ApprovalWaitTest, ApprovedCallRunsInTheHostWithTheSignedToken) {
  ApprovalRun run;
  const std::uint64_t now = run.clock.get();
  std::vector<std::string> approval_ids;
  // The host approves every approval.request through the bridge and answers every leaf.request
  // with "deployed", so each execute runs the full round trip.
  run.host.answer_with([&](const json::Value& frame, HostBridge& bridge) {
    const std::string& kind = frame.get("kind")->as_string();
    if (kind == "approval.request") {
      approval_ids.push_back(frame.get("approvalId")->as_string());
      EXPECT_TRUE(bridge.resolve_approval(frame.get("approvalId")->as_string(), ApprovalDecision::Approve));
    } else if (kind == "leaf.request") {
      answer_leaf(frame, bridge, "deployed");
    }
  });

  // Twice: each round trip has its own approval id and nonce, so the second is not a replay.
  for (int i = 0; i < 2; ++i) {
    auto result = run.execute();
    ASSERT_TRUE(result.has_value()) << error_text(result);
    EXPECT_EQ(result->content, "deployed");
    // The first lifecycle entry records the policy decision under which the call ran.
    EXPECT_EQ(result->lifecycle.front().payload.get("decision")->as_string(), "AllowExactApproval");
  }
  ASSERT_EQ(approval_ids.size(), 2u);
  EXPECT_NE(approval_ids[0], approval_ids[1]);

  const std::vector<std::string> frames = run.host.frames();
  // Two frames per execute: the approval.request, then the leaf.request for the approved call.
  ASSERT_EQ(frames.size(), 4u);
  const std::string& id = approval_ids[0];
  // The id is the 9-character "approval_" prefix plus 32 more characters.
  ASSERT_EQ(id.size(), 41u);
  EXPECT_TRUE(id.starts_with("approval_"));
  // The clock does not move in this test, so the expiry is exactly 900000 ms after the reading
  // taken before the first execute.
  const std::string expires = std::to_string(now + 900000);
  // The prepared arguments ({"a":1} with the default "b") are what is shown and bound.
  EXPECT_EQ(frames[0], R"({"approvalClass":"high_impact","approvalId":")" + id +
                           R"(","argumentsSha256":"ecf9e98ec0641e23113ff3ce8bdc78d0ddd249886517fd4a7f68cc83d4e65667",)"
                           R"("expiresAtMs":)" + expires +
                           R"(,"kind":"approval.request","runId":"run_1","sessionId":"session_1",)"
                           R"("toolCall":{"arguments":{"a":1,"b":"x"},"toolCallId":"call_1","toolName":"deploy"},)"
                           R"("toolVersion":"2.1.0"})");
  EXPECT_EQ(frame_value(frames[1]).get("kind")->as_string(), "leaf.request");
  EXPECT_EQ(*frame_value(frames[1]).get("toolCall")->get("arguments"), parse(R"({"a":1,"b":"x"})"));

  const std::vector<std::string> records = run.records();
  // Six records per round trip, twice: the three waiting records, then approval.approved, the
  // tool_executing checkpoint and approval.resumed.
  ASSERT_EQ(records.size(), 12u);
  const std::string ids = R"({"approvalId":")" + id + R"(","toolCallId":"call_1"})";
  // The wait's checkpoint carries the call as the model made it, so a recovery can run it.
  EXPECT_EQ(records[0], R"(checkpoint approval_wait {"approvalId":")" + id +
                            R"(","toolArguments":{"a":1},"toolCallId":"call_1","toolName":"deploy"})");
  // Index 4 is the first round trip's tool_executing checkpoint (0 is approval_wait, 1 requested,
  // 2 waiting, 3 approved), and it is marked as resumed from the wait.
  EXPECT_EQ(records[4], R"(checkpoint tool_executing {"approvalId":")" + id +
                            R"(","resumed":true,"toolCallId":"call_1","toolName":"deploy"})");
  // The raw events line up with the records by index, so events[1] is approval.requested. Unlike
  // the checkpoint above, its payload holds the prepared arguments.
  auto events = *run.store->read_events_after("session_1", 0);
  EXPECT_EQ(events[1].event_type, "approval.requested");
  EXPECT_EQ(json::to_string(events[1].payload),
            R"({"approvalId":")" + id + R"(","arguments":{"a":1,"b":"x"},"expiresAtMs":)" + expires +
                R"(,"resourceScope":[],"toolCallId":"call_1","toolId":"deploy","toolVersion":"2.1.0"})");
  EXPECT_EQ(events[1].tool_call_id, "call_1");
  EXPECT_EQ(events[0].tool_call_id, std::nullopt);  // a checkpoint's event has only its phase
  // The waiting, approved and resumed events (indexes 2, 3 and 5) carry just the two ids.
  for (std::size_t i : {2u, 3u, 5u}) EXPECT_EQ(json::to_string(events[i].payload), ids);
  EXPECT_EQ(run.record_types(), waiting_then({"approval.approved", "checkpoint tool_executing", "approval.resumed",
                                              "checkpoint approval_wait", "approval.requested", "approval.waiting",
                                              "approval.approved", "checkpoint tool_executing", "approval.resumed"}));

  // Each spent nonce is one line of the replay file beside the store.
  std::ifstream replay(run.sandbox.dir / "sessions.approvals.used");
  std::vector<std::string> nonces;
  for (std::string line; std::getline(replay, line);) nonces.push_back(line);
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_TRUE(nonces[0].starts_with("nonce_"));
  EXPECT_NE(nonces[0], nonces[1]);
}

// Expiry is 900000 ms after the request, and the boundary belongs to expiry. An approval at 899999
// ms runs the tool; one at exactly 900000 ms is recorded as approved and then expired. A rejection
// gives the same result however late it comes.
TEST(ApprovalWaitTest, TheDecisionAndTheClockDecide) {
  struct Case {
    const char* name;
    ApprovalDecision decision;
    std::uint64_t answered_after_ms;  // since the request
    std::vector<std::string> more_records;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rejected", ApprovalDecision::Reject, 0, {"approval.rejected"},
       "tool authorization failed: approval was rejected"},
      {"a late rejection is still a rejection", ApprovalDecision::Reject, 5000000, {"approval.rejected"},
       "tool authorization failed: approval was rejected"},
      {"approved at the expiry", ApprovalDecision::Approve, 900000, {"approval.approved", "approval.expired"},
       "tool authorization failed: approval expired"},
      {"approved just in time", ApprovalDecision::Approve, 899999,
       {"approval.approved", "checkpoint tool_executing", "approval.resumed"}, "(output) ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalRun run;
    const std::uint64_t start = run.clock.get();
    run.host.answer_with([&](const json::Value& frame, HostBridge& bridge) {
      if (frame.get("kind")->as_string() == "leaf.request") return answer_leaf(frame, bridge, "ok");
      // The clock is moved before the decision is delivered, so the executor judges the decision
      // at start plus the case's delay.
      run.clock.set(start + c.answered_after_ms);
      bridge.resolve_approval(frame.get("approvalId")->as_string(), c.decision);
    });
    EXPECT_EQ(error_text(run.execute()), c.expected);
    EXPECT_EQ(run.record_types(), waiting_then(c.more_records));
    // Only an approval in time reaches the host's tool.
    EXPECT_EQ(run.host.frames().size(), c.more_records.size() == 3 ? 2u : 1u);
  }
}

// execute runs on another thread and blocks in the wait. The first frame is the approval.request,
// which is never answered.
TEST(ApprovalWaitTest, CancelWhileWaitingWritesNothingMore) {
  ApprovalRun run;
  base::CancellationToken token;
  auto pending = std::async(std::launch::async, [&] { return run.execute(token); });
  const json::Value frame = frame_value(*run.host.next_frame());
  // No timer: the host may take its time.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  // Cancelling ends the wait with the cancellation error and writes no further record. It also
  // removes the pending entry, so a late approval for that id returns false and changes nothing.
  token.cancel();
  EXPECT_EQ(error_text(pending.get()), "tool execution was cancelled");
  EXPECT_EQ(run.record_types(), kWaiting);
  EXPECT_FALSE(run.host.bridge->resolve_approval(frame.get("approvalId")->as_string(), ApprovalDecision::Approve));
  EXPECT_TRUE((**run.host.bridge->pending_approvals.lock()).empty());
  EXPECT_EQ(run.record_types(), kWaiting);
}

TEST(ApprovalWaitTest, AnApprovedToolThatFailsWritesNoResumed) {
  ApprovalRun run;
  base::CancellationToken token;
  run.host.answer_with([&](const json::Value& frame, HostBridge& bridge) {
    if (frame.get("kind")->as_string() == "approval.request") {
      bridge.resolve_approval(frame.get("approvalId")->as_string(), ApprovalDecision::Approve);
    } else if (frame.get("kind")->as_string() == "leaf.request") {
      token.cancel();  // the run is cancelled while the host runs the tool
    }
  });
  EXPECT_EQ(error_text(run.execute(token)), "tool execution was cancelled");
  EXPECT_EQ(run.record_types(), waiting_then({"approval.approved", "checkpoint tool_executing"}));
}

TEST(ApprovalWaitTest, RefusedBeforeTheHostIsAsked) {
  // A store append that fails ends the round trip with the store's text and no frame.
  {
    // session_unknown has no row, so the first store append fails. The error keeps the
    // authorization prefix but differs from a rejection, and the host gets no frame within 100 ms.
    ApprovalRun run;
    runtime::ToolCallContext unknown = run.context;
    unknown.session_id = "session_unknown";
    auto result = run.executor->execute(run.call, unknown, base::CancellationToken());
    EXPECT_TRUE(error_text(result).starts_with("tool authorization failed: ")) << error_text(result);
    EXPECT_NE(error_text(result), "tool authorization failed: approval was rejected");
    EXPECT_TRUE(run.host.quiet_for(100ms));
  }
  // Arguments that do not fit the schema never reach the wait.
  {
    ApprovalRun run;
    // A text where the schema asks for an integer fails preparation before any record is written.
    auto result = run.executor->execute({"call_1", "deploy", parse(R"({"a":"one"})")}, run.context, {});
    EXPECT_TRUE(error_text(result).starts_with("tool arguments are invalid: ")) << error_text(result);
    EXPECT_TRUE(run.record_types().empty());
  }
  // The queue no longer takes frames: the three records stay, nothing is left waiting.
  {
    testing::WorkerSandbox sandbox;
    // A bridge whose frame sender is closed, with a worker identity set, so the approval.request
    // cannot be sent and the error is "approval channel unavailable".
    auto bridge = new_host_bridge(testing::closed_frame_sender());
    bridge->set_worker_identity(testing::test_identity());
    auto store = *runtime::open_session_store(sandbox.store, "project_x", sandbox.fingerprint, "worker_1");
    ASSERT_TRUE(store->ensure_session_row("session_1"));
    auto executor = *build_registry_executor(testing::worker_config(sandbox),
                                             {testing::tool("deploy", runtime::ToolApprovalClass::HighImpact)},
                                             testing::worker_grant(), bridge, store);
    auto result = executor->execute({"call_1", "deploy", parse("{}")},
                                    {"session_1", "run_1", runtime::PermissionMode::Delegated}, {});
    EXPECT_EQ(error_text(result), "tool authorization failed: approval channel unavailable");
    EXPECT_EQ(testing::session_records(*store, "session_1").size(), 3u);
    EXPECT_TRUE((**bridge->pending_approvals.lock()).empty());
  }
}

}  // namespace
}  // namespace zavik::worker
