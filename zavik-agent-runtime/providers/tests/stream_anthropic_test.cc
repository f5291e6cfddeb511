// Anthropic stream parsing: each case is a body and the whole item list it gives, terminal
// item and exact texts included; and the required-text lookup its errors come from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "stream_support.h"
#include "zavik/runtime/required_text.h"

namespace zavik::runtime {
namespace {

using testing::parse_whole;

// One parse case: the body is parsed whole and must give exactly `items`. `tools` is the offered
// list; it defaults to default_tools(), and a fourth initializer such as {} replaces it.
struct AnthropicCase {
  std::string name;
  std::string body;
  std::vector<std::string> items;
  std::vector<std::string> tools = testing::default_tools();
};

// Each event becomes one SSE data line followed by a blank line. No event: line is written,
// because the parser reads only the JSON type.
std::string event(const std::string& json) { return "data: " + json + "\n\n"; }
std::string start(int input_tokens) {
  // start(25) sets the input count that shows as the first number in "done:25/7".
  return event(R"({"type":"message_start","message":{"usage":{"input_tokens":)" + std::to_string(input_tokens) + "}}}");
}
std::string text(const std::string& t) {
  // `t` is spliced into a JSON string without escaping, so callers pass only text with no quotes
  // or backslashes.
  return event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t + "\"}}");
}
// `input` is spliced in as raw JSON. The default "{}" gives an empty object, and callers pass
// "null" or "7" to test other inputs.
std::string tool_start(int index, const std::string& id, const std::string& name, const std::string& input = "{}") {
  return event(R"({"type":"content_block_start","index":)" + std::to_string(index) +
               R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input +
               "}}");
}
// The piece sits inside a JSON string, so quotes in it must arrive escaped. The C++ literal
// "{\\\"q\\\":" puts {\"q\": on the wire, which the event decodes to {"q":.
std::string json_piece(int index, const std::string& piece) {
  return event(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
               R"(,"delta":{"type":"input_json_delta","partial_json":")" + piece + "\"}}");
}
std::string block_stop(int index) {
  return event(R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
std::string output_tokens(int n) {
  // The output count here becomes the second number of done, for example output_tokens(7) gives
  // "done:25/7".
  return event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":)" +
               std::to_string(n) + "}}");
}
const std::string kStop = event(R"({"type":"message_stop"})");
const std::string kNotOffered = "error:provider response was malformed: model requested a tool that was not offered";
const std::string kNoStop = "error:provider response was malformed: anthropic stream ended without message_stop";

TEST(AnthropicStream, EventsGiveTheirItemsInOrder) {
  const std::vector<AnthropicCase> cases = {
      {"text deltas with usage", start(25) + text("Hel") + text("lo") + output_tokens(7) + kStop,
       {"text:Hel", "text:lo", "done:25/7"}},
      {"start without usage sets 0; message_delta without usage keeps the count",
       start(9) + output_tokens(4) + event(R"({"type":"message_start","message":{}})") +
           event(R"({"type":"message_delta","usage":{"output_tokens":-1}})") +
           event(R"({"type":"message_delta","delta":{}})") + kStop,
       {"done:0/4"}},
      {"thinking block: start and stop send nothing, its pieces do",
       event(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
           event(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})") +
           event(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":""}})") +
           block_stop(0) + kStop,
       {"reasoning:hmm", "signature:", "done:0/0"}},
      {"an empty text delta is sent", text("") + kStop, {"text:", "done:0/0"}},
      {"other event and delta types change nothing; the event name is never used",
       "event: message_stop\n" + event(R"({"type":"ping"})") + event(R"({"type":5})") + event("[1]") +
           event(R"({"type":"content_block_delta","delta":{"type":"citations_delta","text":"x"}})") +
           event(R"({"type":"content_block_delta","delta":{"type":7}})") + text("x") + kStop,
       {"text:x", "done:0/0"}},
      {"an error event after text", text("a") + event(R"({"type":"error","error":{"type":"overloaded_error"}})") + text("b"),
       {"text:a", "stream_error:provider_stream_error"}},
      {"lines after message_stop are never read", text("a") + kStop + "data: not json\n", {"text:a", "done:0/0"}},
      {"the body ends without message_stop", start(3) + text("a") + output_tokens(2), {"text:a", kNoStop}},
      {"an empty body", "", {kNoStop}},
      {"a payload that is not JSON", text("a") + "data: {\"type\"\n",
       {"text:a", "error:provider response was malformed: EOF while parsing an object at line 1 column 7"}},
      {"text_delta without text", event(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})"),
       {"error:provider response was malformed: missing /delta/text"}},
      {"thinking_delta without thinking", event(R"({"type":"content_block_delta","delta":{"type":"thinking_delta"}})"),
       {"error:provider response was malformed: missing /delta/thinking"}},
      {"signature_delta without signature",
       event(R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":null}})"),
       {"error:provider response was malformed: missing /delta/signature"}},
  };
  // SCOPED_TRACE tags each failure with the case name, since all cases share one loop.
  for (const AnthropicCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_whole(StreamProtocolKind::Anthropic, c.body, c.tools), c.items);
  }
}

