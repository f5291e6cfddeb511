// OpenAI-compatible stream parsing: each case is a body and the whole item list it gives,
// terminal item and exact texts included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_support.h"

namespace zavik::runtime {
namespace {

using testing::parse_whole;

// Each case pairs a body with the full list of described items it must give, in order. A case may
// give a fourth member to replace the offered tool names, as the empty-list case does with {}.
struct OpenAiCase {
  std::string name;
  std::string body;
  std::vector<std::string> items;
  // The names the protocol may accept as tool calls. Any call whose name is not in this list ends
  // the stream with kNotOffered.
  std::vector<std::string> tools = testing::default_tools();
};

// One data line per chunk object.
std::string chunk(const std::string& json) { return "data: " + json + "\n\n"; }
// Puts the fields into a chunk with one choice at index 0. For example, delta(R"("content":"a")")
// gives the line data: {"choices":[{"index":0,"delta":{"content":"a"}}]} followed by a blank line.
std::string delta(const std::string& fields) { return chunk(R"({"choices":[{"index":0,"delta":{)" + fields + "}}]}"); }
// The fields become the one element of tool_calls. A caller can close the braces and open new ones
// inside fields to add more elements, as the case `"index":0}, 7, {"index":0` does.
std::string tool_piece(const std::string& fields) { return delta(R"("tool_calls":[{)" + fields + "}]"); }
// The terminator. The cases show that nothing after it is parsed, not even a payload that is not
// JSON.
const std::string kDone = "data: [DONE]\n\n";
// The described error item for a tool name that was not offered. It is always the last item, and
// no done item follows it.
const std::string kNotOffered = "error:provider response was malformed: model requested a tool that was not offered";

// Within one delta, items come out as text, reasoning and then signature, whatever the key order.
// A successful stream always ends with done, which shows 0/0 when no usable usage arrived. A count
// is taken only if it is a non-negative integer written without a fraction or exponent. An invalid
// usage chunk leaves the earlier counts in place, which is why 5/6 survives the two bad chunks. A
// payload that is not JSON ends the stream with the parser's message and no done item.
TEST(OpenAiStream, PayloadsGiveTheirItemsInOrder) {
  const std::vector<OpenAiCase> cases = {
      {"two content pieces, no usage", delta(R"("content":"Hel")") + delta(R"("content":"lo")") + kDone,
       {"text:Hel", "text:lo", "done:0/0"}},
      {"content, reasoning and signature of one chunk in that order",
       delta(R"("reasoning_signature":"sig","reasoning_content":"think","content":"say")") + kDone,
       {"text:say", "reasoning:think", "signature:sig", "done:0/0"}},
      {"empty content and reasoning send nothing; an empty signature is sent",
       delta(R"("content":"","reasoning_content":"","reasoning_signature":"")") + kDone,
       {"signature:", "done:0/0"}},
      {"values of other types are ignored",
       delta(R"("content":5,"reasoning_content":null,"reasoning_signature":["s"],"tool_calls":{"index":0})") +
           kDone,
       {"done:0/0"}},
      {"only the first choice is read",
       chunk(R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})") + kDone,
       {"text:first", "done:0/0"}},
      {"usage from a final chunk with no choices; null usage changes nothing",
       delta(R"("content":"a")") + chunk(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":34}})") +
           chunk(R"({"choices":[],"usage":null})") + kDone,
       {"text:a", "done:12/34"}},
      {"negative, fractional and exponent counts are not taken",
       chunk(R"({"usage":{"prompt_tokens":5,"completion_tokens":6}})") +
           chunk(R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})") +
           chunk(R"({"usage":{"prompt_tokens":1e1,"completion_tokens":"7"}})") + kDone,
       {"done:5/6"}},
      {"a body without [DONE] is finished at its end", delta(R"("content":"x")"), {"text:x", "done:0/0"}},
      {"lines after [DONE] are never read", delta(R"("content":"x")") + kDone + "data: not json\n" + delta(R"("content":"y")"),
       {"text:x", "done:0/0"}},
      {"an error object is not read", chunk(R"({"error":{"message":"overloaded"}})") + delta(R"("content":"x")") + kDone,
       {"text:x", "done:0/0"}},
      {"a payload that is not JSON", delta(R"("content":"x")") + "data: {\"choices\":\n" + kDone,
       {"text:x", "error:provider response was malformed: EOF while parsing a value at line 1 column 11"}},
      {"a bare data line is an empty payload", "data:\n" + kDone,
       {"error:provider response was malformed: EOF while parsing a value at line 1 column 0"}},
  };
  for (const OpenAiCase& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_whole feeds each body as a single chunk, so these cases test only the content of the
    // payloads, not how the body is cut.
    EXPECT_EQ(parse_whole(StreamProtocolKind::OpenAiCompatible, c.body, c.tools), c.items);
  }
}

