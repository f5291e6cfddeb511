// Leaf tools run in the host: the leaf.request and leaf.cancel frames as they reach a pipe, the
// answers the bridge refuses, the cancellation exchange's outcomes, and the leaf handler under
// the registry executor (cancel and time-out end the wait at once).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "json/parse.h"
#include "test_host.h"
#include "zavik/worker/leaf_tool_handler.h"
#include "zavik/worker/registry_tool_executor.h"

namespace zavik::worker {
namespace {

using namespace std::chrono_literals;
using testing::frame_value;
using testing::TestHost;

// Parses JSON text for a test. A parse failure is recorded as a non-fatal failure that names the
// text, and a default json::Value is returned so the test can go on and report further mismatches.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// The params of a host answer to `frame` (leaf.result or leaf.cancelled): its request id and
// the six binding texts, plus `extra`.
json::Value answer_to(const json::Value& frame, json::Object extra = {}) {
  // get(key) is dereferenced for each of the seven keys, so `frame` must carry all of them. The
  // requestId travels along with the six binding texts, so the answer names both the request and
  // the binding it claims.
  for (const char* key : {"requestId", "tenantId", "projectId", "workerGeneration", "sessionId", "runId",
                          "toolCallId"}) {
    extra.insert(key, *frame.get(key));
  }
  return json::Value(std::move(extra));
}

// Reads a ToolOutput from JSON text through read_tool_output, the same way a host answer is read.
// Text that does not read fails the test without stopping it, and an empty ToolOutput is returned
// instead.
runtime::ToolOutput output(std::string_view text) {
  auto read = runtime::read_tool_output(parse(text));
  EXPECT_TRUE(read.has_value()) << text;
  return read ? std::move(*read) : runtime::ToolOutput{};
}

// Turns a success into "(no error)" and a failure into format_tool_error's text. Each expected
// outcome is then checked with one string comparison, and an unexpected success still prints
// readably.
std::string error_text(const auto& result) {
  return result ? std::string("(no error)") : runtime::format_tool_error(result.error());
}

// The arguments are written with keys out of order at two levels ("b" before "a", "d" before "c").
// The request frame test expects them sorted, so it also checks that the frame serializes object
// keys in sorted order.
const runtime::ToolCall kCall{"call_1", "fs.read", parse(R"({"b":[true,{"d":1,"c":null}],"a":"x"})")};

// A bridge with an active binding for kCall and the call running on another thread.
struct LeafRun {
  TestHost host;
  std::string key;
  base::CancellationToken token;
  std::future<std::expected<runtime::ToolOutput, runtime::ToolError>> result;

  // The binding is registered before the thread starts, so `key` is set before the lambda reads
  // it. The lambda captures `this`, so the LeafRun must not be destroyed while the call runs.
  explicit LeafRun(LeafWait wait = {}) {
    key = *host.bridge->register_leaf_binding("call_1", "session_1", "run_1");
    result = std::async(std::launch::async,
                        [this, wait] { return run_leaf_via_host(*host.bridge, key, kCall, token, wait); });
  }
  // Waits for a future that was never consumed before any member goes away, so the worker thread
  // never outlives host, key or token. After get() the future is no longer valid and the wait is
  // skipped.
  ~LeafRun() {
    if (result.valid()) result.wait();
  }
};

TEST(LeafFrameTest, RequestAndCancelAsTheyReachThePipe) {
  // The acknowledgement sent below arrives long before a 10-second wait runs out.
  LeafRun run({.cancel_ack_wait = 10s});
  auto request = run.host.next_frame();
  ASSERT_TRUE(request.has_value());
  const std::string request_id = frame_value(*request).get("requestId")->as_string();
  // A request id is "leaf_" followed by lowercase hex digits: 37 characters in all, so 32 hex
  // digits from index 5.
  ASSERT_EQ(request_id.size(), 37u);
  EXPECT_TRUE(request_id.starts_with("leaf_"));
  EXPECT_EQ(request_id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // The frame is compared byte for byte: keys are sorted at every level. The tenant, project and
  // worker generation are not passed to register_leaf_binding, so they come from the bridge set up
  // by TestHost.
  EXPECT_EQ(*request,
            R"({"kind":"leaf.request","projectId":"project_x","requestId":")" + request_id +
                R"(","runId":"run_1","sessionId":"session_1","tenantId":"tenant_a",)"
                R"("toolCall":{"arguments":{"a":"x","b":[true,{"c":null,"d":1}]},"toolCallId":"call_1",)"
                R"("toolName":"fs.read"},"toolCallId":"call_1","workerGeneration":"worker_1"})");

