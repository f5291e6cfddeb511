// The event-stream frame cutter fed chunk lists, the frame-to-event rules, and the size limits.
// Everything here is pure: the splits that a socket would make at random are made on purpose.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "talvo/shell/stream_event.h"
#include "talvo/shell/stream_frames.h"

namespace talvo::shell {
namespace {

// Frames kept up to the point of failure, plus the error and where it happened.
struct Cut {
  std::vector<std::string> frames;
  std::optional<std::string> error;
  std::size_t failed_chunk = 0;  // index of the chunk whose feed failed (chunks.size(): finish)
};

// Feeds the chunks in order and stops at the first feed that fails, recording its index. finish
// runs only after every feed has succeeded, and its failure is recorded as chunks.size(). For
// example, three chunks with a failing finish give 3.
Cut cut(const std::vector<std::string>& chunks) {
  Cut out;
  StreamFrames frames;
  // Copies each frame into out, so the result does not depend on how long the view stays valid.
  const FrameHandler keep = [&out](std::string_view f) -> std::expected<void, std::string> {
    out.frames.emplace_back(f);
    return {};
  };
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (auto fed = frames.feed(chunks[i], keep); !fed) {
      out.error = fed.error();
      out.failed_chunk = i;
      return out;
    }
  }
  if (auto done = frames.finish(keep); !done) {
    out.error = done.error();
    out.failed_chunk = chunks.size();
  }
  return out;
}

// Pieces of `size` bytes, the last one shorter. For example, 10 bytes in fours give 4, 4 and 2. An
// empty body gives no pieces.
std::vector<std::string> in_pieces(std::string_view body, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += size) out.emplace_back(body.substr(i, size));
  return out;
}

using Frames = std::vector<std::string>;
// The text names kStreamFrameLimit, which is 1 MiB.
const std::string kFrameTooLong = "Local API stream frame exceeded 1048576 bytes";

// Separators are "\n\n" and "\r\n\r\n", whichever starts first. In "x\r\n\n\r\n\r\n" the LF pair
// at offset 2 starts before the CRLF pair at 4, giving "x\r", and the CRLF pair then closes an
// empty frame. A leftover LF joins the next frame ("\nb"). A final frame needs no separator, but
// white space alone after the last separator is dropped.
TEST(RelayFrames, CutsAtTheFirstSeparatorWhateverTheSplit) {
  struct Case {
    const char* name;
    std::string body;
    Frames frames;
  } cases[] = {
      {"line feed pairs", "data: 1\n\ndata: 2\n\n", {"data: 1", "data: 2"}},
      {"CRLF pairs", "data: 1\r\n\r\ndata: 2\r\n\r\n", {"data: 1", "data: 2"}},
      {"mixed: CRLF pair first", "a\r\n\r\nb\n\nc", {"a", "b", "c"}},
      {"mixed: the LF pair inside a CRLF run starts first", "x\r\n\n\r\n\r\n", {"x\r", ""}},
      {"a lone CR separates nothing", "a\r\rb\n\n", {"a\r\rb"}},
      {"CR LF CR is not a separator", "a\r\n\rb\n\n", {"a\r\n\rb"}},
      {"last frame without a blank line", "data: 1\n\ndata: 2", {"data: 1", "data: 2"}},
      {"only white space after the last separator", "data: 1\n\n \t\r\n\f", {"data: 1"}},
      {"an empty frame between separators", "a\n\n\n\nb\n\n", {"a", "", "b"}},
      {"three line feeds", "a\n\n\nb", {"a", "\nb"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut({c.body}).frames, c.frames) << c.name << ", whole";
    EXPECT_EQ(cut(in_pieces(c.body, 1)).frames, c.frames) << c.name << ", byte by byte";
    // Every split point, so each separator is also cut between two chunks.
    for (std::size_t at = 1; at < c.body.size(); ++at) {
      const Cut two = cut({c.body.substr(0, at), c.body.substr(at)});
      EXPECT_EQ(two.frames, c.frames) << c.name << ", split at " << at;
      EXPECT_FALSE(two.error) << c.name;
    }
  }
}

// A frame of exactly the limit passes however its separator is split. One byte more fails at the
// chunk that brings it in. In 4 KiB chunks that byte starts chunk 256, since 1048576 / 4096 = 256.
// A lone trailing LF is not a separator, so "1 MiB + \n" fails only at finish, index 1.
TEST(RelayFrames, FrameLimitHoldsWhereverTheChunksEnd) {
  const std::string at_limit(kStreamFrameLimit, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool passes;
    std::size_t failed_chunk = 0;
  } cases[] = {
      {"1 MiB frame in 4 KiB chunks", in_pieces(at_limit + "\n\nz", 4096), true},
      {"1 MiB frame, the separator split", {at_limit + "\n", "\n"}, true},
      {"1 MiB frame, CRLF pair split", {at_limit + "\r\n\r", "\n"}, true},
      {"1 MiB frame, CRLF pair split early", {at_limit + "\r", "\n\r\n"}, true},
      {"1 MiB frame ending the body", {at_limit}, true},
      {"1 MiB + 1 frame", {at_limit + "x\n\n"}, false, 0},
      {"1 MiB + 1 frame in 4 KiB chunks", in_pieces(at_limit + "x\n\n", 4096), false, 256},
      {"1 MiB + 1 unterminated", {at_limit + "x"}, false, 0},
      {"1 MiB frame and a line feed ending the body", {at_limit + "\n"}, false, 1},
      // No separator in sight: the stream fails once the buffer cannot hold a frame any more,
      // not when the body ends.
      {"no separator", {at_limit, "x", std::string(1 << 20, 'x')}, false, 1},
      {"a too long frame after a short one", {"a\n\n" + at_limit + "xy"}, false, 0},
  };
  for (const auto& c : cases) {
    const Cut r = cut(c.chunks);
    if (c.passes) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error.value_or("");
      ASSERT_FALSE(r.frames.empty()) << c.name;
      EXPECT_EQ(r.frames[0].size(), kStreamFrameLimit) << c.name;
    } else {
      EXPECT_EQ(r.error, kFrameTooLong) << c.name;
      EXPECT_EQ(r.failed_chunk, c.failed_chunk) << c.name;
    }
  }
}

