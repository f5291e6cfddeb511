// Parsing text into values: the twenty syntax messages with their positions, number kinds,
// strings, nesting and key order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"

namespace {

using json::Value;

struct SyntaxCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// Builds depth opening characters followed by as many closing ones, e.g. nested(2, '[', ']') gives
// "[[]]".
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

// Where an error is raised at a character, the column usually points at it: in "[1 2]" the `2` is
// the fourth byte, so the column is 4, and in "{\"a\" 1}" the `1` is the sixth. EOF errors name
// the construct that was still open.
TEST(JsonParse, SyntaxErrorsCarryMessageAndPosition) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value", 1, 0},
      {"  \t ", "EOF while parsing a value", 1, 4},
      {"\n\n  ", "EOF while parsing a value", 3, 2},
      {"[1,\n", "EOF while parsing a value", 2, 0},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"nul", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1 ", "EOF while parsing a list", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"nulL", "expected ident", 1, 4},
      {"tru e", "expected ident", 1, 4},
      {"[fals]", "expected ident", 1, 6},
      {"[1,@]", "expected value", 1, 4},
      {"[,1]", "expected value", 1, 2},
      {"+1", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"01", "invalid number", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"[-1.5e999]", "number out of range", 1, 9},
      {"\"ok\xff\"", "invalid unicode code point", 1, 5},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2:3}", "key must be a string", 1, 8},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1, }", "trailing comma", 1, 9},
      {"1 2", "trailing characters", 1, 3},
      {"{}\n x", "trailing characters", 2, 2},
      {nested(128, '[', ']'), "recursion limit exceeded", 1, 128},
      {"[\n1,\n  x]", "expected value", 3, 3},
  };
  // ASSERT stops the whole test at the first case that parses or has no position. Streaming c.text
  // names the failing input.
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    ASSERT_TRUE(r.error().position.has_value()) << c.text;
    EXPECT_EQ(r.error().position->line, c.line) << c.text;
    EXPECT_EQ(r.error().position->column, c.column) << c.text;
  }
}