  // Cancelling the token makes the blocked call send leaf.cancel for the same request id. The call
  // then waits for the host's leaf.cancelled rather than returning at once.
  run.token.cancel();
  auto cancel = run.host.next_frame();
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(*cancel, R"({"kind":"leaf.cancel","projectId":"project_x","requestId":")" + request_id +
                         R"(","runId":"run_1","sessionId":"session_1","tenantId":"tenant_a","toolCallId":"call_1",)"
                         R"("workerGeneration":"worker_1"})");
  json::Object settled;
  settled.insert("settled", json::Value(true));
  // The acknowledgement carries the cancel frame's binding, and settled:true makes the run end as
  // a plain cancellation.
  EXPECT_TRUE(run.host.bridge->acknowledge_leaf_cancel(request_id, answer_to(frame_value(*cancel), settled)));
  EXPECT_EQ(error_text(run.result.get()), "tool execution was cancelled");
}

TEST(LeafResultTest, AnAnswerForAnotherBindingIsRefusedAndTheRequestKeepsWaiting) {
  LeafRun run;
  const json::Value request = frame_value(*run.host.next_frame());
  const std::string id = request.get("requestId")->as_string();
  const runtime::ToolOutput done = output(R"({"content":"read 3 bytes","isError":false})");

  // Each binding text is replaced in turn by a foreign value. A single mismatching member is
  // enough for delivery to be refused, and the request is not settled.
  for (const char* key : {"tenantId", "projectId", "workerGeneration", "sessionId", "runId", "toolCallId"}) {
    SCOPED_TRACE(key);
    json::Value wrong = answer_to(request);
    wrong.as_object().insert(key, json::Value("tenant_b"));
    EXPECT_FALSE(run.host.bridge->deliver_leaf_result(id, wrong, done));
  }
  // An id with no pending request is refused even when its binding is right.
  EXPECT_FALSE(run.host.bridge->deliver_leaf_result("leaf_other", answer_to(request), done));
  // wait_for(0ms) does not block; it confirms the call is still waiting after all seven refusals.
  EXPECT_EQ(run.result.wait_for(0ms), std::future_status::timeout);

  EXPECT_TRUE(run.host.bridge->deliver_leaf_result(id, answer_to(request), done));
  auto result = run.result.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content, "read 3 bytes");
  // The first delivery consumed the pending entry, so the same answer a second time is refused.
  EXPECT_FALSE(run.host.bridge->deliver_leaf_result(id, answer_to(request), done));
  EXPECT_TRUE((**run.host.bridge->pending_leaf_results.lock()).empty());
}

