// The stream task on its own thread and the stream over its queue, driven by scripted body
// sources: back-pressure at 32 items, a consumer that goes away, cancellation while the body is
// silent, transport failures, and exactly one terminal item at the end of every stream.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream_support.h"

namespace zavik::runtime {
namespace {

using namespace std::chrono_literals;
using testing::describe_all;
using testing::drain;
using testing::SourceProbe;
using testing::SourceStep;

// Builds one complete OpenAI-compatible event whose text is "e" plus the number, ended by a blank
// line; for i = 7 the delta is "e7", which describe renders as "text:e7".
std::string text_event(int i) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"e" + std::to_string(i) + "\"}}]}\n\n";
}

// Only tool_id is set on each descriptor; every other field keeps its default.
std::vector<ToolDescriptor> offered(const std::vector<std::string>& names) {
  std::vector<ToolDescriptor> tools;
  for (const std::string& name : names) {
    ToolDescriptor tool;
    tool.tool_id = name;
    tools.push_back(std::move(tool));
  }
  return tools;
}

// The probe is shared with the scripted source, so the test can still read it after the task has
// destroyed the source. Cancelling step cancels the task. stream stays null if starting failed.
struct Started {
  std::shared_ptr<SourceProbe> probe = std::make_shared<SourceProbe>();
  base::CancellationToken step;
  std::unique_ptr<ProviderEventStream> stream;
};

// The stream takes ownership of the source. EXPECT_TRUE is used rather than ASSERT_TRUE because
// gtest's ASSERT macros only work in functions that return void. On failure the returned stream is
// null.
Started start(std::vector<SourceStep> steps, StreamProtocolKind kind = StreamProtocolKind::OpenAiCompatible,
              const std::vector<std::string>& tools = testing::default_tools()) {
  Started s;
  auto source = std::make_unique<testing::ScriptedBodySource>(std::move(steps), s.probe);
  auto stream = start_event_stream(std::move(source), offered(tools), s.step, kind);
  EXPECT_TRUE(stream);
  if (stream) s.stream = std::move(*stream);
  return s;
}

// ProviderError items are terminal; every other item is read as a ProviderStreamEvent, which is
// terminal only as StreamDone or StreamError.
bool is_terminal(const StreamItem& item) {
  if (std::holds_alternative<ProviderError>(item)) return true;
  const auto& event = std::get<ProviderStreamEvent>(item);
  return std::holds_alternative<StreamDone>(event) || std::holds_alternative<StreamError>(event);
}

// Exactly one terminal item, and it is the last.
void expect_one_terminal_at_end(const std::vector<StreamItem>& items) {
  // ASSERT returns at once on an empty list, so back() below is never called on an empty vector.
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(is_terminal(items.back())) << testing::describe(items.back());
  for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_FALSE(is_terminal(items[i])) << testing::describe(items[i]);
}

TEST(StreamTask, AConsumerThatTakesNothingHoldsTheTaskAt32Items) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 100; ++i) chunks.push_back(text_event(i));
  Started s = start(testing::body_steps(chunks));
  // 32 items queued, the 33rd parsed and waiting for room: the source was asked 33 times.
  ASSERT_TRUE(s.probe->wait([](std::size_t calls, bool, bool) { return calls >= 33; }));
  // The pause gives an unblocked task time to read further. A count still at 33 shows
  // back-pressure holds: 32 items are queued and one more is parsed and held.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.probe->calls(), 33u);
  EXPECT_FALSE(s.probe->destroyed());

  // Dropping the stream fails the waiting send: the task stops and reads nothing more.
  s.stream.reset();
  // The count stays at 33 and the caller's token is never fired: dropping the stream alone stops
  // the task.
  ASSERT_TRUE(s.probe->wait([](std::size_t, bool, bool destroyed) { return destroyed; }));
  EXPECT_EQ(s.probe->calls(), 33u);
  EXPECT_FALSE(s.step.is_cancelled());
}

TEST(StreamTask, AConsumerThatCatchesUpGetsEveryItemInOrder) {
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    chunks.push_back(text_event(i));
    expected.push_back("text:e" + std::to_string(i));
  }
  // This usage chunk gives the terminal item done:1/2, which is prompt_tokens as IN and
  // completion_tokens as OUT.
  chunks.push_back("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n");
  expected.push_back("done:1/2");
  Started s = start(testing::body_steps(chunks));
  // The test waits until the task is blocked on a full queue before draining, so the drain also
  // covers a task that resumes after room frees up.
  ASSERT_TRUE(s.probe->wait([](std::size_t calls, bool, bool) { return calls >= 33; }));
  std::vector<StreamItem> items = drain(*s.stream);
  EXPECT_EQ(describe_all(items), expected);
  // Once ended, the stream stays ended.
  EXPECT_EQ(s.stream->next(base::CancellationToken()), std::unexpected(StreamStop::End));
  EXPECT_TRUE(s.probe->wait([](std::size_t, bool, bool destroyed) { return destroyed; }));
}

