// The tool registry: defaults and validation, lifecycle texts, handler failures, time limits,
// cancellation and single-use approvals, with real schemas, signatures and replay files.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "registry_support.h"
#include "scratch_folder.h"
#include "zavik/tools/canonical_json.h"

namespace zavik::tools {
namespace {

using testing::BlockingHandler;
using testing::descriptor;
using testing::parse;
using testing::plain_request;
using testing::RecordingHandler;

// Runs ToolRegistry end to end with handlers from registry_support, after first testing
// apply_schema_defaults on its own. Every registry uses the shared test boundary and verifier, and
// tools are registered from descriptors. A call's arguments are defaulted and validated, the
// policy is evaluated, and only then does the handler run, giving either a ToolOutput with
// lifecycle events or a ToolError. text flattens either result into one string, so that output
// content and error messages can be compared alike.
std::string text(const std::expected<runtime::ToolOutput, runtime::ToolError>& r) {
  return r ? r->content : runtime::format_tool_error(r.error());
}

TEST(SchemaDefaultsTest, FillsWhatIsMissingAndNothingElse) {
  struct Case {
    const char* schema;
    const char* value;
    const char* defaulted;
  };
  // Missing members get their schema defaults, a null default included, while present members keep
  // their given values.
  const std::vector<Case> cases = {
      {R"({"properties":{"b":{"default":2},"a":{"default":1}}})", R"({})", R"({"a":1,"b":2})"},
      {R"({"properties":{"a":{"default":1}}})", R"({"a":"given"})", R"({"a":"given"})"},
      {R"({"properties":{"a":{"default":null}}})", R"({})", R"({"a":null})"},
      // A default is itself defaulted; a present member is descended into without one.
      {R"({"properties":{"o":{"default":{},"properties":{"d":{"default":2}}},)"
       R"("p":{"properties":{"d":{"default":3}}}}})",
       R"({"p":{}})", R"({"o":{"d":2},"p":{"d":3}})"},
      {R"({"items":{"properties":{"w":{"default":1}}}})", R"([{},{"w":5},7])", R"([{"w":1},{"w":5},7])"},
      {R"({"properties":{"l":{"items":{"properties":{"w":{"default":1}}}}}})", R"({"l":[{}]})",
       R"({"l":[{"w":1}]})"},
      // Schema arrays of items, non-object values and other keywords add nothing.
      {R"({"items":[{"properties":{"w":{"default":1}}}]})", R"([{}])", R"([{}])"},
      {R"({"properties":{"a":{"default":1}}})", R"([1])", R"([1])"},
      {R"({"allOf":[{"properties":{"a":{"default":1}}}],"properties":{"b":true}})", R"({})", R"({})"},
      {R"(true)", R"({})", R"({})"},
  };
  for (const Case& c : cases) {
    json::Value value = parse(c.value);
    apply_schema_defaults(parse(c.schema), value);
    // canonical_json sorts members, so the expected texts do not depend on the order in which
    // defaults were inserted.
    EXPECT_EQ(canonical_json(value), c.defaulted) << c.schema << " on " << c.value;
  }
}

// mode is required but has a default, so a call that leaves it out still validates; the test shows
// that defaults are applied before validation runs.
constexpr std::string_view kDefaultingSchema = R"({
  "type": "object",
  "required": ["mode", "items"],
  "additionalProperties": false,
  "properties": {
    "mode": {"type": "string", "default": "fast"},
    "items": {"type": "array", "items": {"type": "object", "required": ["w"],
                                          "properties": {"w": {"type": "integer", "default": 1}}}}
  }
})";

