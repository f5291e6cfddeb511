// The line layer of a streamed body: UTF-8 decoded as one continuous text whatever the cuts,
// lines cut at LF only, trimmed of Unicode white space, and only "data:" lines kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "zavik/runtime/sse_data_lines.h"
#include "zavik/runtime/utf8_stream_decoder.h"

namespace zavik::runtime {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string decode_pieces(const std::vector<std::string_view>& pieces) {
  Utf8StreamDecoder decoder;
  std::string out;
  for (std::string_view piece : pieces) decoder.decode(piece, out);
  decoder.finish(out);
  return out;
}

// Every way of feeding `bytes` that the tests compare: whole, one byte at a time, and split
// once at every position.
std::vector<std::vector<std::string_view>> cuts_of(std::string_view bytes) {
  std::vector<std::vector<std::string_view>> all = {{bytes}};
  std::vector<std::string_view> single;
  for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
  all.push_back(single);
  for (std::size_t i = 1; i < bytes.size(); ++i) all.push_back({bytes.substr(0, i), bytes.substr(i)});
  return all;
}

struct DecodeCase {
  std::string bytes;
  std::string text;
};

TEST(Utf8StreamDecoder, EachMaximalInvalidSubpartBecomesOneReplacementWhateverTheCuts) {
  const std::vector<DecodeCase> cases = {
      {"plain ascii text that is longer than eight bytes", "plain ascii text that is longer than eight bytes"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 \xC3\xA9", "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 \xC3\xA9"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xE4\xBD" "A", kFffd + "A"},              // a cut-short sequence is one subpart
      {"\xC0\xAF", kFffd + kFffd},                // C0 never starts a sequence
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},    // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},    // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98" "x", kFffd + "x"},
      {"\x80\x80 ", kFffd + kFffd + " "},
      {"\xF0\x9F\x98", kFffd},                    // unfinished at the very end
      {"12345678\xE4\xBD\xA0" "12345678\xFF", "12345678\xE4\xBD\xA0" "12345678" + kFffd},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    for (const auto& pieces : cuts_of(c.bytes)) {
      std::string out = decode_pieces(pieces);
      ASSERT_EQ(out, c.text) << "in " << pieces.size() << " pieces";
      ASSERT_TRUE(base::is_valid_utf8(out));
    }
  }
}

struct LineCase {
  std::string name;
  std::string body;
  std::vector<std::string> payloads;
};

std::vector<std::string> payloads_of(const std::vector<std::string_view>& pieces) {
  SseDataLines lines;
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    lines.append(piece);
    while (auto p = lines.next_payload()) out.emplace_back(*p);
  }
  lines.finish();
  while (auto p = lines.next_payload()) out.emplace_back(*p);
  return out;
}

TEST(SseDataLines, OnlyDataLinesEndedByLineFeedGiveTrimmedPayloads) {
  const std::vector<LineCase> cases = {
      {"crlf", "data: a\r\ndata: b\r\n", {"a", "b"}},
      {"lone cr ends nothing", "data: a\rdata: b\n", {"a\rdata: b"}},
      {"prefix is lower case", "Data: a\nDATA: b\n", {}},
      {"no blank after colon", "data:x\n", {"x"}},
      {"indented", "   \tdata:  y \n", {"y"}},
      {"other fields and comments", "event: message\nid: 7\nretry: 100\n: keep-alive\n\n", {}},
      {"bare data", "data:\n", {""}},
      {"data lines are not joined", "data: a\ndata: b\n\n", {"a", "b"}},
      {"last line without lf", "data: a\ndata: b", {"a"}},
      {"byte order mark is not white space", "\xEF\xBB\xBF" "data: a\n", {}},
      {"unicode white space trimmed", "\xE3\x80\x80" "data:\xC2\xA0" "b\xE2\x80\xA8\n", {"b"}},
      {"word split by lf", "dat\na: x\n", {}},
      {"longer word", "datas: x\n", {}},
      {"invalid ff", "data: \xFF\n", {kFffd}},
      {"cut-short sequence then A", "data: \xE4\xBD" "A\n", {kFffd + "A"}},
      {"c0 af", "data: \xC0\xAF\n", {kFffd + kFffd}},
      {"invalid byte before lf at end", "data: x\xE4\xBD\n", {"x" + kFffd}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& pieces : cuts_of(c.body)) {
      ASSERT_EQ(payloads_of(pieces), c.payloads) << "in " << pieces.size() << " pieces";
    }
  }
}

TEST(SseDataLines, LongLinesAndManyLinesSurviveSmallPieces) {
  // A 1 MiB payload arriving in 4 KiB pieces among many short lines: every payload whole, in
  // order, and the buffer does not keep what was already cut.
  std::string big(1 << 20, 'x');
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "data: " + std::to_string(i) + "\n";
  body += "data: " + big + "\r\n";
  for (int i = 0; i < 1000; ++i) body += ": comment\ndata: " + std::to_string(i) + "\n";
  SseDataLines lines;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    lines.append(std::string_view(body).substr(at, 4096));
    while (auto p = lines.next_payload()) out.emplace_back(*p);
  }
  ASSERT_EQ(out.size(), 2001u);
  EXPECT_EQ(out[999], "999");
  EXPECT_EQ(out[1000], big);
  EXPECT_EQ(out[2000], "999");
}

}  // namespace
}  // namespace zavik::runtime
