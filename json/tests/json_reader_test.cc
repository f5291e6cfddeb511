// The step-by-step reader as hand-written codecs use it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/codec.h"
#include "json/reader.h"

namespace {

// Written as the text "major.minor"; read from that text only.
struct Version {
  // Each part is built from the decimal digits on one side of the first dot, so "12.3" gives major
  // 12 (1*10+2) and minor 3.
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

struct Pinned {
  std::string name;
  Version version;
};

}  // namespace

template <>
struct json::Codec<Version> {
  // Refuses text with no dot, or with nothing before or after the first dot: "12", ".3" and "12."
  // all fail as an invalid value that quotes the string. It does not look at the reader, so
  // read_text and read_value share it.
  static json::ReadResult<Version> parse_word(std::string_view s) {
    auto dot = s.find('.');
    Version v;
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) {
      return std::unexpected(json::invalid_value(json::describe_string(s), "a version"));
    }
    for (char c : s.substr(0, dot)) v.major = v.major * 10 + static_cast<std::uint32_t>(c - '0');
    for (char c : s.substr(dot + 1)) v.minor = v.minor * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
  }
  // Peeks before consuming anything, so a token of the wrong kind is reported as an invalid type
  // at that token ("sequence" for the `[` at column 23 in the first test), and an exhausted input
  // is reported as an EOF syntax error. A string that fails parse_word is given the reader's place
  // by place_behind: column 26, the closing quote of "12".
  static json::ReadResult<Version> read_text(json::Reader& r) {
    int c = r.peek();
    if (c != '"') {
      if (c == json::Reader::kEnd) return std::unexpected(r.error_here(json::Syntax::EofWhileParsingValue));
      return std::unexpected(r.invalid_type("a version"));
    }
    auto s = r.read_key();
    if (!s) return std::unexpected(std::move(s).error());
    auto v = parse_word(*s);
    if (!v) return std::unexpected(r.place_behind(std::move(v).error()));
    return v;
  }
  // Serves from_value, where no text exists: only string values are accepted, and the integer 3
  // fails as an invalid type whose message has no position.
  static json::ReadResult<Version> read_value(json::Value&& v) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(json::describe(v), "a version"));
    return parse_word(v.as_string());
  }
  // Both writers produce the same "major.minor" string, so to_text and to_string(to_value(...))
  // give identical JSON, as the first test checks.
  static void write_text(const Version& v, std::string& out) {
    json::write_string(std::to_string(v.major) + "." + std::to_string(v.minor), out);
  }
  static json::Value write_value(const Version& v) {
    return json::Value(std::to_string(v.major) + "." + std::to_string(v.minor));
  }
};

// Both fields are required, and the version field is read and written through the hand-written
// Codec above.
template <>
struct json::RecordTraits<Pinned> {
  static constexpr std::string_view name = "Pinned";
  static constexpr auto fields =
      std::make_tuple(json::req("name", &Pinned::name), json::req("version", &Pinned::version));
};

namespace {

TEST(JsonReader, HandWrittenCodecServesAsAField) {
  auto p = json::from_text<Pinned>(R"({"name":"x","version":"12.3"})");
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_EQ(p->version.major, 12u);
  EXPECT_EQ(p->version.minor, 3u);
  EXPECT_EQ(json::to_text(*p), R"({"name":"x","version":"12.3"})");
  EXPECT_EQ(json::to_string(json::to_value(*p)), R"({"name":"x","version":"12.3"})");

  auto bad = json::from_text<Pinned>(R"({"name":"x","version":"12"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "invalid value: string \"12\", expected a version at line 1 column 26");
  auto kind = json::from_text<Pinned>(R"({"name":"x","version":[1]})");
  EXPECT_EQ(kind.error().render(), "invalid type: sequence, expected a version at line 1 column 23");
  // from_value works on a built Value, so the rendered error ends without "at line ... column
  // ...".
  auto val = json::from_value<Pinned>(json::Value(json::Object::from_entries(
      {{"name", json::Value("x")}, {"version", json::Value::from_u64(3)}})));
  EXPECT_EQ(val.error().render(), "invalid type: integer `3`, expected a version");
}

TEST(JsonReader, StepsThroughAnObject) {
  json::Reader r(" {\"a\" : [1, \"two\", {\"k\":null}], \"b\\u0041\": true, \"skip\": {\"x\":[[]]}} ");
  ASSERT_EQ(r.peek(), '{');
  ASSERT_TRUE(r.open());
  std::vector<std::string> keys;
  // first is true only on the first call, before any member is read; the loop ends when
  // next_member yields false at the closing brace.
  for (bool first = true;; first = false) {
    auto more = r.next_member(first);
    ASSERT_TRUE(more) << more.error().render();
    if (!*more) break;
    auto key = r.read_key();
    ASSERT_TRUE(key);
    keys.emplace_back(*key);
    ASSERT_TRUE(r.read_colon());
    if (*key == "a") {
      ASSERT_EQ(r.peek(), '[');
      ASSERT_TRUE(r.open());
      ASSERT_TRUE(r.next_element(true).value());
      EXPECT_EQ(r.read_number()->u, 1u);
      ASSERT_TRUE(r.next_element(false).value());
      EXPECT_EQ(r.read_string().value(), "two");
      ASSERT_TRUE(r.next_element(false).value());
      // read_value consumes the whole nested {"k":null} in one step and builds a Value from it.
      auto v = r.read_value();
      ASSERT_TRUE(v);
      EXPECT_TRUE(v->get("k")->is_null());
      // next_element must report the closing bracket (false) before close leaves the array.
      ASSERT_FALSE(r.next_element(false).value());
      r.close();
    } else if (*key == "bA") {
      ASSERT_EQ(r.peek(), 't');
      EXPECT_TRUE(r.read_bool().value());
    } else {
      // skip_value steps over the "skip" member's nested {"x":[[]]} without building anything.
      ASSERT_TRUE(r.skip_value());
    }
  }
  // finish succeeds even though a space follows the closing brace.
  r.close();
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "bA", "skip"}));
}