// render appends " at line L column C" when a position is present. An error built without a
// position renders as its bare message.
TEST(JsonParse, RenderAddsPositionSuffix) {
  auto r = json::parse("[1,]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "trailing comma at line 1 column 4");
  EXPECT_EQ((json::ReadError{"x", std::nullopt}).render(), "x");
}

// 127 levels of arrays or objects parse; the 128th fails.
TEST(JsonParse, NestingLimitIs127Levels) {
  EXPECT_TRUE(json::parse(nested(127, '[', ']')));
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(127, '}');
  EXPECT_TRUE(json::parse(objects));
  std::string deeper;
  for (int i = 0; i < 128; ++i) deeper += "{\"a\":";
  auto r = json::parse(deeper + "1" + std::string(128, '}'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Each "{\"a\":" prefix is 5 bytes, so 127 of them fill 635 columns and the 128th `{` sits at
  // column 636.
  EXPECT_EQ(r.error().position->column, 127u * 5 + 1);
  // Far past the limit it still fails cleanly.
  auto huge = json::parse(std::string(1000000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "recursion limit exceeded");
}

// One number text, the kind it must parse to, and the exact text the writer gives back.
struct NumberCase {
  std::string text;
  Value::Kind kind;
  std::string written;
};

TEST(JsonParse, NumbersTakeTheirKindAndWriteBack) {
  const std::vector<NumberCase> cases = {
      {"0", Value::Kind::Uint, "0"},
      {"18446744073709551615", Value::Kind::Uint, "18446744073709551615"},
      {"18446744073709551616", Value::Kind::Float, "1.8446744073709552e19"},
      {"-1", Value::Kind::Int, "-1"},
      {"-9223372036854775808", Value::Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", Value::Kind::Float, "-9.223372036854776e18"},
      {"-0", Value::Kind::Float, "-0.0"},
      {"-0.0", Value::Kind::Float, "-0.0"},
      {"1.0", Value::Kind::Float, "1.0"},
      {"1e2", Value::Kind::Float, "100.0"},
      {"1E+2", Value::Kind::Float, "100.0"},
      {"1e20", Value::Kind::Float, "1e20"},
      {"1.5e-7", Value::Kind::Float, "1.5e-7"},
      {"0.1", Value::Kind::Float, "0.1"},
      {"0.30000000000000004", Value::Kind::Float, "0.30000000000000004"},
      {"123.456", Value::Kind::Float, "123.456"},
      {"1e15", Value::Kind::Float, "1000000000000000.0"},
      {"1e16", Value::Kind::Float, "1e16"},
      {"0.00001", Value::Kind::Float, "0.00001"},
      {"0.000001", Value::Kind::Float, "1e-6"},
      {"1e-400", Value::Kind::Float, "0.0"},
      {"-1e-400", Value::Kind::Float, "-0.0"},
      {"0e999999999999999", Value::Kind::Float, "0.0"},
      {"5e-324", Value::Kind::Float, "5e-324"},
      {"1.7976931348623157e308", Value::Kind::Float, "1.7976931348623157e308"},
      {"3.14159265358979323846264338327950288", Value::Kind::Float, "3.141592653589793"},
      {"100000000000000000000000", Value::Kind::Float, "1e23"},
      {"0.000000000000000000000000000001234", Value::Kind::Float, "1.234e-30"},
      {"123456789012345678901234567890e-10", Value::Kind::Float, "1.2345678901234567e19"},
      {"1234567890123456789012e-10", Value::Kind::Float, "123456789012.34567"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().render();
    EXPECT_EQ(r->kind(), c.kind) << c.text;
    EXPECT_EQ(json::to_string(*r), c.written) << c.text;
  }
  // The i64 lower bound is read exactly, and -0 keeps its sign bit even though it is Float.
  EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_TRUE(std::signbit(json::parse("-0")->as_f64()));
}

// Digits a double cannot carry are kept beside it; the value still reads, writes and compares
// as its double.
TEST(JsonParse, NumbersBeyondADoubleKeepTheirDigits) {
  // Digits are kept for texts a double cannot reproduce, such as 2^53+1 written as
  // 9007199254740993.0, integers outside both integer ranges, or 1e-308, which is below the normal
  // double range.
  const struct {
    const char* text;
    const char* digits;  // "" when none are kept
  } cases[] = {
      {"1.5", ""},
      {"0.1", ""},
      {"123456789012345", ""},
      {"1.23456789012345e300", ""},
      {"1e-307", ""},
      {"18446744073709551615", ""},
      {"-9223372036854775808", ""},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"9007199254740993.0", "9007199254740993.0"},
      {"1.0000000000000001", "1.0000000000000001"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"12345678910111213141516171819202122232425262728293031",
       "12345678910111213141516171819202122232425262728293031"},
      {"1e-308", "1e-308"},
      {"-1e-400", "-1e-400"},
  };
  for (const auto& c : cases) {
    // Each text is parsed both as an array element and as an object member, so both container
    // paths must keep the digits.
    auto r = json::parse(std::string("[") + c.text + ",{\"k\":" + c.text + "}]");
    ASSERT_TRUE(r) << c.text;
    for (const Value* v : {&r->as_array()[0], r->as_array()[1].get("k")}) {
      EXPECT_EQ(v->number_digits(), c.digits) << c.text;
      auto plain = json::parse(c.text);
      EXPECT_EQ(*v, *plain) << c.text;
      EXPECT_EQ(json::to_string(*v), json::to_string(*plain)) << c.text;
      // Runs only when digits are expected to be kept. The value must be a Float equal to strtod,
      // and it must compare equal to a digit-less from_f64 value, so equality ignores the kept
      // digits. A copy keeps them.
      if (*c.digits) {
        EXPECT_TRUE(v->is_f64()) << c.text;
        EXPECT_EQ(v->as_f64(), std::strtod(c.text, nullptr)) << c.text;
        EXPECT_EQ(*v, Value::from_f64(v->as_f64())) << c.text;
        Value copy = *v;
        EXPECT_EQ(copy.number_digits(), c.digits) << c.text;
      }
    }
  }
  // -1e-400 underflows to negative zero. A value built from a double never carries digits.
  EXPECT_TRUE(std::signbit(json::parse("-1e-400")->as_f64()));
  EXPECT_EQ(Value::from_f64(0.1).number_digits(), "");
}

TEST(JsonParse, StringsDecodeEscapesAndSurrogatePairs) {
  struct Case {
    std::string text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9")", "A\xc3\xa9\xc3\xa9"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().render();
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(r->as_string(), c.value) << c.text;
  }
}

// Space, tab, CR and LF are skipped before, between and after tokens. The writer emits compact
// text with none.
TEST(JsonParse, WhitespaceAroundValuesIsAccepted) {
  auto r = json::parse(" \t\r\n{ \"a\" : [ 1 , true , null ] }\r\n ");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_string(*r), R"({"a":[1,true,null]})");
}

// Keys are ordered by byte value, so "" comes first, "B" (0x42) comes before "a", and the two-byte
// é comes last. A repeated key takes its later value, so "b" ends as 2.
TEST(JsonParse, ObjectKeysAreByteOrderedAndLastRepeatWins) {
  auto r = json::parse(R"({"b":1,"a":1e2,"b":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_string(*r), R"({"a":100.0,"b":2})");

  auto keys = json::parse("{\"\xc3\xa9\":1,\"z\":2,\"ab\":3,\"a\":4,\"B\":5,\"\":6}");
  ASSERT_TRUE(keys);
  std::vector<std::string> order;
  for (const auto& [k, v] : keys->as_object()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"", "B", "a", "ab", "z", "\xc3\xa9"}));

  // Larger objects take the other sorting path; the last repeat still wins.
  std::string big = "{";
  // i runs from 40 down to 0 over keys k0..k29, so k0..k10 appear twice in 41 pairs: k1 first gets
  // 31, then 1. The final k0 makes a third "k0".
  for (int i = 40; i >= 0; --i) big += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  big += "\"k0\":\"last\"}";
  auto b = json::parse(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->as_object().size(), 30u);
  EXPECT_EQ(b->get("k0")->as_string(), "last");
  EXPECT_EQ(b->get("k1")->as_u64(), 1u);
  std::string prev;
  // Strictly increasing keys show that the object is sorted and that no duplicate survives.
  for (const auto& [k, v] : b->as_object()) {
    EXPECT_LT(prev, k);
    prev = k;
  }
}

// Builds random texts together with the value each must read as, the value made with
// Object::insert in text order (so a repeated key keeps its last value). Keys share long
// prefixes, differ only after eight bytes or by a trailing NUL, and come raw or escaped.
class TextMaker {
 public:
  // The state must be nonzero, since xorshift maps zero to zero forever.
  explicit TextMaker(std::uint64_t seed) : s_(seed) {}

  // Appends text for one random value and returns the Value it must parse to. Past depth 4 only
  // picks 0-5 (scalars and strings) are possible, so containers nest at most five deep.
  Value value(int depth, std::string& text) {
    std::size_t pick = below(depth > 4 ? 6 : 9);
    switch (pick) {
      case 0: text += "null"; return Value();
      case 1: text += "true"; return Value(true);
      case 2: {
        // Shifting right by 0-63 bits spreads magnitudes from full 64-bit values down to 0. Every
        // result fits u64, so it is a Uint.
        std::uint64_t u = next() >> below(64);
        text += std::to_string(u);
        return Value::from_u64(u);
      }
      // -12.5e-1 reads as exactly -1.25, so the expected double is exact.
      case 3: text += "-12.5e-1"; return Value::from_f64(-1.25);
      case 4:
      case 5: {
        // Picks 4 and 5 both emit a key string, making strings twice as likely as the other
        // scalars.
        const auto& k = kKeys[below(std::size(kKeys))];
        text += k.text;
        return Value(k.value);
      }
      case 6: {
        text += '[';
        json::Array a;
        std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) {
          // Arrays separate with ", " and objects with ",", so both spacing forms are parsed.
          if (i) text += ", ";
          a.push_back(value(depth + 1, text));
        }
        text += ']';
        return Value(std::move(a));
      }
      default: {
        text += "{ ";
        json::Object o;
        // Half the objects get 0-5 members, the rest 0-44.
        std::size_t n = below(2) ? below(6) : below(45);  // both sides of the small-object path
        for (std::size_t i = 0; i < n; ++i) {
          if (i) text += ',';
          const auto& k = kKeys[below(std::size(kKeys))];
          text += k.text;
          text += ':';
          // The member's text is appended after the `:` before insert runs, so text and value stay
          // in the same order.
          o.insert(k.value, value(depth + 1, text));
        }
        text += '}';
        return Value(std::move(o));
      }
    }
  }

 private:
  struct Key {
    std::string text;
    std::string value;
  };
  static inline const Key kKeys[] = {
      {R"("")", ""},
      {R"("a")", "a"},
      {R"("\u0061")", "a"},
      {R"("ab")", "ab"},
      {R"("ab\u0000")", std::string("ab\0", 3)},
      {R"("abcdefgh")", "abcdefgh"},
      {R"("abcdefgh\u0000")", std::string("abcdefgh\0", 9)},
      {R"("abcdefghi")", "abcdefghi"},
      {R"("abcdefgi")", "abcdefgi"},
      {R"("abcdefgh\"")", "abcdefgh\""},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("toolCallId")", "toolCallId"},
      {R"("toolName")", "toolName"},
      {R"("B")", "B"},
      {"\"\x7f\"", "\x7f"},
  };

  // xorshift64 step with shifts 13, 7, 17. It returns the new state.
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // Returns 0..n-1. Every caller passes a nonzero n (kKeys holds 16 entries).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  std::uint64_t s_;
};

TEST(JsonParse, ValuesMatchWhatTheTextWasMadeFrom) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    // Multiplying by an odd constant is invertible mod 2^64, so seeds 1..400 give 400 distinct
    // nonzero states.
    TextMaker maker(seed * 0x9E3779B97F4A7C15ull);
    std::string text;
    const Value want = maker.value(0, text);
    auto got = json::parse(text);
    ASSERT_TRUE(got) << text << ": " << got.error().render();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(JsonParse, TextsMayHoldNulOutsideStrings) {
  // A NUL after a complete value is trailing data at column 4. This shows the length comes from
  // the std::string, not a terminator.
  std::string text = std::string("[1]") + '\0';
  auto r = json::parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trailing characters");
  EXPECT_EQ(r.error().position->column, 4u);
  std::string escaped = "\"a\\u0000b\"";
  EXPECT_EQ(json::parse(escaped)->as_string(), std::string("a\0b", 3));
}

}  // namespace