TEST(LeafResultTest, RefusedBeforeAnyFrame) {
  TestHost host;
  HostBridge& bridge = *host.bridge;
  // Outside a scope.
  EXPECT_EQ(error_text(execute_leaf_tool(bridge, kCall, base::CancellationToken())),
            "tool authorization failed: leaf execution scope is unavailable");
  // A scope whose binding belongs to another call, and one whose binding is not active.
  auto other = bridge.register_leaf_binding("call_2", "session_1", "run_1");
  {
    // The scope makes the binding current while it lives. The binding belongs to call_2 and kCall
    // is call_1, so the call is refused before any frame is sent.
    LeafExecutionScope scope(*other);
    EXPECT_EQ(error_text(execute_leaf_tool(bridge, kCall, base::CancellationToken())),
              "tool is unavailable: fs.read");
  }
  // Releasing the binding leaves the key usable as a scope but no longer active.
  bridge.release_leaf_binding(*other);
  {
    LeafExecutionScope scope(*other);
    EXPECT_EQ(error_text(execute_leaf_tool(bridge, kCall, base::CancellationToken())),
              "tool is unavailable: fs.read");
    // The scope stays current even though execution was refused.
    EXPECT_EQ(current_leaf_scope(), *other);
  }
  EXPECT_EQ(current_leaf_scope(), std::nullopt);
  // None of the three refusals put a frame on the pipe.
  EXPECT_TRUE(host.quiet_for(100ms));

  // The queue no longer takes frames: refused, and nothing is left waiting.
  auto closed = new_host_bridge(testing::closed_frame_sender());
  // The bridge over a sender that no longer takes frames still gets an identity and an active
  // binding, so the refusal can only come from the failed send.
  closed->set_worker_identity(testing::test_identity());
  auto key = closed->register_leaf_binding("call_1", "session_1", "run_1");
  // Sending leaf.request fails, so the call is refused as unavailable, and its pending entry is
  // removed.
  EXPECT_EQ(error_text(run_leaf_via_host(*closed, *key, kCall, base::CancellationToken())),
            "tool is unavailable: fs.read");
  EXPECT_TRUE((**closed->pending_leaf_results.lock()).empty());
}