// Before the end, bytes past the limit pass only while they could still be the start of a
// separator closing the frame at the limit: "\n", "\r", "\r\n" or "\r\n\r". Once the body has
// ended, any byte past the limit fails, even "\n". An empty buffer passes.
TEST(RelayFrames, UnterminatedCheckAllowsForAnOpenSeparator) {
  const std::string limit(kStreamFrameLimit, 'x');
  struct Case {
    std::string tail;
    bool ended;
    bool passes;
  } cases[] = {
      {"", false, true},         {"x", false, false},    {"\n", false, true},
      {"\r", false, true},       {"\r\n", false, true},  {"\r\n\r", false, true},
      {"x\r\n\r", false, false}, {"\n\r", false, false},  // only "\r\n\r\n" after the "\r" could
                                                          // end it: one byte late
      {"", true, true},          {"\n", true, false},    {"x", true, false},
  };
  for (const auto& c : cases) {
    auto r = check_unterminated_frame(limit + c.tail, c.ended);
    EXPECT_EQ(r.has_value(), c.passes) << "tail of " << c.tail.size() << ", ended " << c.ended;
  }
  EXPECT_TRUE(check_unterminated_frame("", false));
}

TEST(RelayFrames, BodyOverTheTotalFailsEvenInSmallFrames) {
  // 1 KiB frames in 64 KiB chunks up to exactly the limit, then one more byte.
  std::string frame(1022, 'f');
  frame += "\n\n";
  // 64 frames of 1022 + 2 = 1024 bytes make one chunk of exactly 65536 bytes. The limit is 2048
  // such chunks, or 131072 frames.
  std::string chunk;
  while (chunk.size() < 65536) chunk += frame;
  ASSERT_EQ(kStreamBodyLimit % chunk.size(), 0u);
  StreamFrames frames;
  std::size_t count = 0;
  const FrameHandler counting = [&count](std::string_view) -> std::expected<void, std::string> {
    ++count;
    return {};
  };
  for (std::uint64_t sent = 0; sent < kStreamBodyLimit; sent += chunk.size()) {
    ASSERT_TRUE(frames.feed(chunk, counting)) << sent;
  }
  EXPECT_EQ(count, kStreamBodyLimit / frame.size());
  EXPECT_EQ(frames.received(), kStreamBodyLimit);
  // The total counts every byte received, so one more byte fails even though no single frame is
  // long.
  EXPECT_EQ(frames.feed("x", counting),
            std::unexpected(std::string("Local API stream exceeded 134217728 bytes")));
  EXPECT_EQ(frames.pending(), 0u);  // the refused chunk was not added
}

// feed returns the handler's error unchanged, and "c" never reaches the handler.
TEST(RelayFrames, HandlerFailureStopsTheCut) {
  StreamFrames frames;
  Frames seen;
  const FrameHandler second_fails =
      [&seen](std::string_view f) -> std::expected<void, std::string> {
    seen.emplace_back(f);
    if (seen.size() == 2) return std::unexpected(std::string("refused"));
    return {};
  };
  EXPECT_EQ(frames.feed("a\n\nb\n\nc\n\n", second_fails), std::unexpected(std::string("refused")));
  EXPECT_EQ(seen, (Frames{"a", "b"}));
}

