/*
 * Test support that runs a provider body through the real protocol and SSE reader, and turns each
 * resulting item into a short string for comparison. parse_chunks builds a protocol for the kind,
 * the offered tools and the token limit. It feeds the chunks to an SseStreamReader, ends the
 * reader, and describes what the RecordingSink collected. recorded_streams holds captured bodies
 * of both protocols with their expected descriptions. ScriptedBodySource replays a list of steps
 * as body chunks and reports its calls, silent waits and destruction through a SourceProbe that
 * another thread can wait on. drain pulls items from a ProviderEventStream under a ten-second
 * watchdog.
 */
#include "stream_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

#include "json/writer.h"
#include "zavik/runtime/sse_stream_reader.h"

namespace zavik::runtime::testing {

// A ProviderError becomes "error:" followed by its formatted text. Every other item must hold a
// ProviderStreamEvent, or std::get throws std::bad_variant_access.
std::string describe(const StreamItem& item) {
  if (const auto* error = std::get_if<ProviderError>(&item)) return "error:" + format_provider_error(*error);
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // Each if constexpr branch is compiled only for its own event type, so one lambda covers
        // every alternative of the event variant.
        if constexpr (std::is_same_v<E, TextDelta>) return "text:" + e.text;
        if constexpr (std::is_same_v<E, ReasoningDelta>) return "reasoning:" + e.text;
        if constexpr (std::is_same_v<E, ReasoningSignature>) return "signature:" + e.signature;
        if constexpr (std::is_same_v<E, ToolCallEvent>) {
          // Arguments are written out again with json::to_string, not copied from the input. That
          // is why the partial JSON {"q": "東京 天気"} is expected as {"q":"東京 天気"}.
          return "tool:" + e.call.tool_call_id + ":" + e.call.tool_name + ":" + json::to_string(e.call.arguments);
        }
        // Only the error class is shown, so the provider's message text, such as "Overloaded", is
        // never compared.
        if constexpr (std::is_same_v<E, StreamError>) return "stream_error:" + e.error_class;
        if constexpr (std::is_same_v<E, StreamDone>) {
          // Extra tokens appear only when nonzero. For example, 25/7 with 0 extra gives
          // "done:25/7", and with 3 extra gives "done:25/7+3".
          return "done:" + std::to_string(e.input_tokens) + "/" + std::to_string(e.output_tokens) +
                 (e.extra_tokens != 0 ? "+" + std::to_string(e.extra_tokens) : "");
        }
      },
      std::get<ProviderStreamEvent>(item));
}

std::vector<std::string> describe_all(const std::vector<StreamItem>& items) {
  std::vector<std::string> out;
  for (const StreamItem& item : items) out.push_back(describe(item));
  return out;
}

// The names offered when a caller passes none. The OpenAI cases use search and read_file, and
// expect every other name to be refused.
std::vector<std::string> default_tools() { return {"read_file", "search"}; }

// The sink records items in the order they are emitted.
std::vector<std::string> parse_chunks(StreamProtocolKind kind, const std::vector<std::string>& chunks,
                                      const std::vector<std::string>& tools, std::uint64_t max_output_tokens) {
  // The protocol is declared before the reader, so it is destroyed after the reader, which is
  // given a reference to it.
  auto protocol = make_stream_protocol(kind, tools, max_output_tokens);
  SseStreamReader reader(*protocol);
  RecordingSink sink;
  for (const std::string& chunk : chunks) {
    // Feeding stops at the first chunk after which the reader reports Stopped, for example after
    // [DONE]. Chunks after that are never seen.
    if (reader.feed(chunk, sink) == StreamFlow::Stopped) break;
  }
  // end is called whether or not feeding stopped. This is what finishes a body that has no
  // terminator, as in the case "a body without [DONE] is finished at its end".
  reader.end(sink);
  return describe_all(sink.items);
}

std::vector<std::string> parse_whole(StreamProtocolKind kind, std::string_view body,
                                     const std::vector<std::string>& tools, std::uint64_t max_output_tokens) {
  // The whole body becomes one chunk.
  return parse_chunks(kind, {std::string(body)}, tools, max_output_tokens);
}

