// What a model endpoint can make one stream cost: the longest line, the text kept for reading a
// body that turns out not to be streamed, and the answer past the call's output limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "json/parse.h"
#include "stream_support.h"
#include "zavik/runtime/sse_data_lines.h"

namespace zavik::runtime {
namespace {

using testing::parse_chunks;
using testing::parse_whole;

constexpr auto kOpenAi = StreamProtocolKind::OpenAiCompatible;
constexpr auto kAnthropic = StreamProtocolKind::Anthropic;
const std::string kOverlong = "error:provider response was malformed: stream line is longer than 24 MiB";
const std::string kDone = "data: [DONE]\n\n";

std::string chunk(const std::string& json) { return "data: " + json + "\n\n"; }
std::string content(const std::string& text) { return chunk(R"({"choices":[{"index":0,"delta":{"content":")" + text + "\"}}]}"); }
std::string reasoning(const std::string& text) {
  return chunk(R"({"choices":[{"index":0,"delta":{"reasoning_content":")" + text + "\"}}]}");
}
std::string anthropic_text(const std::string& text) {
  return chunk(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}");
}

// The body in pieces of `size` bytes.
std::vector<std::string> pieces(const std::string& body, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
  return out;
}

// A data line of exactly `length` bytes before its line feed, carrying `x`s as content.
std::string content_line_of(std::size_t length) {
  const std::string head = R"(data: {"choices":[{"index":0,"delta":{"content":")";
  const std::string tail = R"("}}]})";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail + "\n";
}

TEST(StreamBounds, ALineLongerThanTheLimitEndsTheStreamAsMalformed) {
  struct Case {
    std::string name;
    StreamProtocolKind kind;
    std::string body;
    std::vector<std::string> items;
  };
  const std::size_t line_head = std::string(R"(data: {"choices":[{"index":0,"delta":{"content":")").size() + 5;
  const std::vector<Case> cases = {
      {"a content line at the limit is read", kOpenAi, content_line_of(kMaxLineBytes) + kDone,
       {"text:" + std::string(kMaxLineBytes - line_head, 'x'), "done:0/0"}},
      {"one byte more is not, and what came before stays sent", kOpenAi,
       content("before") + content_line_of(kMaxLineBytes + 1) + kDone, {"text:before", kOverlong}},
      {"a line that never ends", kOpenAi, content("before") + "data: {\"choices\":" + std::string(kMaxLineBytes, ' '),
       {"text:before", kOverlong}},
      {"a comment line counts too", kAnthropic, ": " + std::string(kMaxLineBytes, '-') + "\n", {kOverlong}},
      {"a line of white space counts too, even before any data line", kOpenAi,
       std::string(kMaxLineBytes + 1, ' ') + "\n" + content("after") + kDone, {kOverlong}},
      {"a line feed inside the limit starts a new count", kOpenAi,
       ": " + std::string(kMaxLineBytes - 4, '-') + "\n" + content_line_of(kMaxLineBytes) + kDone,
       {"text:" + std::string(kMaxLineBytes - line_head, 'x'), "done:0/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t size : {std::size_t{16384}, std::size_t{7} << 20, c.body.size()}) {
      auto items = parse_chunks(c.kind, pieces(c.body, size));
      ASSERT_EQ(items.size(), c.items.size()) << "pieces of " << size;
      for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].size(), c.items[i].size()) << "pieces of " << size << ", item " << i;
        EXPECT_TRUE(items[i] == c.items[i]) << "pieces of " << size << ", item " << i << ": "
                                            << items[i].substr(0, 120);
      }
    }
  }
}

// A body without data lines is read as one JSON document, but only what that reading needs is
// kept: whatever the body, the outcome is what the JSON reader says of the whole trimmed text.
TEST(StreamBounds, AnUnstreamedBodyIsReadAsTheWholeTextWouldBe) {
  std::string keep_alive;
  for (int i = 0; i < 2000; ++i) keep_alive += ": keep-alive\n";
  const std::vector<std::string> bodies = {
      keep_alive,
      "\n\n  \t\r\n",
      "",
      "\xE3\x80\x80\xC2\xA0  x y z",                                // Unicode white space, then an unknown word
      "\xEF\xBB\xBF{\"choices\":[{\"message\":{\"content\":\"a\"}}]}",  // a byte order mark is no white space
      "  \n[1, 2",
      "nul",
      "12 34",
      "\"text\"",
      "-",
      "\xFF\xFE",
      "event: message\n\n",
      "\n  {\n  \"choices\": [\n    {\"message\": {\"content\": \"hi\"}}\n  ]\n}\n\n",
      "{\"choices\":[{\"message\":{\"content\":\"hi\"}}]} trailing",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    std::vector<std::string> expected;
    auto parsed = json::parse(base::trim_unicode(base::to_utf8_lossy(body)));
    if (!parsed) {
      expected = {"error:provider response was malformed: " + parsed.error().render()};
    } else {
      expected = parse_whole(kOpenAi, body);  // read whole: the same text, or an answer
      ASSERT_FALSE(expected.empty());
    }
    EXPECT_EQ(parse_whole(kOpenAi, body), expected);
    EXPECT_EQ(parse_chunks(kOpenAi, pieces(body, 1)), expected);
    EXPECT_EQ(parse_chunks(kOpenAi, pieces(body, 5)), expected);
  }
  EXPECT_EQ(parse_whole(kOpenAi, "\n  {\n  \"choices\": [\n    {\"message\": {\"content\": \"hi\"}}\n  ]\n}\n\n"),
            (std::vector<std::string>{"text:hi", "done:0/0"}));

  // Past the line limit in all, though no line is: the body is not kept, and its reading fails.
  std::string spaced = "{\n";
  const std::string row(1023, ' ');
  while (spaced.size() <= kMaxLineBytes) spaced += row + "\n";
  spaced += "}";
  EXPECT_EQ(parse_chunks(kOpenAi, pieces(spaced, 65536)),
            (std::vector<std::string>{"error:provider response was malformed: unstreamed response is longer than 24 MiB"}));
  // A data line after all that still makes the body a stream.
  EXPECT_EQ(parse_chunks(kOpenAi, pieces(spaced + "\n" + content("late") + kDone, 65536)),
            (std::vector<std::string>{"text:late", "done:0/0"}));
}