TEST(LeafResultTest, OutputBecomesTheHandlersResult) {
  struct Case {
    const char* name;
    const char* output;
    const char* content;
    std::optional<runtime::ToolTerminalError> error;
    std::size_t updates;
  };
  // The error expected when isError is true and there is no structured part: class leaf_error, a
  // fixed message and not retryable. The host's content still becomes the model content.
  const runtime::ToolTerminalError leaf_error{"leaf_error", "leaf tool execution failed", false};
  // structured.modelContent replaces content and suppresses the error even when isError is true.
  // Each lifecycle entry becomes an update whatever its sequence, event type or toolCallId.
  const std::vector<Case> cases = {
      {"structured wins over the error flag",
       R"({"content":"ignored","isError":true,"structured":{"modelContent":"from structured"}})", "from structured",
       std::nullopt, 0},
      {"failed without structured", R"({"content":"disk full","isError":true})", "disk full", leaf_error, 0},
      {"plain success", R"({"content":"ok","isError":false})", "ok", std::nullopt, 0},
      {"every lifecycle entry is an update",
       R"({"content":"ok","isError":false,"lifecycle":[)"
       R"({"sequence":9,"eventType":"tool.started","toolCallId":"x","payload":{"p":1}},)"
       R"({"sequence":1,"eventType":"tool.completed","toolCallId":"y","payload":"two"},)"
       R"({"sequence":1,"eventType":"anything","toolCallId":"z","payload":null}]})",
       "ok", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ToolHandlerResult result = leaf_output_to_result(output(c.output));
    EXPECT_EQ(result.result.model_content, c.content);
    EXPECT_EQ(result.result.error.has_value(), c.error.has_value());
    // Members are compared only when both errors exist; a mismatch in presence is already reported
    // above.
    if (c.error && result.result.error) {
      EXPECT_EQ(result.result.error->error_class, c.error->error_class);
      EXPECT_EQ(result.result.error->message, c.error->message);
      EXPECT_EQ(result.result.error->retryable, c.error->retryable);
    }
    ASSERT_EQ(result.updates.size(), c.updates);
  }
  // Updates keep the order the lifecycle gives (sequence 9 before 1), and each update is just the
  // entry's payload, including a null one.
  tools::ToolHandlerResult three = leaf_output_to_result(output(cases[3].output));
  EXPECT_EQ(three.updates, (std::vector<json::Value>{parse(R"({"p":1})"), json::Value("two"), json::Value()}));
}

TEST(LeafCancelTest, TheHostsAcknowledgementDecides) {
  struct Case {
    const char* name;
    const char* ack;  // the leaf.cancelled members beside the binding; nullptr: no answer
    const char* expected;
  };
  // Only settled exactly equal to the boolean true gives a plain cancellation. false, a missing
  // member or the string "true" all mean the host answered before the leaf settled. No answer
  // within the wait has an error text of its own.
  const std::vector<Case> cases = {
      {"settled", R"({"settled":true})", "tool execution was cancelled"},
      {"not settled", R"({"settled":false})",
       "tool authorization failed: Host acknowledged cancellation before the Leaf settled"},
      {"settled missing", "{}", "tool authorization failed: Host acknowledged cancellation before the Leaf settled"},
      {"settled not a boolean", R"({"settled":"true"})",
       "tool authorization failed: Host acknowledged cancellation before the Leaf settled"},
      {"no answer", nullptr, "tool authorization failed: leaf cancellation was not acknowledged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A short acknowledgement wait stands in for the product's 5 seconds.
    LeafRun run({.cancel_ack_wait = c.ack ? 10s : 200ms});
    const json::Value request = frame_value(*run.host.next_frame());
    const std::string id = request.get("requestId")->as_string();
    run.token.cancel();
    const json::Value cancel = frame_value(*run.host.next_frame());
    EXPECT_EQ(cancel.get("requestId")->as_string(), id);
    if (c.ack) {
      // A wrong binding is refused and the exchange keeps waiting for the right one.
      json::Value wrong = answer_to(cancel, parse(c.ack).as_object());
      // Only runId differs from the real binding, yet the acknowledgement is still refused.
      wrong.as_object().insert("runId", json::Value("run_2"));
      EXPECT_FALSE(run.host.bridge->acknowledge_leaf_cancel(id, wrong));
      EXPECT_TRUE(run.host.bridge->acknowledge_leaf_cancel(id, answer_to(cancel, parse(c.ack).as_object())));
    }
    EXPECT_EQ(error_text(run.result.get()), c.expected);
    // After the exchange nothing waits: late answers are refused.
    EXPECT_FALSE(run.host.bridge->acknowledge_leaf_cancel(id, answer_to(cancel, parse(R"({"settled":true})").as_object())));
    EXPECT_FALSE(run.host.bridge->deliver_leaf_result(id, answer_to(request), output(R"({"content":"late","isError":false})")));
    // The exchange clears both the pending result and the pending cancellation, whatever its
    // outcome.
    EXPECT_TRUE((**run.host.bridge->pending_leaf_results.lock()).empty());
    EXPECT_TRUE((**run.host.bridge->pending_leaf_cancellations.lock()).empty());
  }
}

TEST(LeafCancelTest, AResultDuringTheExchangeIsTakenButDiscarded) {
  LeafRun run({.cancel_ack_wait = 10s});
  const json::Value request = frame_value(*run.host.next_frame());
  const std::string id = request.get("requestId")->as_string();
  run.token.cancel();
  const json::Value cancel = frame_value(*run.host.next_frame());
  // A result that arrives during the cancel exchange is accepted by the bridge, yet the outcome
  // still follows the acknowledgement.
  EXPECT_TRUE(run.host.bridge->deliver_leaf_result(id, answer_to(request), output(R"({"content":"x","isError":false})")));
  json::Object settled;
  settled.insert("settled", json::Value(true));
  EXPECT_TRUE(run.host.bridge->acknowledge_leaf_cancel(id, answer_to(cancel, settled)));
  EXPECT_EQ(error_text(run.result.get()), "tool execution was cancelled");
}

TEST(LeafCancelTest, AnAlreadyCancelledCallStillAsksThenCancels) {
  TestHost host;
  auto key = host.bridge->register_leaf_binding("call_1", "session_1", "run_1");
  base::CancellationToken cancelled;
  cancelled.cancel();
  // The responder sees each frame the bridge sends and acknowledges only leaf.cancel, with
  // settled:true.
  host.answer_with([](const json::Value& frame, HostBridge& bridge) {
    if (frame.get("kind")->as_string() != "leaf.cancel") return;
    json::Object settled;
    settled.insert("settled", json::Value(true));
    bridge.acknowledge_leaf_cancel(frame.get("requestId")->as_string(), answer_to(frame, settled));
  });
  // Although the token is already cancelled, the call still sends leaf.request and then
  // leaf.cancel, and returns only after the acknowledgement. The frames are read only afterwards
  // because the call ran on this thread.
  EXPECT_EQ(error_text(run_leaf_via_host(*host.bridge, *key, kCall, cancelled)), "tool execution was cancelled");
  const json::Value request = frame_value(*host.next_frame());
  const json::Value cancel = frame_value(*host.next_frame());
  EXPECT_EQ(request.get("kind")->as_string(), "leaf.request");
  EXPECT_EQ(cancel.get("kind")->as_string(), "leaf.cancel");
  EXPECT_EQ(cancel.get("requestId")->as_string(), request.get("requestId")->as_string());
}

TEST(LeafCancelTest, APoisonedCancellationMapEndsTheExchange) {
  LeafRun run({.cancel_ack_wait = 10s});
  const json::Value request = frame_value(*run.host.next_frame());
  // Throwing inside with() leaves the cancellation map unusable; the exception is caught and
  // dropped here.
  try {
    (void)run.host.bridge->pending_leaf_cancellations.with([](auto&) { throw 1; });
  } catch (int) {
  }
  run.token.cancel();
  // Once the map is unusable, cancelling ends the call with a state error instead of starting the
  // exchange.
  EXPECT_EQ(error_text(run.result.get()), "tool authorization failed: leaf cancellation state unavailable");
  EXPECT_TRUE(run.host.quiet_for(100ms));  // no leaf.cancel
  // The call's pending result is gone too, so a late answer finds nothing to settle.
  EXPECT_FALSE(run.host.bridge->deliver_leaf_result(request.get("requestId")->as_string(), answer_to(request),
                                                    output(R"({"content":"late","isError":false})")));
}

// The registry executor with real leaf handlers under a routine tool in manual mode.
struct ExecutorRun {
  TestHost host;
  testing::WorkerSandbox sandbox;
  std::shared_ptr<RegistryToolExecutor> executor;

  // The executor holds one fs.read descriptor with the given time-out in milliseconds, a store
  // opened in the sandbox, and the host's bridge. If the build fails, executor stays null.
  explicit ExecutorRun(std::uint64_t timeout_ms = 30000) {
    auto store = runtime::open_session_store(sandbox.store, "project_x", sandbox.fingerprint, "worker_1");
    runtime::ToolDescriptor descriptor = testing::tool("fs.read");
    descriptor.timeout_ms = timeout_ms;
    auto built = build_registry_executor(testing::worker_config(sandbox), {descriptor}, testing::worker_grant(),
                                         host.bridge, *store);
    EXPECT_TRUE(built.has_value());
    if (built) executor = *built;
  }
  // The executor is dropped before the sandbox and host it was built over.
  ~ExecutorRun() { executor.reset(); }

  // Runs execute on another thread, taking the token by value. Session, run and manual mode match
  // the binding the leaf handler registers.
  std::future<std::expected<runtime::ToolOutput, runtime::ToolError>> start(const base::CancellationToken& token) {
    return std::async(std::launch::async, [this, token] {
      return executor->execute(kCall, {"session_1", "run_1", runtime::PermissionMode::Manual}, token);
    });
  }
};

TEST(LeafExecutorTest, TheHostsOutputIsTheCallsResult) {
  ExecutorRun run;
  auto pending = run.start(base::CancellationToken());
  const json::Value request = frame_value(*run.host.next_frame());
  // The binding exists exactly while the call runs.
  EXPECT_EQ((**run.host.bridge->active_leaf_bindings.lock()).size(), 1u);
  EXPECT_TRUE(run.host.bridge->deliver_leaf_result(
      request.get("requestId")->as_string(), answer_to(request),
      output(R"({"content":"hello","isError":false,"lifecycle":[{"sequence":1,"eventType":"tool.updated",)"
             R"("toolCallId":"call_1","payload":{"pct":50}}]})")));
  auto result = pending.get();
  ASSERT_TRUE(result.has_value()) << error_text(result);
  EXPECT_EQ(result->content, "hello");
  std::vector<std::string> types;
  for (const auto& entry : result->lifecycle) types.push_back(entry.event_type);
  // The executor puts its own tool.started and tool.completed around the host's tool.updated
  // entry.
  EXPECT_EQ(types, (std::vector<std::string>{"tool.started", "tool.updated", "tool.completed"}));
  EXPECT_EQ(result->lifecycle[1].payload, parse(R"({"pct":50})"));
  EXPECT_TRUE((**run.host.bridge->active_leaf_bindings.lock()).empty());
}

TEST(LeafExecutorTest, ACancelEndsTheCallAtOnce) {
  ExecutorRun run;
  base::CancellationToken token;
  auto pending = run.start(token);
  const json::Value request = frame_value(*run.host.next_frame());
  const auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  EXPECT_EQ(error_text(pending.get()), "tool execution was cancelled");
  // The host hears of it, but nobody waits the 5 seconds for its word.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 4s);
  const json::Value cancel = frame_value(*run.host.next_frame());
  EXPECT_EQ(cancel.get("kind")->as_string(), "leaf.cancel");
  json::Object settled;
  settled.insert("settled", json::Value(true));
  // The call already ended without waiting, so the host's later acknowledgement finds no exchange
  // and is refused.
  EXPECT_FALSE(run.host.bridge->acknowledge_leaf_cancel(request.get("requestId")->as_string(), answer_to(cancel, settled)));
  EXPECT_TRUE((**run.host.bridge->pending_leaf_results.lock()).empty());
  EXPECT_TRUE((**run.host.bridge->active_leaf_bindings.lock()).empty());
}

// The host is told to stop the work the worker no longer waits for.
TEST(LeafExecutorTest, ATimeOutSendsACancelForTheRequest) {
  // A 200 ms time-out, with no answer ever sent, forces the time-out path.
  ExecutorRun run(200);
  auto pending = run.start(base::CancellationToken());
  const json::Value request = frame_value(*run.host.next_frame());
  // A time-out still gives a successful ToolOutput that carries an error, of class timeout, not a
  // ToolError.
  auto result = pending.get();
  ASSERT_TRUE(result.has_value()) << error_text(result);
  EXPECT_TRUE(result->is_error);
  ASSERT_TRUE(result->structured && result->structured->error);
  EXPECT_EQ(result->structured->error->error_class, "timeout");
  auto cancel = run.host.next_frame();
  ASSERT_TRUE(cancel.has_value());
  const json::Value cancel_value = frame_value(*cancel);
  EXPECT_EQ(cancel_value.get("kind")->as_string(), "leaf.cancel");
  EXPECT_EQ(cancel_value.get("requestId")->as_string(), request.get("requestId")->as_string());
  // Only one cancel is sent: nothing more reaches the pipe for 300 ms.
  EXPECT_TRUE(run.host.quiet_for(300ms));
  EXPECT_FALSE(run.host.bridge->deliver_leaf_result(request.get("requestId")->as_string(), answer_to(request),
                                                    output(R"({"content":"late","isError":false})")));
  EXPECT_TRUE((**run.host.bridge->pending_leaf_results.lock()).empty());
}

}  // namespace
}  // namespace zavik::worker