// A function-local static, built on the first call and shared by every later call through a const
// reference. openai_crlf_tool_pieces has only a single CRLF between two data lines, and still
// expects both payloads. anthropic_crlf_open_blocks never stops its blocks, yet its calls come out
// in index order 0 then 1. anthropic_error_event ends with a stream_error and no done item.
const std::vector<RecordedStream>& recorded_streams() {
  static const std::vector<RecordedStream> streams = {
      {"openai_cjk_reasoning", StreamProtocolKind::OpenAiCompatible,
       "data: {\"id\":\"chatcmpl-9x\",\"object\":\"chat.completion.chunk\",\"created\":1718000000,\"model\":"
       "\"qwen-plus\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
       "\"finish_reason\":null}]}\n\n"
       "data: {\"id\":\"chatcmpl-9x\",\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":"
       "\"用户问候\"},\"finish_reason\":null}]}\n\n"
       "data: {\"id\":\"chatcmpl-9x\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"你好\"},"
       "\"finish_reason\":null}]}\n\n"
       "data: {\"id\":\"chatcmpl-9x\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"，世界！😀\"},"
       "\"finish_reason\":null}]}\n\n"
       "data: {\"id\":\"chatcmpl-9x\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
       "\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":5,\"total_tokens\":16}}\n\n"
       "data: [DONE]\n\n",
       {"reasoning:用户问候", "text:你好", "text:，世界！😀", "done:11/5"}},
      {"openai_crlf_tool_pieces", StreamProtocolKind::OpenAiCompatible,
       ": keep-alive\r\n\r\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Let me look.\"}}]}\r\n\r\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_abc\",\"type\":"
       "\"function\",\"function\":{\"name\":\"read_file\",\"arguments\":\"\"}}]}}]}\r\n\r\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
       "\"{\\\"path\\\":\"}}]}}]}\r\n\r\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
       "\"\\\"src/主.rs\\\"}\"}}]}}]}\r\n\r\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_def\",\"function\":"
       "{\"name\":\"search\",\"arguments\":\"{\\\"q\\\":\\\"x\\\"}\"}}]}}]}\r\n"
       "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\r\n\r\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":31}}\r\n\r\n"
       "data: [DONE]\r\n\r\n",
       {"text:Let me look.", "tool:call_abc:read_file:{\"path\":\"src/主.rs\"}", "tool:call_def:search:{\"q\":\"x\"}",
        "done:120/31"}},
      {"openai_unstreamed", StreamProtocolKind::OpenAiCompatible,
       "{\n"
       "  \"id\": \"chatcmpl-1\",\n"
       "  \"object\": \"chat.completion\",\n"
       "  \"choices\": [\n"
       "    {\n"
       "      \"index\": 0,\n"
       "      \"message\": {\n"
       "        \"role\": \"assistant\",\n"
       "        \"content\": \"Voilà — 完成。\",\n"
       "        \"tool_calls\": [\n"
       "          {\"id\": \"call_9\", \"type\": \"function\",\n"
       "           \"function\": {\"name\": \"search\", \"arguments\": {\"q\": \"dropped\"}}}\n"
       "        ]\n"
       "      },\n"
       "      \"finish_reason\": \"tool_calls\"\n"
       "    }\n"
       "  ],\n"
       "  \"usage\": {\"prompt_tokens\": 9, \"completion_tokens\": 4, \"total_tokens\": 13}\n"
       "}\n",
       {"text:Voilà — 完成。", "tool:call_9:search:{}", "done:9/4"}},
      {"anthropic_cjk_thinking_tool", StreamProtocolKind::Anthropic,
       "event: message_start\n"
       "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\",\"role\":\"assistant\","
       "\"content\":[],\"model\":\"claude-x\",\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n"
       "event: content_block_start\n"
       "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\","
       "\"thinking\":\"\"}}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\","
       "\"thinking\":\"想一想\"}}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\","
       "\"signature\":\"EqQBCgIYAh\"}}\n\n"
       "event: content_block_stop\n"
       "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "event: content_block_start\n"
       "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
       "event: ping\n"
       "data: {\"type\": \"ping\"}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\","
       "\"text\":\"東京の天気\"}}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\","
       "\"text\":\"を調べます。\"}}\n\n"
       "event: content_block_stop\n"
       "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
       "event: content_block_start\n"
       "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\","
       "\"id\":\"toolu_01\",\"name\":\"search\",\"input\":{}}}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
       "\"partial_json\":\"\"}}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
       "\"partial_json\":\"{\\\"q\\\": \\\"東京\"}}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\","
       "\"partial_json\":\" 天気\\\"}\"}}\n\n"
       "event: content_block_stop\n"
       "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
       "event: message_delta\n"
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},"
       "\"usage\":{\"output_tokens\":7}}\n\n"
       "event: message_stop\n"
       "data: {\"type\":\"message_stop\"}\n\n",
       {"reasoning:想一想", "signature:EqQBCgIYAh", "text:東京の天気", "text:を調べます。",
        "tool:toolu_01:search:{\"q\":\"東京 天気\"}", "done:25/7"}},
      {"anthropic_crlf_open_blocks", StreamProtocolKind::Anthropic,
       "event: message_start\r\n"
       "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\r\n\r\n"
       "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\","
       "\"id\":\"toolu_b\",\"name\":\"read_file\",\"input\":{\"path\":\"b.txt\"}}}\r\n\r\n"
       "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\","
       "\"id\":\"toolu_a\",\"name\":\"read_file\"}}\r\n\r\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\","
       "\"partial_json\":\"{\\\"path\\\":\\\"a.txt\\\"}\"}}\r\n\r\n"
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":12}}\r\n\r\n"
       "data: {\"type\":\"message_stop\"}\r\n\r\n",
       {"tool:toolu_a:read_file:{\"path\":\"a.txt\"}", "tool:toolu_b:read_file:{\"path\":\"b.txt\"}", "done:3/12"}},
      {"anthropic_error_event", StreamProtocolKind::Anthropic,
       "event: message_start\n"
       "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":4}}}\n\n"
       "event: content_block_delta\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Partial\"}}\n\n"
       "event: error\n"
       "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       {"text:Partial", "stream_error:provider_stream_error"}},
  };
  return streams;
}