// Field names match case-sensitively, and lines without a colon are skipped. The event name loses
// all leading white space, Unicode included, but keeps its trailing spaces. Data loses only one
// leading space, and every line loses all its trailing CRs. Data lines are joined with LF and
// parsed as JSON. Non-JSON data, or a frame with no data line, delivers nothing. The event name
// defaults to "message".
TEST(RelayEvents, FrameRules) {
  struct Case {
    const char* name;
    std::string frame;
    std::optional<std::string> event;  // the written event, or none delivered
  } cases[] = {
      {"event and JSON data", "event: update\ndata: {\"b\":1, \"a\":[2, 3]}",
       R"({"event":"update","data":{"a":[2,3],"b":1}})"},
      {"data only", "data: 1", R"({"event":"message","data":1})"},
      {"plain text is not JSON", "data: hello", std::nullopt},
      {"data lines joined with a line feed", "data: {\"a\":\ndata: \"x\"}",
       R"({"event":"message","data":{"a":"x"}})"},
      {"empty event name", "event:\ndata: 1", R"({"event":"","data":1})"},
      {"trailing spaces kept", "event: a  \ndata: 1", R"({"event":"a  ","data":1})"},
      {"leading Unicode space dropped", "event:\xc2\xa0\t x\ndata: 1", R"({"event":"x","data":1})"},
      {"the last event line wins", "event: a\nevent: b\ndata: 1", R"({"event":"b","data":1})"},
      {"CRLF lines", "event: e\r\ndata: 2\r", R"({"event":"e","data":2})"},
      {"every trailing CR dropped", "data: \"v\"\r\r\r", R"({"event":"message","data":"v"})"},
      {"one leading space only", "data:  \"  v\"", R"({"event":"message","data":"  v"})"},
      {"no space after the colon", "data:[true]", R"({"event":"message","data":[true]})"},
      {"other lines skipped",
       ": comment\nid: 5\nretry: 10\nData: 7\nEVENT: x\nevent\ndata\ndata: 3",
       R"({"event":"message","data":3})"},
      {"the word data alone adds nothing", "data", std::nullopt},
      {"an event without data", "event: x", std::nullopt},
      {"empty frame", "", std::nullopt},
      {"unicode data", "data: \"\xc3\xa9\\u00e9\"",
       "{\"event\":\"message\",\"data\":\"\xc3\xa9\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    const StreamSink sink = [&sent](std::string text) -> std::expected<void, std::string> {
      sent.push_back(std::move(text));
      return {};
    };
    ASSERT_TRUE(relay_stream_events(c.frame, sink)) << c.name;
    if (c.event) {
      EXPECT_EQ(sent, std::vector<std::string>{*c.event}) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
  }
}

TEST(RelayEvents, InvalidUtf8AndRefusedDelivery) {
  const StreamSink never_called = [](std::string) -> std::expected<void, std::string> {
    ADD_FAILURE() << "delivered";
    return {};
  };
  // UTF-8 is checked over the whole frame before its lines are read. Offset 7 counts from the
  // frame start, after `data: "`.
  EXPECT_EQ(relay_stream_events("data: \"\xff\"", never_called),
            std::unexpected(std::string("Local API stream emitted invalid UTF-8: invalid UTF-8 "
                                        "sequence at offset 7 (byte 0xFF)")));
  // Even in a line the relay would skip.
  EXPECT_FALSE(relay_stream_events(": \xc3\n", never_called));

  const StreamSink gone = [](std::string) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the page has gone"));
  };
  EXPECT_EQ(
      relay_stream_events("data: 1", gone),
      std::unexpected(std::string("Unable to deliver desktop stream event: the page has gone")));
  // Succeeds because the sink is never called.
  EXPECT_TRUE(relay_stream_events("data: not json", gone));  // nothing to deliver
}

TEST(RelayEvents, WrittenEventReadsBack) {
  StreamEvent e{"ünï \"q\"", json::parse(R"({"z":null,"a":{"c":1.5,"b":"\u0001"}})").value()};
  const std::string text = write_stream_event(e);
  EXPECT_EQ(text,
            "{\"event\":\"\xc3\xbcn\xc3\xaf "
            "\\\"q\\\"\",\"data\":{\"a\":{\"b\":\"\\u0001\",\"c\":1.5},\"z\":null}}");
  EXPECT_EQ(json::from_text<StreamEvent>(text), e);
}

}  // namespace
}  // namespace talvo::shell