// Pieces are gathered per index: id, name and arguments strings are joined across pieces, so "sea"
// then "rch" gives search and a repeated id gives c1c1c1. Calls are sent after every other item,
// in ascending index order, just before done. Missing arguments become {}. Arguments are parsed as
// JSON and written out again, so " 5 " becomes 5. A -1, a string or a fractional index counts as
// no index and goes to index 0. When a call fails, only the lower-index calls before it are still
// sent.
TEST(OpenAiStream, ToolCallsAreAssembledFromPiecesAndSentAtTheEnd) {
  const std::vector<OpenAiCase> cases = {
      {"one call over three chunks",
       tool_piece(R"("index":0,"id":"call_1","function":{"name":"read_file"})") +
           tool_piece(R"("index":0,"function":{"arguments":"{\"path\":"})") +
           tool_piece(R"("index":0,"function":{"arguments":"\"a.txt\"}"})") + delta(R"("content":"after")") + kDone,
       {"text:after", "tool:call_1:read_file:{\"path\":\"a.txt\"}", "done:0/0"}},
      {"indexes 1 and 0 are delivered as 0, 1",
       tool_piece(R"("index":1,"id":"b","function":{"name":"search","arguments":"{}"})") +
           tool_piece(R"("index":0,"id":"a","function":{"name":"read_file","arguments":"[1]"})") + kDone,
       {"tool:a:read_file:[1]", "tool:b:search:{}", "done:0/0"}},
      {"pieces without a usable index all go to index 0",
       tool_piece(R"("id":"x","function":{"name":"sea"})") + tool_piece(R"("index":-1,"function":{"name":"rch"})") +
           tool_piece(R"("index":"1","function":{"arguments":"\"s\""})") + tool_piece(R"("index":1.0)") + kDone,
       {"tool:x:search:\"s\"", "done:0/0"}},
      {"a repeated id is concatenated",
       tool_piece(R"("index":0,"id":"c1","function":{"name":"search"})") + tool_piece(R"("index":0,"id":"c1")") +
           tool_piece(R"("index":0,"id":"c1")") + kDone,
       {"tool:c1c1c1:search:{}", "done:0/0"}},
      {"arguments that never arrive are the empty object; the id may be empty",
       tool_piece(R"("index":0,"function":{"name":"search"})") + kDone, {"tool::search:{}", "done:0/0"}},
      {"any JSON value is accepted as arguments",
       tool_piece(R"("index":0,"id":"n","function":{"name":"search","arguments":" 5 "})") + kDone,
       {"tool:n:search:5", "done:0/0"}},
      {"a name not offered fails after the lower-index calls, with no done",
       tool_piece(R"("index":0,"id":"a","function":{"name":"search"})") +
           tool_piece(R"("index":1,"id":"b","function":{"name":"delete_all"})") +
           tool_piece(R"("index":2,"id":"c","function":{"name":"search"})") + kDone,
       {"tool:a:search:{}", kNotOffered}},
      {"names are compared byte for byte",
       tool_piece(R"("index":0,"function":{"name":"Search"})") + kDone, {kNotOffered}},
      {"an element that is not an object makes an unnamed call", tool_piece(R"("index":0}, 7, {"index":0)") + kDone,
       {kNotOffered}},
      {"an empty offered list refuses every call",
       tool_piece(R"("index":0,"function":{"name":"search"})") + kDone, {kNotOffered}, {}},
      {"arguments that are not JSON",
       tool_piece(R"("index":0,"id":"a","function":{"name":"search"})") +
           tool_piece(R"("index":1,"id":"b","function":{"name":"search","arguments":"{\"q\":"})") + kDone,
       {"tool:a:search:{}", "error:provider response was malformed: EOF while parsing a value at line 1 column 5"}},
  };
  for (const OpenAiCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_whole(StreamProtocolKind::OpenAiCompatible, c.body, c.tools), c.items);
  }
}

// A body without data lines is parsed as one whole completion. choices[0].message must be present,
// but it may be null. Tool calls are taken in array order whatever their index field. Arguments
// given as an object instead of a string become {}. A negative count reads as 0, which gives
// done:3/0. Comment and event lines, or a data line with no final LF, do not make the body a
// stream, so the JSON parser fails at its first byte.
TEST(OpenAiStream, ABodyWithoutDataLinesIsReadAsOneAnswer) {
  const std::vector<OpenAiCase> cases = {
      {"content, positional tool calls, object arguments replaced, usage",
       R"({"choices":[{"message":{"content":"done","tool_calls":[
            {"index":5,"id":"t0","function":{"name":"search","arguments":"{\"q\":1}"}},
            {"function":{"name":"read_file","arguments":{"path":"x"}}}]}}],
          "usage":{"prompt_tokens":3,"completion_tokens":-4}})",
       {"text:done", "tool:t0:search:{\"q\":1}", "tool::read_file:{}", "done:3/0"}},
      {"white space around the document", "\r\n  {\"choices\":[{\"message\":{\"content\":\"\"}}]} \n\n", {"done:0/0"}},
      {"comments and event lines alone still are no data lines",
       ": ping\nevent: x\n{\"choices\":[{\"message\":{}}]}",
       {"error:provider response was malformed: expected value at line 1 column 1"}},
      {"a message that is not an object is still present", R"({"choices":[{"message":null}]})", {"done:0/0"}},
      {"no message", R"({"choices":[{"delta":{"content":"x"}}]})",
       {"error:provider response was malformed: missing choices[0].message"}},
      {"not JSON", "<html>Bad gateway</html>",
       {"error:provider response was malformed: expected value at line 1 column 1"}},
      {"an empty body", "", {"error:provider response was malformed: EOF while parsing a value at line 1 column 0"}},
      {"a single data line without a final line feed",
       R"(data: {"choices":[{"delta":{"content":"x"}}]})",
       {"error:provider response was malformed: expected value at line 1 column 1"}},
      {"a tool name not offered", R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"rm"}}]}}]})",
       {kNotOffered}},
  };
  for (const OpenAiCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_whole(StreamProtocolKind::OpenAiCompatible, c.body, c.tools), c.items);
  }
}

}  // namespace
}  // namespace zavik::runtime