std::size_t SourceProbe::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool SourceProbe::destroyed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

// Blocks until pred(calls, silent, destroyed) is true or the timeout passes, and returns pred's
// last result. It returns false when the timeout passes with pred still false. pred runs with the
// mutex held, so it must not call calls() or destroyed(), which lock the same mutex.
bool SourceProbe::wait(const std::function<bool(std::size_t, bool, bool)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(calls_, silent_, destroyed_); });
}

// Every state change goes through this method. The change and notify_all happen under one lock, so
// no wait can check the state between them and miss the wakeup. change must not call the probe's
// locking methods.
void SourceProbe::update(const std::function<void()>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change();
  changed_.notify_all();
}

ScriptedBodySource::~ScriptedBodySource() {
  // A waiter can then see that the owner released the source.
  probe_->update([&] { probe_->destroyed_ = true; });
}

BodyChunk ScriptedBodySource::next(const base::CancellationToken& token) {
  // Every call is counted first, including calls that then block.
  probe_->update([&] { ++probe_->calls_; });
  if (at_ < steps_.size() && steps_[at_].kind != SourceStep::Kind::Silent) {
    // The step is used up and its data moved out, so each step gives its data once. A step of any
    // kind other than Bytes or Fail gives end.
    SourceStep& step = steps_[at_++];
    switch (step.kind) {
      case SourceStep::Kind::Bytes: return BodyChunk::bytes(std::move(step.data));
      case SourceStep::Kind::Fail: return BodyChunk::failed(std::move(step.data));
      default: return BodyChunk::end();
    }
  }
  // A Silent step, or a call after the last step, moves past at most one step and then blocks
  // until the token is cancelled, with no deadline. silent_ stays true during the wait. For
  // example, with steps {Bytes "a", Silent, Bytes "b"}: the first call gives "a", the second
  // blocks and then gives cancelled, and the third gives "b".
  if (at_ < steps_.size()) ++at_;
  probe_->update([&] { probe_->silent_ = true; });
  token.wait_until(base::kNoDeadline);
  probe_->update([&] { probe_->silent_ = false; });
  return BodyChunk::cancelled();
}

// Each chunk becomes a Bytes step, followed by one End step. For example, {"a","b"} gives Bytes a,
// Bytes b, End.
std::vector<SourceStep> body_steps(const std::vector<std::string>& chunks) {
  std::vector<SourceStep> steps;
  for (const std::string& chunk : chunks) steps.push_back(SourceStep::bytes(chunk));
  steps.push_back(SourceStep::end());
  return steps;
}

std::vector<StreamItem> drain(ProviderEventStream& stream) {
  base::CancellationToken watchdog;
  // The timer cancels the watchdog after 10 s. A stream that never ends then wakes from next with
  // StreamStop::Woken, so the test fails instead of hanging.
  std::thread timer([watchdog] { watchdog.wait_for(std::chrono::seconds(10)); watchdog.cancel(); });
  std::vector<StreamItem> items;
  for (;;) {
    // next gives either an item or a stop reason. Items are kept in order. Any stop ends the loop,
    // but only Woken is reported as a failure.
    auto item = stream.next(watchdog);
    if (item) {
      items.push_back(std::move(*item));
      continue;
    }
    if (item.error() == StreamStop::Woken) ADD_FAILURE() << "stream did not end within 10 s";
    break;
  }
  // Cancelling before the join lets the timer's wait end, so the join can return.
  watchdog.cancel();
  timer.join();
  return items;
}

}  // namespace zavik::runtime::testing
