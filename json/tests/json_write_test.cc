// Compact writing of strings, numbers and values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"

namespace {

using json::Value;

std::string str(std::string_view s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(str("\"\\\n\x1f/\xc3\xa9"), "\"\\\"\\\\\\n\\u001f/\xc3\xa9\"");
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
  std::string out = "prefix";
  json::write_string("x", out);
  EXPECT_EQ(out, "prefix\"x\"");
}

TEST(JsonWrite, Floats) {
  struct Case {
    double v;
    std::string text;
  };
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

}  // namespace