TEST(ToolRegistryTest, DefaultsReachTheHandlerTheHashAndTheValidation) {
  auto handler = std::make_shared<RecordingHandler>();
  ToolRegistry registry = new_tool_registry(testing::test_boundary(), testing::test_verifier());
  auto d = descriptor("fs.write", kDefaultingSchema);
  // HighImpact means that without a token this call would only ask for approval, so the run below
  // succeeds only through the exact approval.
  d.approval_class = runtime::ToolApprovalClass::HighImpact;
  ASSERT_TRUE(registry.register_tool(d, handler));
  const runtime::ToolCall call{"call_1", "fs.write", parse(R"({"items":[{},{"w":5}]})")};
  const std::string defaulted = R"({"items":[{"w":1},{"w":5}],"mode":"fast"})";

  // prepare_tool_call returns the defaulted arguments in its result and leaves the caller's call
  // as it was.
  auto prepared = registry.prepare_tool_call(call);
  ASSERT_TRUE(prepared.has_value()) << runtime::format_tool_error(prepared.error());
  EXPECT_EQ(canonical_json(prepared->arguments), defaulted);
  EXPECT_EQ(canonical_json(call.arguments), R"({"items":[{},{"w":5}]})");  // the caller's call is untouched

  // An approval bound to the defaulted arguments is the one that matches.
  PolicyRequest request = plain_request();
  // Bound to the hash of the raw arguments; "1.0.0" is the version descriptor gives by default, as
  // LookupRegistrationAndBadSchemas shows.
  ApprovalToken token{"approval_1", "nonce_1", "tenant_a", "project_x", "worker_1", "session_1", "call_1",
                      "fs.write", "1.0.0", std::nullopt, arguments_sha256(call.arguments), {}, request.now_ms + 1000,
                      ""};
  request.approval_token = sign_approval_token(registry.verifier(), token);
  EXPECT_EQ(text(registry.execute_with_policy(call, request, base::CancellationToken())),
            "tool authorization failed: approval token is invalid, expired, or does not bind this call");
  // Rebinding to the hash of the defaulted arguments is what makes the same call pass.
  token.arguments_sha256 = arguments_sha256(parse(defaulted));
  request.approval_token = sign_approval_token(registry.verifier(), token);
  auto run = registry.execute_with_policy(call, request, base::CancellationToken());
  ASSERT_TRUE(run.has_value()) << text(run);
  ASSERT_EQ(handler->seen().size(), 1u);
  EXPECT_EQ(canonical_json(handler->seen()[0].arguments), defaulted);

  // Validation sees the defaults too, and reports the validator's first violation otherwise.
  EXPECT_EQ(text(registry.execute_with_policy({"call_2", "fs.write", parse(R"({"items":[{"w":"x"}]})")},
                                              plain_request(), base::CancellationToken())),
            "tool arguments are invalid: /items/0/w: expected integer, found string (type)");
  EXPECT_EQ(text(registry.execute_with_policy({"call_3", "fs.write", parse(R"({"mode":"slow"})")}, plain_request(),
                                              base::CancellationToken())),
            "tool arguments are invalid: (root): missing required property \"items\" (required)");
}

TEST(ToolRegistryTest, LookupRegistrationAndBadSchemas) {
  auto handler = std::make_shared<RecordingHandler>();
  ToolRegistry registry = new_tool_registry(testing::test_boundary(), testing::test_verifier());
  ASSERT_TRUE(registry.register_tool(descriptor("fs.read"), handler));
  auto second = descriptor("fs.read");
  second.version = "2.0.0";
  // A second registration under the same id is refused even with another version, and the first
  // one stays (version 1.0.0 below).
  auto duplicate = registry.register_tool(second, handler);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(runtime::format_tool_error(duplicate.error()), "tool is unavailable: duplicate tool fs.read");
  ASSERT_NE(registry.find_registered_tool("fs.read"), nullptr);
  EXPECT_EQ(registry.find_registered_tool("fs.read")->version, "1.0.0");
  // Lookup is case-sensitive.
  EXPECT_EQ(registry.find_registered_tool("FS.read"), nullptr);
  // Registering without a handler fails and leaves nothing behind.
  EXPECT_FALSE(registry.register_tool(descriptor("no.handler"), nullptr).has_value());
  EXPECT_EQ(registry.find_registered_tool("no.handler"), nullptr);

  // A schema that does not compile registers, then fails every call.
  ASSERT_TRUE(registry.register_tool(descriptor("broken", R"({"type":12})"), handler));
  // An object and a null fail the same way, so the error comes from the schema itself, not from
  // the value.
  for (const char* arguments : {"{}", "null"}) {
    const std::string got = text(registry.execute_with_policy({"call_1", "broken", parse(arguments)}, plain_request(),
                                                              base::CancellationToken()));
    EXPECT_TRUE(got.starts_with("tool arguments are invalid: invalid tool schema: ")) << got;
    EXPECT_GT(got.size(), std::string_view("tool arguments are invalid: invalid tool schema: ").size());
  }
  // fs.write was never registered in this registry.
  EXPECT_EQ(text(registry.execute_with_policy({"call_1", "fs.write", parse("{}")}, plain_request(),
                                              base::CancellationToken())),
            "tool is unavailable: fs.write");
  EXPECT_TRUE(handler->seen().empty());
}

