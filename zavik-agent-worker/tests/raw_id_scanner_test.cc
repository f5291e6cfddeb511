// The streaming raw-id scanner answers exactly what raw_request_id answers for the whole line,
// however the line is cut into pieces: checked on a table of the JSON rules that decide it and
// on randomly damaged request lines.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "zavik/worker/raw_id_scanner.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {
namespace {

// 2^40 bytes is far beyond any line here, so the limit never decides a result in the agreement
// tests.
constexpr std::size_t kNoLimit = std::size_t{1} << 40;

// Feeds the line in consecutive pieces of `piece` bytes, the last one possibly shorter, then asks
// finish(). A 10-byte line in pieces of 3 arrives as 3, 3, 3 and 1. An empty line feeds nothing,
// and `piece` must not be zero.
std::optional<std::string> scan(std::string_view line, std::size_t piece, std::size_t limit = kNoLimit) {
  RawIdScanner scanner(limit);
  for (std::size_t i = 0; i < line.size(); i += piece) scanner.feed(line.substr(i, piece));
  return scanner.finish();
}

// Whole, byte by byte, and in pieces of a few odd sizes: all must agree with a whole read.
void expect_same_as_whole_read(std::string_view line) {
  const auto expected = raw_request_id(line);
  // line.size() + 1 makes the first piece hold the whole line, so it arrives in a single feed.
  for (std::size_t piece : {line.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    ASSERT_EQ(scan(line, piece), expected) << "piece " << piece << ": " << line;
  }
}

// nested(2, "1") gives "[[1]]". The table uses depths 126, 127 and 400 to test nesting.
std::string nested(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(RawIdScanner, AgreesWithAWholeReadOnTheRulesThatDecideIt) {
  // The table covers duplicate and escaped keys, string escapes and control characters, text after
  // the object, broken structure, number syntax and magnitude, nesting depth, and empty or cut-off
  // input. The scanner must give whatever raw_request_id gives for each line.
  const std::vector<std::string> lines = {
      R"({"id":"a-1","method":"health"})",
      R"(  {"jsonrpc":"2.0","id":"x","meta":{"id":"inner"}}  )",
      R"({"id":7})",
      R"({"method":"health"})",
      R"({"meta":{"id":"inner"}})",
      R"({"id":"first","id":5})",      // the last occurrence counts
      R"({"id":5,"id":"second"})",
      R"({"id":"first","id":"second"})",
      R"({"\u0069d":"escaped key"})",
      R"({"i\u0064":"escaped key"})",
      R"({"id\u0000":"not the key"})",
      R"({"idx":"not the key"})",
      R"({"i":"not the key"})",
      R"({"id":"tab\tquote\"slash\/\u00e9\ud83d\ude00"})",
      R"({"id":"lone \udc00"})",
      R"({"id":"lone \ud800"})",
      R"({"id":"lone \ud800\u0041"})",
      R"({"id":"bad \x"})",
      R"({"id":"short \u12"})",
      "{\"id\":\"raw\x01control\"}",
      R"(["id","array"])",
      R"("id")",
      R"({"id":"a"} x)",
      R"({"id":"a"}{})",
      R"({"id":"a",})",
      R"({"id":"a"})"
      "\r",
      R"({"id" "a"})",
      R"({"id":})",
      R"({,"id":"a"})",
      R"({"id":"a" "b":1})",
      R"({"id":"a","p":[1,2,]})",
      R"({"id":"a","p":[1 2]})",
      R"({"id":"a","p":[}})",
      R"({"id":"a","p":{1:2}})",
      R"({"id":"a","p":tru})",
      R"({"id":"a","p":[true,false,null]})",
      R"({"id":"a","p":nulll})",
      R"({"id":"a","p":-0})",
      R"({"id":"a","p":01})",
      R"({"id":"a","p":1.})",
      R"({"id":"a","p":1.5e})",
      R"({"id":"a","p":1e+})",
      R"({"id":"a","p":-})",
      R"({"id":"a","p":--1})",
      R"({"id":"a","p":1.2.3})",
      R"({"id":"a","p":18446744073709551616})",
      R"({"id":"a","p":-9223372036854775809})",
      R"({"id":"a","p":1e308})",
      R"({"id":"a","p":1e309})",
      R"({"id":"a","p":1.7976931348623157e308})",
      R"({"id":"a","p":1.7976931348623158e308})",
      R"({"id":"a","p":1.7976931348623159e308})",
      R"({"id":"a","p":179769313486231580793728971405301e276})",
      R"({"id":"a","p":179769313486231580793728971405302e276})",
      R"({"id":"a","p":0.00000000000000000000000000001e330})",
      R"({"id":"a","p":1e-400})",
      R"({"id":"a","p":1e-4000000000000})",
      R"({"id":"a","p":0e99999})",
      R"({"id":"a","p":1E400})",
      "{\"id\":\"a\",\"p\":1" + std::string(398, '0') + "}",
      "{\"id\":\"a\",\"p\":1" + std::string(420, '0') + "}",
      "{\"id\":\"a\",\"p\":0." + std::string(1000, '0') + "1e1000}",
      "{\"id\":\"a\",\"p\":1." + std::string(2000, '9') + "e308}",
      "{\"id\":\"a\",\"p\":1.7976931348623158" + std::string(900, '0') + "1e308}",
      "{\"id\":\"a\",\"p\":" + nested(126, "1") + "}",
      "{\"id\":\"a\",\"p\":" + nested(127, "1") + "}",
      "{\"id\":\"a\",\"p\":" + nested(400, "") + "}",
      "",
      "   ",
      "{",
      "{\"id\":\"unterminated",
      "{\"id\":\"a\"",
      "\x00{\"id\":\"a\"}",
  };
  for (const std::string& line : lines) expect_same_as_whole_read(line);
}

TEST(RawIdScanner, AnIdBeyondTheLimitIsNotKept) {
  // With a limit of 8, an 8-character id is kept and a 9-character one is not.
  EXPECT_EQ(scan(R"({"id":"12345678"})", 3, 8), "12345678");
  EXPECT_EQ(scan(R"({"id":"123456789"})", 3, 8), std::nullopt);
  // A later id within the limit still counts.
  EXPECT_EQ(scan(R"({"id":"123456789","id":"ok"})", 3, 8), "ok");
  // The over-long id comes last, so it replaces "ok" and nothing is returned.
  EXPECT_EQ(scan(R"({"id":"ok","id":"123456789"})", 3, 8), std::nullopt);
}

// Request lines damaged at random (bytes replaced, dropped or doubled, drawn from the characters
// that matter to JSON): the scanner and a whole read never disagree.
TEST(RawIdScanner, AgreesWithAWholeReadOnDamagedLines) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":"r-1","method":"health","meta":{"protocolVersion":"zavik.agent/v1","authToken":"t",)"
      R"("workerId":"w","requestId":"q"},"params":{"a":[1,-2.5e3,true,null,{"id":"x"}],"s":"\u00e9\n"}})",
      R"([{"id":"x"},"id",1e5,{"\u0069d":"y"}])",
      R"({"id":"\ud83d\ude00","id":"z","p":[[[[{}]]]],"n":12345678901234567890})",
  };
  // Edits draw only from this alphabet, so the damage keeps hitting the characters JSON parsing
  // turns on.
  const std::string alphabet = "{}[]\",:\\u0123456789abcdefnrtlse.+-E \t\r\x01id";
  // A fixed seed makes every run damage the same lines the same way, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // `at` may equal the size, so an insert can append at the end; a replace or erase there does
      // nothing.
      const std::size_t at = rng() % (line.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < line.size()) line[at] = c;
          break;
        case 1:
          if (at < line.size()) line.erase(at, 1);
          break;
        default:
          line.insert(at, 1, c);
      }
    }
    if (!base::is_valid_utf8(line)) continue;  // such a line never reaches the scanner
    const auto expected = raw_request_id(line);
    // Piece sizes from 1 to 9 vary with each round, so cuts land in different places in strings,
    // escapes and numbers.
    const std::size_t piece = 1 + rng() % 9;
    ASSERT_EQ(scan(line, piece), expected) << "piece " << piece << ": " << line;
  }
}

}  // namespace
}  // namespace zavik::worker