// The call's output limit allows twice its tokens by the calibrated estimate (four ASCII
// characters or one other character a token). The piece that passes it is cut at a character
// and the message ends there, billed at the limit, as a provider's length stop ends it.
TEST(StreamBounds, AnAnswerPastItsAllowanceEndsThereAsALengthStop) {
  struct Case {
    std::string name;
    StreamProtocolKind kind;
    std::uint64_t limit;
    std::string body;
    std::vector<std::string> items;
  };
  const std::string ten = "0123456789";
  const std::string bad_args =
      "error:provider response was malformed: " + json::parse("{\"path\":\"a.tx").error().render();
  const std::vector<Case> cases = {
      {"cut inside a piece; later pieces never read", kOpenAi, 4,
       content(ten) + content(ten) + content(ten) + content(ten) + content(ten) + kDone,
       {"text:" + ten, "text:" + ten, "text:" + ten, "text:01", "done:0/4"}},
      {"reported usage is kept, the output billed at the limit", kOpenAi, 4,
       chunk(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})") + content(ten + ten + ten + ten) +
           kDone,
       {"text:" + ten + ten + ten + "01", "done:7/4"}},
      {"exactly the allowance is no stop", kOpenAi, 4,
       content(ten + ten + ten + "01") + chunk(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})") +
           kDone,
       {"text:" + ten + ten + ten + "01", "done:7/2"}},
      {"a piece that no longer fits at all sends nothing", kOpenAi, 1, content("abcdefgh") + content("i") + kDone,
       {"text:abcdefgh", "done:0/1"}},
      {"other characters count one each, cut between characters", kOpenAi, 2,
       content("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE5\x92\x8C") + kDone,
       {"text:\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", "done:0/2"}},
      {"reasoning counts", kOpenAi, 2, reasoning("aaaaaaaaaaaa") + content("bbbbbbbb") + kDone,
       {"reasoning:aaaaaaaaaaaa", "text:bbbb", "done:0/2"}},
      {"a tool call cut in its arguments is malformed, as a provider's would be", kOpenAi, 4,
       chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file","arguments":"{\"path\""}}]}}]})") +
           chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":\"a.txt\"}"}}]}}]})") +
           kDone,
       {bad_args}},
      {"tool-call pieces without text still count", kOpenAi, 2,
       std::string() + chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"search"}}]}}]})") +
           chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1}]}}]})") +
           chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":2}]}}]})") +
           chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":3}]}}]})") + kDone,
       {"tool:c:search:{}", "error:provider response was malformed: model requested a tool that was not offered"}},
      {"anthropic: a finished tool call stays, the text is cut, usage so far kept", kAnthropic, 4,
       chunk(R"({"type":"message_start","message":{"usage":{"input_tokens":25}}})") +
           chunk(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"read_file","input":{}}})") +
           chunk(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
           chunk(R"({"type":"content_block_stop","index":1})") + anthropic_text(ten) + anthropic_text(ten + ten) +
           anthropic_text(ten) + chunk(R"({"type":"message_stop"})"),
       {"tool:t1:read_file:{}", "text:" + ten, "text:0", "done:25/4"}},  // one ASCII character short of 8 tokens
      {"anthropic: an empty text piece within the allowance is still sent", kAnthropic, 4,
       anthropic_text("") + chunk(R"({"type":"message_stop"})"), {"text:", "done:0/0"}},
      {"anthropic: a signature that does not fit whole is not sent", kAnthropic, 1,
       anthropic_text("abcd") +
           chunk(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-long"}})") +
           chunk(R"({"type":"message_stop"})"),
       {"text:abcd", "done:0/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_whole(c.kind, c.body, testing::default_tools(), c.limit), c.items);
    EXPECT_EQ(parse_chunks(c.kind, pieces(c.body, 3), testing::default_tools(), c.limit), c.items);
  }
}

}  // namespace
}  // namespace zavik::runtime