TEST(ToolRegistryTest, LifecyclePayloadsAreExact) {
  ToolHandlerResult two_updates;
  // The two updates are passed on in order as tool.updated events between tool.started and
  // tool.completed, numbered from 1.
  two_updates.updates = {parse(R"({"step":1})"), parse(R"("half")")};
  two_updates.result.model_content = "done";
  auto handler = std::make_shared<RecordingHandler>(two_updates);
  ToolRegistry registry = new_tool_registry(testing::test_boundary(), testing::test_verifier());
  ASSERT_TRUE(registry.register_tool(descriptor("fs.read"), handler));

  auto out =
      registry.execute_with_policy({"call_1", "fs.read", parse("{}")}, plain_request(), base::CancellationToken());
  ASSERT_TRUE(out.has_value()) << text(out);
  EXPECT_EQ(out->content, "done");
  EXPECT_FALSE(out->is_error);
  ASSERT_TRUE(out->structured.has_value());
  EXPECT_EQ(out->structured->model_content, "done");
  EXPECT_EQ(json::to_text(out->lifecycle),
            R"([{"sequence":1,"eventType":"tool.started","toolCallId":"call_1",)"
            R"("payload":{"decision":"Allow","toolId":"fs.read","version":"1.0.0"}},)"
            R"({"sequence":2,"eventType":"tool.updated","toolCallId":"call_1","payload":{"step":1}},)"
            R"({"sequence":3,"eventType":"tool.updated","toolCallId":"call_1","payload":"half"},)"
            R"({"sequence":4,"eventType":"tool.completed","toolCallId":"call_1","payload":{"isError":false}}])");

  // A handler's failure is a failed result, not an error.
  handler->answer = std::unexpected(runtime::ToolError::unavailable("the host tool"));
  out = registry.execute_with_policy({"call_2", "fs.read", parse("{}")}, plain_request(), base::CancellationToken());
  ASSERT_TRUE(out.has_value()) << text(out);
  EXPECT_TRUE(out->is_error);
  EXPECT_EQ(out->content, "tool is unavailable: the host tool");
  EXPECT_EQ(json::to_text(*out->structured),
            R"({"modelContent":"tool is unavailable: the host tool","display":null,"resources":[],"artifacts":[],)"
            R"("evidence":[],"usage":{"wallMs":0,"bytesRead":0,"bytesWritten":0},)"
            R"("error":{"class":"executor_error","message":"tool is unavailable: the host tool","retryable":false}})");
  // With no updates the completed event is the second and last one.
  EXPECT_EQ(json::to_text(out->lifecycle.back()),
            R"({"sequence":2,"eventType":"tool.completed","toolCallId":"call_2","payload":{"isError":true}})");
}