TEST(JsonReader, EndChecksRefuseSurplusContent) {
  struct Case {
    std::string text;
    bool array;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"[1 ]", true, ""},
      {"[1, ]", true, "trailing comma at line 1 column 5"},
      {"[1, 2]", true, "trailing characters at line 1 column 5"},
      {"[1 2]", true, "trailing characters at line 1 column 4"},
      {"[1", true, "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1 }", false, ""},
      {"{\"a\":1, }", false, "trailing comma at line 1 column 7"},
      {"{\"a\":1 x", false, "trailing characters at line 1 column 8"},
      {"{\"a\":1", false, "EOF while parsing an object at line 1 column 6"},
  };
  // Each case reads exactly one element or member, then asks for the end; the rendered column is
  // where the surplus was found. In "[1 2]" the stray 2 is byte 4, so column 4; in "[1" the EOF is
  // placed at column 2, the last byte of the text.
  for (const auto& c : cases) {
    json::Reader r(c.text);
    r.peek();
    ASSERT_TRUE(r.open());
    if (c.array) {
      ASSERT_TRUE(r.next_element(true).value());
      ASSERT_TRUE(r.read_number());
    } else {
      ASSERT_TRUE(r.next_member(true).value());
      ASSERT_TRUE(r.read_key());
      ASSERT_TRUE(r.read_colon());
      ASSERT_TRUE(r.skip_value());
    }
    auto end = c.array ? r.end_array() : r.end_object();
    if (c.rendered.empty()) {
      EXPECT_TRUE(end) << c.text;
      // finish is checked only when the end check succeeded; after an error the reader's state is
      // not used again.
      EXPECT_TRUE(r.finish());
    } else {
      ASSERT_FALSE(end) << c.text;
      EXPECT_EQ(end.error().render(), c.rendered);
    }
  }
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
  json::Reader r("ab\ncd\n\nx\xc3\xa9y");
  EXPECT_EQ(r.position_of(0), (json::Position{1, 1}));
  EXPECT_EQ(r.position_of(2), (json::Position{1, 3}));  // the line feed ends line 1
  EXPECT_EQ(r.position_of(3), (json::Position{2, 1}));
  EXPECT_EQ(r.position_of(6), (json::Position{3, 1}));
  EXPECT_EQ(r.position_of(10), (json::Position{4, 4}));  // columns count bytes
  EXPECT_EQ(r.position_of(11), (json::Position{4, 4}));  // the end: length of the last line
  json::Reader empty("");
  EXPECT_EQ(empty.position_of(0), (json::Position{1, 0}));
}

TEST(JsonReader, NestingCounterIsSharedAndGivenBack) {
  // 127 sequential opens at depth 1 never exhaust the counter.
  std::string text = "[";
  // 300 "[]," plus a final "[]" gives 301 empty arrays inside one outer array, 302 arrays in total
  // but never more than two deep; each closed array gives its level back.
  for (int i = 0; i < 300; ++i) text += "[],";
  text += "[]]";
  json::Reader r(text);
  r.peek();
  auto v = r.read_value();
  ASSERT_TRUE(v) << v.error().render();
  EXPECT_EQ(v->as_array().size(), 301u);
}

}  // namespace
