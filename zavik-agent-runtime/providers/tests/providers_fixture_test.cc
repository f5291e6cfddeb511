// The fixture model: its answers, its errors, its shared profile and the fixture tool's
// descriptor.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "zavik/runtime/fixture_model_provider.h"

namespace zavik::runtime {
namespace {

// Builds a bare message with only a role and content, leaving every tool field unset.
RuntimeMessage msg(MessageRole role, std::string content) {
  RuntimeMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Collects items until next reports a stop, passing the same wake token to each call; the stop
// reason is dropped here, and the test checks End separately.
std::vector<StreamItem> drain(ProviderEventStream& stream, const base::CancellationToken& wake) {
  std::vector<StreamItem> items;
  for (auto item = stream.next(wake); item; item = stream.next(wake)) items.push_back(*item);
  return items;
}

// The fixture answers from the last message alone. If that text contains "use tool" in lower case,
// even in a System message, it returns the fixture tool call with usage 3 in and 1 out. A Tool
// message gets "tool result: " plus its text. Anything else is echoed after "captured: " with
// usage 3 in and 3 out.
TEST(FixtureModelTest, AnswersFromTheLastMessage) {
  const ToolCall fixture_call = fixture_tool_call();
  EXPECT_EQ(json::to_string(json::to_value(fixture_call)),
            R"({"arguments":{"text":"fixture evidence"},"toolCallId":"toolcall_fixture_01","toolName":"fixture_read"})");
  struct Case {
    std::string name;
    std::vector<RuntimeMessage> messages;
    std::vector<ProviderStreamEvent> events;
  };
  const std::vector<Case> cases = {
      {"use tool mid-sentence", {msg(MessageRole::User, "please use tool now")},
       {ToolCallEvent{fixture_call}, StreamDone{3, 1, 0}}},
      {"capitalised", {msg(MessageRole::User, "Use Tool")},
       {TextDelta{"captured: Use Tool"}, StreamDone{3, 3, 0}}},
      {"without the blank", {msg(MessageRole::User, "usetool")},
       {TextDelta{"captured: usetool"}, StreamDone{3, 3, 0}}},
      {"a tool result, even one saying use tool", {msg(MessageRole::User, "x"), msg(MessageRole::Tool, "use tool")},
       {TextDelta{"tool result: use tool"}, StreamDone{3, 3, 0}}},
      {"only the last message counts", {msg(MessageRole::User, "use tool"), msg(MessageRole::Assistant, "ok")},
       {TextDelta{"captured: ok"}, StreamDone{3, 3, 0}}},
      {"empty content", {msg(MessageRole::User, "")}, {TextDelta{"captured: "}, StreamDone{3, 3, 0}}},
      {"a system message may ask too", {msg(MessageRole::System, "use tool")},
       {ToolCallEvent{fixture_call}, StreamDone{3, 1, 0}}},
  };
  FixtureModelProvider provider;
  base::CancellationToken woken;
  // Cancelled before any use, so it serves as a wake token that is already fired.
  woken.cancel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::CancellationToken step;
    auto stream = provider.stream_completion(c.messages, ModelCallRequest{}, step);
    ASSERT_TRUE(stream.has_value());
    // A token cancelled after the call changes nothing, and the stream never waits.
    step.cancel();
    const std::vector<StreamItem> items = drain(**stream, woken);
    ASSERT_EQ(items.size(), c.events.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(std::get<ProviderStreamEvent>(items[i]), c.events[i]);
    // A call after the last item reports End as its error.
    auto after_end = (*stream)->next(woken);
    ASSERT_FALSE(after_end.has_value());
    EXPECT_EQ(after_end.error(), StreamStop::End);
  }
}

TEST(FixtureModelTest, RefusesACancelledCallAndAnEmptyList) {
  FixtureModelProvider provider;
  base::CancellationToken cancelled;
  cancelled.cancel();
  const std::vector<RuntimeMessage> one = {msg(MessageRole::User, "hi")};
  auto c = provider.stream_completion(one, ModelCallRequest{}, cancelled);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(format_provider_error(c.error()), "provider request was cancelled");
  // The token is looked at first.
  EXPECT_TRUE(provider.stream_completion({}, ModelCallRequest{}, cancelled).error().is_cancelled());
  // With a fresh token, the empty list is refused as malformed rather than answered.
  auto empty = provider.stream_completion({}, ModelCallRequest{}, base::CancellationToken());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(format_provider_error(empty.error()), "provider response was malformed: messages are empty");
}

TEST(FixtureModelTest, OneSharedProfileBuiltOnce) {
  // The shared profile must equal a fresh new_model_profile for "captured" and "captured-model";
  // the lines that follow pin that profile's defaults.
  const ModelProfile expected = new_model_profile("captured", "captured-model");
  EXPECT_EQ(captured_model_profile(), expected);
  EXPECT_EQ(expected.capabilities, (std::vector<ModelCapability>{ModelCapability::Text, ModelCapability::Image,
                                                                 ModelCapability::Tools, ModelCapability::Reasoning}));
  EXPECT_EQ(expected.context_window_tokens, 128000u);
  EXPECT_EQ(expected.max_output_tokens, 16384u);
  EXPECT_EQ(expected.timeout_ms, 240000u);
  EXPECT_EQ(expected.input_usd_per_million_tokens, 1.0);
  EXPECT_EQ(expected.output_usd_per_million_tokens, 3.0);
  EXPECT_EQ(expected.max_retries, 0u);

  // Eight threads each build a provider and take the address of its profile. A single distinct
  // address shows that all providers return the same profile object, even on concurrent first use.
  std::vector<const ModelProfile*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &FixtureModelProvider().profile(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const ModelProfile*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(*seen[0], expected);
}

// The fixture keeps every requested mode, while a profile without the Reasoning capability turns
// each mode into Off.
TEST(FixtureModelTest, ThinkingModeFollowsTheReasoningCapability) {
  FixtureModelProvider provider;
  ModelProfile text_only = new_model_profile("openai", "m");
  text_only.capabilities = {ModelCapability::Text};
  for (ThinkingMode mode : {ThinkingMode::Auto, ThinkingMode::Off, ThinkingMode::Low, ThinkingMode::High}) {
    EXPECT_EQ(provider.effective_thinking_mode(mode), mode);
    EXPECT_EQ(effective_thinking_mode(text_only, mode), ThinkingMode::Off);
  }
}

// Pins every field of the fixture tool's descriptor; the schemas are compared as written JSON
// text, so key order matters too.
TEST(FixtureModelTest, FixtureToolDescriptor) {
  const ToolDescriptor d = fixture_tool_descriptor();
  EXPECT_EQ(d.tool_id, "fixture_read");
  EXPECT_EQ(d.version, "1.0.0");
  EXPECT_EQ(json::to_string(d.input_schema),
            R"({"additionalProperties":false,"properties":{"fail":{"type":"boolean"},"text":{"maxLength":4096,)"
            R"("type":"string"}},"required":["text"],"type":"object"})");
  EXPECT_EQ(json::to_string(d.output_schema), R"({"type":"object"})");
  EXPECT_EQ(d.side_effect, ToolSideEffect::ReadOnly);
  EXPECT_EQ(d.idempotency, ToolIdempotency::Intrinsic);
  EXPECT_EQ(d.recovery, ToolRecovery::RetrySameKey);
  EXPECT_EQ(d.cancellation, ToolCancellation::Cooperative);
  EXPECT_EQ(d.approval_class, ToolApprovalClass::Routine);
  EXPECT_EQ(d.timeout_ms, 30000u);
  // None of the three optional fields is set.
  EXPECT_FALSE(d.concurrency_group || d.credential_scope || d.compensation);
}

}  // namespace
}  // namespace zavik::runtime