TEST(ToolRegistryTest, PolicyRefusalsNeverReachTheHandler) {
  auto handler = std::make_shared<RecordingHandler>();
  ToolRegistry registry = new_tool_registry(testing::test_boundary(), testing::test_verifier());
  auto high = descriptor("deploy");
  high.approval_class = runtime::ToolApprovalClass::HighImpact;
  ASSERT_TRUE(registry.register_tool(high, handler));
  // HighImpact with no token and no grant asks for approval, and the text shows that this outcome
  // is returned as an error.
  EXPECT_EQ(text(registry.execute_with_policy({"call_1", "deploy", parse("{}")}, plain_request(),
                                              base::CancellationToken())),
            "tool requires an exact approval");
  PolicyRequest elsewhere = plain_request();
  elsewhere.worker_id = "worker_2";
  // The boundary is checked against the request's worker, so the same call from worker_2 is
  // refused.
  EXPECT_EQ(text(registry.execute_with_policy({"call_1", "deploy", parse("{}")}, elsewhere, base::CancellationToken())),
            "tool authorization failed: immutable worker boundary rejected the tool request");
  EXPECT_TRUE(handler->seen().empty());
}

TEST(ToolRegistryTest, AnApprovalIsUsedOnceAndSpentBeforeTheHandler) {
  runtime::testing::ScratchFolder scratch;
  auto handler = std::make_shared<RecordingHandler>(std::unexpected(runtime::ToolError::unavailable("host")));
  ToolRegistry registry = new_tool_registry(testing::test_boundary(), testing::test_verifier());
  auto high = descriptor("deploy");
  high.approval_class = runtime::ToolApprovalClass::NonDelegable;
  ASSERT_TRUE(registry.register_tool(high, handler));
  // Replay state is kept in a file inside the scratch folder and installed on the registry before
  // any approval is used.
  auto replay = load_approval_replay_state(scratch / "sessions.approvals.used");
  ASSERT_TRUE(replay.has_value());
  registry.set_approval_replay_state(std::move(*replay));

  PolicyRequest request = plain_request();
  request.approval_token = sign_approval_token(
      registry.verifier(), ApprovalToken{"approval_1", "nonce_1", "tenant_a", "project_x", "worker_1", "session_1",
                                         "call_1", "deploy", "1.0.0", std::nullopt, arguments_sha256(parse("{}")),
                                         {}, request.now_ms + 1000, ""});
  const runtime::ToolCall call{"call_1", "deploy", parse("{}")};
  auto first = registry.execute_with_policy(call, request, base::CancellationToken());
  ASSERT_TRUE(first.has_value()) << text(first);
  // The started event shows that the token authorized this run, even though the handler then
  // failed.
  EXPECT_TRUE(first->is_error);  // the tool failed, and the token is gone all the same
  EXPECT_EQ(json::to_text(first->lifecycle.front().payload),
            R"({"decision":"AllowExactApproval","toolId":"deploy","version":"1.0.0"})");
  // The same signed token presented again is refused as replayed, and the handler is not called a
  // second time.
  EXPECT_EQ(text(registry.execute_with_policy(call, request, base::CancellationToken())),
            "tool authorization failed: approval token was replayed");
  EXPECT_EQ(handler->seen().size(), 1u);
  // Each spent nonce is written to the file, followed by a newline.
  EXPECT_EQ(runtime::testing::read_file(scratch / "sessions.approvals.used"), "nonce_1\n");
}