TEST(AnthropicStream, ToolUseBlocksBecomeCallsAtTheirStopOrAtMessageStop) {
  const std::vector<AnthropicCase> cases = {
      {"pieces parsed as one document, sent at the block's stop before later text",
       tool_start(1, "tu_1", "search") + json_piece(1, "{\\\"q\\\":") + json_piece(1, " \\\"x\\\"") +
           json_piece(1, "}") + block_stop(1) + text("after") + kStop,
       {"tool:tu_1:search:{\"q\":\"x\"}", "text:after", "done:0/0"}},
      {"blocks that never stop are sent at message_stop in ascending index order",
       tool_start(2, "b", "search") + tool_start(0, "a", "read_file") + text("t") + kStop,
       {"text:t", "tool:a:read_file:{}", "tool:b:search:{}", "done:0/0"}},
      {"a whole input at the start stays; absent or null input is empty",
       tool_start(0, "a", "search", R"({"q":[1,2]})") + block_stop(0) +
           event(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"search"}})") +
           block_stop(1) + tool_start(2, "c", "search", "null") + block_stop(2) + tool_start(3, "d", "search", "7") +
           block_stop(3) + kStop,
       {"tool:a:search:{\"q\":[1,2]}", "tool:b:search:{}", "tool:c:search:{}", "tool:d:search:7", "done:0/0"}},
      {"pieces append to an input given whole", tool_start(0, "a", "search", "1") + json_piece(0, "2") + block_stop(0) + kStop,
       {"tool:a:search:12", "done:0/0"}},
      {"a later start at the same index replaces the earlier block",
       tool_start(0, "old", "search") + json_piece(0, "[") + tool_start(0, "new", "read_file") + block_stop(0) + kStop,
       {"tool:new:read_file:{}", "done:0/0"}},
      {"a missing or unusable index is 0",
       event(R"({"type":"content_block_start","index":"1","content_block":{"type":"tool_use","id":"a","name":"search"}})") +
           event(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"[3]"}})") +
           event(R"({"type":"content_block_stop","index":-2})") + kStop,
       {"tool:a:search:[3]", "done:0/0"}},
      {"a stop without a tool block sends nothing; other block types are ignored",
       event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","id":5}})") + block_stop(0) +
           block_stop(4) + kStop,
       {"done:0/0"}},
      {"a delta before its block's start", tool_start(0, "a", "search") + json_piece(1, "{}"),
       {"error:provider response was malformed: tool delta preceded tool start"}},
      {"a delta whose block has stopped", tool_start(0, "a", "search") + block_stop(0) + json_piece(0, "{}"),
       {"tool:a:search:{}", "error:provider response was malformed: tool delta preceded tool start"}},
      {"a tool start without id",
       event(R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"search"}})"),
       {"error:provider response was malformed: missing /content_block/id"}},
      {"a tool start without name",
       event(R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"a","name":1}})"),
       {"error:provider response was malformed: missing /content_block/name"}},
      {"a json piece that is not text",
       tool_start(0, "a", "search") + event(R"({"type":"content_block_delta","delta":{"type":"input_json_delta"}})"),
       {"error:provider response was malformed: missing /delta/partial_json"}},
      {"a name not offered, at its stop", tool_start(0, "a", "search") + block_stop(0) + tool_start(1, "b", "rm") +
                                              block_stop(1) + kStop,
       {"tool:a:search:{}", kNotOffered}},
      {"a name not offered, at message_stop after the lower index",
       tool_start(3, "c", "rm") + tool_start(1, "a", "search") + kStop, {"tool:a:search:{}", kNotOffered}},
      {"an empty offered list refuses every call", tool_start(0, "a", "search") + block_stop(0), {kNotOffered}, {}},
      {"arguments that are not JSON", tool_start(0, "a", "search") + json_piece(0, "{\\\"q\\\":") + block_stop(0),
       {"error:provider response was malformed: EOF while parsing a value at line 1 column 5"}},
      {"open blocks are dropped when the body ends early", tool_start(0, "a", "search") + text("x"), {"text:x", kNoStop}},
  };
  for (const AnthropicCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_whole(StreamProtocolKind::Anthropic, c.body, c.tools), c.items);
  }
}

TEST(RequiredText, GivesTheStringOrMissingWithThePointerAsGiven) {
  // A "text" value that is a number counts as missing; an empty string counts as present.
  auto doc = json::parse(R"({"delta":{"text":5,"empty":"","a/b":"slash","list":["zero"]}})");
  ASSERT_TRUE(doc);
  // The error repeats the pointer exactly as given. "/delta/list/00" is missing because of its
  // leading zero, and "delta" is missing because it lacks the leading slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/delta/text", "provider response was malformed: missing /delta/text"},
      {"/delta/nothing", "provider response was malformed: missing /delta/nothing"},
      {"/delta", "provider response was malformed: missing /delta"},
      {"/delta/list/00", "provider response was malformed: missing /delta/list/00"},
      {"delta", "provider response was malformed: missing delta"},
  };
  for (const auto& [pointer, error] : cases) {
    auto found = required_text_at(*doc, pointer);
    // ASSERT_FALSE stops the test on a wrong case before found.error() is read from a value that
    // holds no error.
    ASSERT_FALSE(found) << pointer;
    EXPECT_EQ(format_provider_error(found.error()), error);
  }
  EXPECT_EQ(required_text_at(*doc, "/delta/empty"), "");
  // "~1" in a pointer stands for "/", so this finds the key "a/b".
  EXPECT_EQ(required_text_at(*doc, "/delta/a~1b"), "slash");
  EXPECT_EQ(required_text_at(*doc, "/delta/list/0"), "zero");
}

}  // namespace
}  // namespace zavik::runtime