TEST(StreamTask, DroppingTheStreamWakesATaskWaitingForBodyData) {
  // The source is asked twice, once for the bytes and once for the silent step. Dropping the
  // stream must wake the silent step and not lead to a third call.
  Started s = start({SourceStep::bytes(text_event(1)), SourceStep::silent()});
  ASSERT_TRUE(s.probe->wait([](std::size_t, bool silent, bool) { return silent; }));
  s.stream.reset();
  EXPECT_TRUE(s.probe->wait([](std::size_t, bool, bool destroyed) { return destroyed; }));
  EXPECT_EQ(s.probe->calls(), 2u);
  EXPECT_FALSE(s.step.is_cancelled());
}

struct EndingCase {
  std::string name;
  std::vector<SourceStep> steps;
  StreamProtocolKind kind;
  std::vector<std::string> items;
};

TEST(StreamTask, EveryWayABodyEndsGivesOneTerminalItem) {
  const std::string anthropic_text =
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n";
  // In the first case the trailing "x" step is never reached, because a failure ends the body. In
  // the third case the body is plain JSON, not events, split over two chunks, and it still yields
  // done:0/0 once the body ends. In the fourth case [DONE] ends the stream before the silent step
  // would block.
  const std::vector<EndingCase> cases = {
      {"transport failure mid-body",
       {SourceStep::bytes(anthropic_text), SourceStep::fail("connection reset by peer"), SourceStep::bytes("x")},
       StreamProtocolKind::Anthropic,
       {"text:hi", "error:provider request failed: connection reset by peer"}},
      {"end of body, anthropic", {SourceStep::bytes(anthropic_text), SourceStep::end()}, StreamProtocolKind::Anthropic,
       {"text:hi", "error:provider response was malformed: anthropic stream ended without message_stop"}},
      {"end of body, openai fallback", {SourceStep::bytes("{\"choices\":[{\"message\":"), SourceStep::bytes("{}}]}"),
                                        SourceStep::end()},
       StreamProtocolKind::OpenAiCompatible, {"done:0/0"}},
      {"protocol stops before the body ends: nothing more is read",
       {SourceStep::bytes(text_event(1) + "data: [DONE]\n"), SourceStep::silent()},
       StreamProtocolKind::OpenAiCompatible, {"text:e1", "done:0/0"}},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = start(c.steps, c.kind);
    std::vector<StreamItem> items = drain(*s.stream);
    EXPECT_EQ(describe_all(items), c.items);
    expect_one_terminal_at_end(items);
    EXPECT_TRUE(s.probe->wait([](std::size_t, bool, bool destroyed) { return destroyed; }));
  }
}

TEST(StreamTask, CancellingWhileTheBodyIsSilentEndsWithCancelled) {
  Started s = start({SourceStep::bytes(text_event(1)), SourceStep::silent()});
  // This call uses a fresh token that never fires, so only step can end the wait.
  auto first = s.stream->next(base::CancellationToken());
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::describe(*first), "text:e1");
  ASSERT_TRUE(s.probe->wait([](std::size_t, bool silent, bool) { return silent; }));
  s.step.cancel();
  EXPECT_EQ(describe_all(drain(*s.stream)), std::vector<std::string>{"error:provider request was cancelled"});
}

TEST(StreamTask, CancellingWhileDataIsReadyEndsWithOneTerminalItemEitherWay) {
  // The cancel races the parsing of 40 chunks. Even rounds cancel after 1 ms and odd rounds at
  // once, to vary where it lands. The stream then either ends as cancelled or reaches done:0/0 at
  // the body's end. Either way the items before the end are e0, e1, … with no gap.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> chunks;
    for (int i = 0; i < 40; ++i) chunks.push_back(text_event(i));
    Started s = start(testing::body_steps(chunks));
    if (round % 2 == 0) std::this_thread::sleep_for(1ms);
    s.step.cancel();
    std::vector<StreamItem> items = drain(*s.stream);
    expect_one_terminal_at_end(items);
    const std::string last = testing::describe(items.back());
    EXPECT_TRUE(last == "error:provider request was cancelled" || last == "done:0/0") << last;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_EQ(testing::describe(items[i]), "text:e" + std::to_string(i));
  }
}

// Firing the wake token returns Woken from next without ending the stream. The waker waits until
// the source is silent, so the wake cannot come before the task is waiting. Afterwards, cancelling
// step still ends the stream with exactly one cancelled error.
TEST(StreamTask, AFiredWakeTokenReturnsWokenAndTheStreamGoesOn) {
  Started s = start({SourceStep::silent()});
  base::CancellationToken wake;
  std::thread waker([&] {
    s.probe->wait([](std::size_t, bool silent, bool) { return silent; });
    wake.cancel();
  });
  EXPECT_EQ(s.stream->next(wake), std::unexpected(StreamStop::Woken));
  waker.join();
  s.step.cancel();
  EXPECT_EQ(describe_all(drain(*s.stream)), std::vector<std::string>{"error:provider request was cancelled"});
}

}  // namespace
}  // namespace zavik::runtime
