// Compact writing of strings, numbers and values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"

namespace {

using json::Value;

// Writes into a fresh string, so the result is exactly the quoted and escaped form, with nothing
// before it.
std::string str(std::string_view s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(str("\"\\\n\x1f/\xc3\xa9"), "\"\\\"\\\\\\n\\u001f/\xc3\xa9\"");
  // DEL (0x7f) is not a control character here and passes through unescaped; the explicit length 7
  // keeps every byte.
  EXPECT_EQ(str(std::string("\b\t\n\f\r\x01\x7f", 7)), "\"\\b\\t\\n\\f\\r\\u0001\x7f\"");
  EXPECT_EQ(str(std::string("a\0b", 3)), "\"a\\u0000b\"");
  EXPECT_EQ(str(""), "\"\"");
  // Long runs with an escape in every position of a word.
  for (int i = 0; i < 20; ++i) {
    std::string s(20, 'x');
    s[static_cast<std::size_t>(i)] = '"';
    std::string want = "\"" + std::string(static_cast<std::size_t>(i), 'x') + "\\\"" +
                       std::string(static_cast<std::size_t>(19 - i), 'x') + "\"";
    EXPECT_EQ(str(s), want);
  }
  // write_string appends to what the buffer already holds.
  std::string out = "prefix";
  json::write_string("x", out);
  EXPECT_EQ(out, "prefix\"x\"");
}

TEST(JsonWrite, Floats) {
  struct Case {
    double v;
    std::string text;
  };
  // The cases fix the boundaries: below 1e16 numbers are plain decimal, with ".0" kept on integral
  // values; from 1e16 on they use exponent form with no "+" and no ".0". Down to 0.00001 they stay
  // plain, and from 1e-6 down they use exponents. Infinity and NaN become null.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_f64(c.v, out);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(JsonWrite, FloatsReadBackExactly) {
  // 9007199254740993.0 rounds to 2^53 as a double and is written as "9007199254740992.0"; is_f64
  // must still hold when it is read back. The last two samples are the smallest normal and the
  // smallest subnormal double.
  const double samples[] = {0.1,      1.0 / 3,  2.0 / 3e10, 6.02214076e23, 1.602176634e-19, 9007199254740993.0,
                            4.35e-12, 123e300,  2.2250738585072014e-308, 4.9406564584124654e-324};
  for (double d : samples) {
    for (double v : {d, -d}) {
      std::string out;
      json::write_f64(v, out);
      auto back = json::parse(out);
      ASSERT_TRUE(back) << out;
      ASSERT_TRUE(back->is_f64()) << out;
      EXPECT_EQ(back->as_f64(), v) << out;
    }
  }
}

// Keys come out ordered by bytes, not by insertion: "B" (0x42) sorts before every lowercase key,
// and the inner "a" precedes "z" though it was inserted second. The u64 maximum and the negative
// i64 are written exactly.
TEST(JsonWrite, ValuesAreCompactWithByteOrderedKeys) {
  json::Object inner;
  inner.insert("z", Value::from_i64(-5));
  inner.insert("a", Value::from_u64(18446744073709551615ull));
  json::Object o;
  o.insert("list", Value(json::Array{Value(), Value(true), Value(false), Value::from_f64(1.5), Value("s")}));
  o.insert("B", Value(std::move(inner)));
  o.insert("empty", Value(json::Array{}));
  o.insert("obj", Value(json::Object{}));
  EXPECT_EQ(json::to_string(Value(std::move(o))),
            R"({"B":{"a":18446744073709551615,"z":-5},"empty":[],"list":[null,true,false,1.5,"s"],"obj":{}})");
  EXPECT_EQ(json::to_string(Value::from_f64(std::numeric_limits<double>::infinity())), "null");
  std::string out = "x";
  json::write(Value::from_i64(7), out);
  EXPECT_EQ(out, "x7");
}

// Wraps inner depth times, as [inner] or {"k":inner}; depth 0 returns inner unchanged.
Value nest(int depth, Value inner, bool objects = false) {
  for (int i = 0; i < depth; ++i) {
    if (objects) {
      json::Object o;
      o.insert("k", std::move(inner));
      inner = Value(std::move(o));
    } else {
      json::Array a;
      a.push_back(std::move(inner));
      inner = Value(std::move(a));
    }
  }
  return inner;
}

// The bad key follows the member "a":1, so its error column is predictable: the closing quote of
// "k\xfe" is at column 11.
Value object_with_key(std::string key) {
  json::Object o;
  o.insert("a", Value::from_u64(1));
  o.insert(std::move(key), Value());
  return Value(std::move(o));
}

// write_checked refuses exactly what parse() would refuse in the text written, with the same
// message and position; the text itself is write()'s.
TEST(JsonWrite, CheckedWritingRefusesWhatTheReaderWould) {
  struct Case {
    std::string name;
    Value value;
    std::optional<std::string> message;  // none: readable
    std::size_t column = 0;
  };
  const std::string kBadUtf8 = "invalid unicode code point";
  const std::string kTooDeep = "recursion limit exceeded";
  // Invalid UTF-8 is reported at the closing quote of the string that holds it: for "\x80" the
  // text is three bytes and the column is 3. The depth error sits on the 128th opener: column 128
  // for arrays, 127*5+1 for objects, since each {"k": level takes 5 bytes. When both faults occur,
  // the one earlier in the text wins.
  const std::vector<Case> cases = {
      {"ascii, escapes, NUL, DEL", Value(std::string("a\"\\\n\x01\0\x7f", 7)), std::nullopt},
      {"two to four byte sequences", Value("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"), std::nullopt},
      {"long ascii run then a bad byte", Value(std::string(40, 'x') + "\xff"), kBadUtf8, 43},
      {"lone continuation byte", Value("\x80"), kBadUtf8, 3},
      {"overlong two-byte form", Value("\xc0\x80"), kBadUtf8, 4},
      {"encoded surrogate", Value("\xed\xa0\x80"), kBadUtf8, 5},
      {"above U+10FFFF", Value("\xf4\x90\x80\x80"), kBadUtf8, 6},
      {"sequence cut by the string's end", Value("ab\xe2\x82"), kBadUtf8, 6},
      {"sequence cut by an escaped byte", Value("\xc3\""), kBadUtf8, 5},
      {"bad key", object_with_key("k\xfe"), kBadUtf8, 11},
      {"127 arrays", nest(127, Value::from_u64(1)), std::nullopt},
      {"128 arrays", nest(128, Value::from_u64(1)), kTooDeep, 128},
      {"127 objects", nest(127, Value(), true), std::nullopt},
      {"128 objects", nest(128, Value(), true), kTooDeep, 127 * 5 + 1},
      {"empty containers count too", nest(127, Value(json::Array{})), kTooDeep, 128},
      {"bad string before the depth limit", Value(json::Array{Value("\xff"), nest(200, Value())}), kBadUtf8, 4},
      {"depth limit before a bad string", Value(json::Array{nest(200, Value()), Value("\xff")}), kTooDeep, 128},
  };
  for (const auto& c : cases) {
    std::string checked = "prefix:";
    auto r = json::write_checked(c.value, checked);
    const std::string text = json::to_string(c.value);
    // The text is appended in full after the prefix even when the check fails.
    EXPECT_EQ(checked, "prefix:" + text) << c.name;
    auto parsed = json::parse(text);
    EXPECT_EQ(r.has_value(), parsed.has_value()) << c.name;
    if (!r || !parsed) {
      ASSERT_FALSE(r) << c.name;
      ASSERT_FALSE(parsed) << c.name;
      // The whole errors are compared, message and position alike.
      EXPECT_EQ(r.error(), parsed.error()) << c.name;
    }
    if (!c.message) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().render();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, *c.message) << c.name;
    EXPECT_EQ(r.error().position, (json::Position{1, c.column})) << c.name;
  }
}

}  // namespace