TEST(ToolRegistryTest, TimeLimitsAndCancelEndABlockingHandlerAtOnce) {
  using std::chrono::milliseconds;
  auto blocking = std::make_shared<BlockingHandler>();
  auto quick = std::make_shared<RecordingHandler>();
  ToolRegistry registry = new_tool_registry(testing::test_boundary(), testing::test_verifier());
  auto slow = descriptor("slow");
  // The blocking handler waits until it is cancelled, so this call can only end through the 50 ms
  // limit.
  slow.timeout_ms = 50;
  ASSERT_TRUE(registry.register_tool(slow, blocking));
  auto zero = descriptor("zero");
  zero.timeout_ms = 0;
  ASSERT_TRUE(registry.register_tool(zero, quick));
  auto zero_blocking = descriptor("zero_blocking");
  zero_blocking.timeout_ms = 0;
  ASSERT_TRUE(registry.register_tool(zero_blocking, blocking));
  auto unlimited = descriptor("unlimited");
  // Large enough that the limit never ends the call below; only cancellation can.
  unlimited.timeout_ms = UINT64_MAX;
  ASSERT_TRUE(registry.register_tool(unlimited, blocking));

  for (const char* tool : {"slow", "zero_blocking"}) {
    const auto started = std::chrono::steady_clock::now();
    auto out = registry.execute_with_policy({"call_1", tool, parse("{}")}, plain_request(), base::CancellationToken());
    // The five-second bound shows that a timeout returns at once instead of waiting for the
    // blocking handler.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(out.has_value()) << text(out);
    EXPECT_TRUE(out->is_error);
    EXPECT_EQ(out->content, "tool execution timed out");
    EXPECT_EQ(json::to_text(*out->structured->error),
              R"({"class":"timeout","message":"tool execution timed out","retryable":true})");
    // Only the started and completed events; the handler produced no updates.
    EXPECT_EQ(out->lifecycle.size(), 2u);
  }
  // A limit of 0 still lets a handler that does not wait finish.
  auto out = registry.execute_with_policy({"call_1", "zero", parse("{}")}, plain_request(), base::CancellationToken());
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->is_error);

  // Cancelled while it waits: no lifecycle, just Cancelled, even when the handler answers.
  for (bool answer_anyway : {false, true}) {
    blocking->answer_anyway = answer_anyway;
    // Reset before each run, so the canceller waits for this run's handler to start waiting rather
    // than acting on the previous run's flag.
    blocking->waiting.store(false);
    base::CancellationToken step;
    // Cancelling only once the handler is waiting makes sure cancellation happens mid-call, not
    // before the call starts.
    std::thread canceller([&] {
      while (!blocking->waiting.load()) std::this_thread::sleep_for(milliseconds(1));
      step.cancel();
    });
    auto cancelled = registry.execute_with_policy({"call_1", "unlimited", parse("{}")}, plain_request(), step);
    canceller.join();
    EXPECT_EQ(text(cancelled), "tool execution was cancelled");
  }
}

// A call that timed out may still be under way or done in its host: only a read may be made
// again.
TEST(ToolRegistryTest, ATimedOutMutationIsNotRetryable) {
  using runtime::ToolSideEffect;
  auto blocking = std::make_shared<BlockingHandler>();
  ToolRegistry registry = new_tool_registry(testing::test_boundary(), testing::test_verifier());
  const std::pair<ToolSideEffect, bool> cases[] = {{ToolSideEffect::ReadOnly, true},
                                                   {ToolSideEffect::ProjectMutation, false},
                                                   {ToolSideEffect::ExternalMutation, false},
                                                   {ToolSideEffect::Destructive, false}};
  for (const auto& [side_effect, retryable] : cases) {
    // Each side effect gets its own tool id, because a second registration under the same id would
    // be refused.
    auto d = descriptor("tool_" + std::to_string(static_cast<int>(side_effect)));
    d.side_effect = side_effect;
    // A short limit, so each blocking call ends through a timeout, whose retryable flag is then
    // checked.
    d.timeout_ms = 20;
    ASSERT_TRUE(registry.register_tool(d, blocking));
    auto out = registry.execute_with_policy({"call_1", d.tool_id, parse("{}")}, plain_request(),
                                            base::CancellationToken());
    ASSERT_TRUE(out.has_value()) << text(out);
    ASSERT_TRUE(out->structured && out->structured->error);
    EXPECT_EQ(out->structured->error->error_class, "timeout");
    EXPECT_EQ(out->structured->error->retryable, retryable) << d.tool_id;
  }
}

}  // namespace
}  // namespace zavik::tools
