// The record codec layer through small test records: both read paths, both write paths, and
// their error texts and positions.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/parse.h"

namespace {

// A two-field record: a required string, and a field that holds any JSON value, null included.
struct LegacyImport {
  std::string legacy_id;
  json::Value transcript;
};

// Mode has five words, Solo one and Duo two, which exercise the three phrasings of the
// unknown-variant word list.
enum class Mode { Auto, Off, Low, Medium, High };
enum class Solo { Only };
enum class Duo { Manual, Full };

struct Inner {
  std::uint64_t n = 0;
};

// Optional and defaulted fields before a later required one, plus every member kind.
struct Wide {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // Defaulted members keep these initializers when their key is absent, which the array-form and
  // writing tests rely on.
  Mode mode = Mode::Auto;
  std::uint64_t count = 0;
  std::optional<json::Value> extra;
  bool flag = true;
  std::vector<Inner> inners;
  std::optional<Inner> inner;
  std::string role = "legacy";
  std::int64_t delta = 0;
  std::uint32_t small = 0;
  double ratio = 0;
};

}  // namespace

// name is what error messages show, as in "expected struct LegacyTranscriptImport"; req makes both
// keys required.
template <>
struct json::RecordTraits<LegacyImport> {
  static constexpr std::string_view name = "LegacyTranscriptImport";
  static constexpr auto fields = std::make_tuple(json::req("legacyId", &LegacyImport::legacy_id),
                                                 json::req("transcript", &LegacyImport::transcript));
};

template <>
struct json::EnumTraits<Mode> {
  static constexpr std::string_view name = "ThinkingMode";
  // The array order is the order in which the words are listed in unknown-variant errors.
  static constexpr std::array<std::pair<Mode, std::string_view>, 5> words = {{
      {Mode::Auto, "auto"},
      {Mode::Off, "off"},
      {Mode::Low, "low"},
      {Mode::Medium, "medium"},
      {Mode::High, "high"},
  }};
};

template <>
struct json::EnumTraits<Solo> {
  static constexpr std::string_view name = "Solo";
  static constexpr std::array<std::pair<Solo, std::string_view>, 1> words = {{{Solo::Only, "only"}}};
};

template <>
struct json::EnumTraits<Duo> {
  static constexpr std::string_view name = "Duo";
  static constexpr std::array<std::pair<Duo, std::string_view>, 2> words = {
      {{Duo::Manual, "manual"}, {Duo::Full, "full"}}};
};

template <>
struct json::RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(json::req("n", &Inner::n));
};

template <>
struct json::RecordTraits<Wide> {
  static constexpr std::string_view name = "Wide";
  // req fields must be present. opt fields take null or absence as empty. def fields keep the
  // member initializer when absent but refuse null. The tuple order fixes the array-form
  // positions, so count is element 4, and it also fixes the key order of to_text.
  static constexpr auto fields = std::make_tuple(
      json::req("id", &Wide::id), json::opt("note", &Wide::note), json::def("tags", &Wide::tags),
      json::def("mode", &Wide::mode), json::req("count", &Wide::count), json::opt("extra", &Wide::extra),
      json::def("flag", &Wide::flag), json::def("inners", &Wide::inners), json::opt("inner", &Wide::inner),
      json::def("role", &Wide::role), json::def("delta", &Wide::delta), json::def("small", &Wide::small),
      json::def("ratio", &Wide::ratio));
};

namespace {

using json::Value;

// On a parse failure, the test is marked failed and a default Value is returned so the caller can
// go on.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().render();
  return v ? std::move(*v) : Value();
}

// Expects the text read to fail with `message` at line 1, `column`.
template <class T>
void expect_text_error(std::string_view text, std::string_view message, std::size_t column) {
  // Columns count bytes from 1, and an error on empty input reports column 0.
  auto r = json::from_text<T>(text);
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().message, message) << text;
  ASSERT_TRUE(r.error().position) << text;
  EXPECT_EQ(r.error().position->line, 1u) << text;
  EXPECT_EQ(r.error().position->column, column) << text;
}

// Expects the value read (from the parsed text) to fail with `message` and no position.
template <class T>
void expect_value_error(std::string_view text, std::string_view message) {
  // The value path carries no position, so render() gives the bare message.
  auto r = json::from_value<T>(parsed(text));
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().message, message) << text;
  EXPECT_FALSE(r.error().position) << text;
  EXPECT_EQ(r.error().render(), message);
}

TEST(JsonCodec, UnknownKeysAreSkippedOnBothPaths) {
  // note is not a LegacyImport key, so its nested value is skipped on the text path and ignored on
  // the value path.
  const std::string text = R"({"legacyId":"a","transcript":null,"note":[1,{"x":2}]})";
  auto t = json::from_text<LegacyImport>(text);
  ASSERT_TRUE(t) << t.error().render();
  EXPECT_EQ(t->legacy_id, "a");
  EXPECT_TRUE(t->transcript.is_null());
  auto v = json::from_value<LegacyImport>(parsed(text));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->transcript.is_null());
  // A key differing only in case is unknown.
  expect_value_error<LegacyImport>(R"({"LegacyId":"a","transcript":1})", "missing field `legacyId`");
}

TEST(JsonCodec, MissingFieldsAreCheckedAfterPresentValuesInDeclarationOrder) {
  // The missing field is reported at the record's closing brace: column 16 of this 16-byte text,
  // and column 2 for {}.
  expect_text_error<LegacyImport>(R"({"legacyId":"a"})", "missing field `transcript`", 16);
  expect_value_error<LegacyImport>(R"({"legacyId":"a"})", "missing field `transcript`");
  expect_text_error<LegacyImport>("{}", "missing field `legacyId`", 2);
  expect_value_error<Wide>(R"({"note":null})", "missing field `id`");
  // id and count are both absent here; id comes first among the declared fields, so it is the one
  // named.
  expect_value_error<Wide>(R"({"id":"x"})", "missing field `count`");
  // A wrong value is reported before any missing key.
  expect_value_error<Wide>(R"({"note":5})", "invalid type: integer `5`, expected a string");
  // Column 19 is the 5, the last byte of the bad value. The reader reaches it before the record's
  // end, where the missing id would be noticed.
  expect_text_error<Wide>(R"({"count":1,"note":5})", "invalid type: integer `5`, expected a string", 19);
}

TEST(JsonCodec, RepeatedKeysDifferByPath) {
  const std::string text = R"({"legacyId":"a","legacyId":"b","transcript":1})";
  // Column 26 is the closing quote of the second key. On the value path the parsed Object keeps
  // the last value, b.
  expect_text_error<LegacyImport>(text, "duplicate field `legacyId`", 26);
  auto v = json::from_value<LegacyImport>(parsed(text));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->legacy_id, "b");
  // The duplicate is found before its (bad) value is read.
  expect_text_error<LegacyImport>(R"({"legacyId":"a","legacyId":[})", "duplicate field `legacyId`", 26);
  // Unknown keys may repeat freely.
  EXPECT_TRUE(json::from_text<LegacyImport>(R"({"x":1,"x":2,"legacyId":"a","transcript":1})"));
}

TEST(JsonCodec, ValuePathVisitsKeysInByteOrder) {
  expect_value_error<LegacyImport>(R"({"transcript":1,"legacyId":5})", "invalid type: integer `5`, expected a string");
  // The text path reports the first fault in the text instead.
  expect_text_error<Wide>(R"({"tags":5,"count":"x","id":1})", "invalid type: integer `5`, expected a sequence", 9);
  // Sorted by bytes, the keys run count, id, tags, so the value path meets the string in count
  // before the 5 in tags, while the text path stops at column 9.
  expect_value_error<Wide>(R"({"tags":5,"count":"x","id":1})", "invalid type: string \"x\", expected u64");
}

TEST(JsonCodec, ArrayFormLengths) {
  const std::string two = "struct LegacyTranscriptImport with 2 elements";
  expect_value_error<LegacyImport>(R"(["a"])", "invalid length 1, " "expected " + two);
  // Column 5 is the closing bracket, where the text path learns that the array is short.
  expect_text_error<LegacyImport>(R"(["a"])", "invalid length 1, expected " + two, 5);
  expect_value_error<LegacyImport>("[]", "invalid length 0, expected " + two);
  expect_text_error<LegacyImport>("[ ]", "invalid length 0, expected " + two, 3);
  // With too many elements, the value path counts them, while the text path stops at column 8, the
  // first byte of the extra element.
  expect_value_error<LegacyImport>(R"(["a",1,2])", "invalid length 3, expected fewer elements in array");
  expect_text_error<LegacyImport>(R"(["a",1,2])", "trailing characters", 8);
  expect_text_error<LegacyImport>(R"(["a",1,])", "trailing comma", 8);
  expect_text_error<LegacyImport>(R"(["a",1 2])", "trailing characters", 8);
  // Column 6 is the last byte read before the input ends.
  expect_text_error<LegacyImport>(R"(["a",1)", "EOF while parsing a list", 6);
  // Whitespace around elements is allowed, and the transcript element may be any value.
  auto ok = json::from_text<LegacyImport>(R"([ "a" , {"b":1} ])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::to_string(ok->transcript), R"({"b":1})");

  // The number names the first required field after the end, past optional and defaulted ones.
  const std::string thirteen = "struct Wide with 13 elements";
  // Each of these arrays ends before count at position 4, so all report 4 whatever their actual
  // length; [] stops before id and reports 0.
  for (const char* text : {R"(["a"])", R"(["a",null])", R"(["a",null,[],"low"])"}) {
    expect_value_error<Wide>(text, "invalid length 4, expected " + thirteen);
  }
  expect_value_error<Wide>("[]", "invalid length 0, expected " + thirteen);
  // Column 13 is the closing bracket.
  expect_text_error<Wide>(R"(["a",null,[]])", "invalid length 4, expected " + thirteen, 13);
  // Five elements fill every field up to count; the remaining fields keep their initializers.
  auto five = json::from_value<Wide>(parsed(R"(["a",null,["t"],"low",5])"));
  ASSERT_TRUE(five) << five.error().render();
  EXPECT_EQ(five->mode, Mode::Low);
  EXPECT_EQ(five->count, 5u);
  EXPECT_EQ(five->role, "legacy");
  EXPECT_TRUE(five->flag);
  // Null is accepted in array form only where the field's kind allows it.
  expect_value_error<Wide>(R"(["a",null,null,"low",5])", "invalid type: null, expected a sequence");
}

TEST(JsonCodec, RecordRefusesOtherKinds) {
  const std::string expected = ", expected struct LegacyTranscriptImport";
  // The string is shown with JSON escapes, so the tab appears as \t.
  expect_value_error<LegacyImport>(R"("x\ty")", "invalid type: string \"x\\ty\"" + expected);
  expect_value_error<LegacyImport>("null", "invalid type: null" + expected);
  expect_value_error<LegacyImport>("true", "invalid type: boolean `true`" + expected);
  // Leading spaces count: the 5 sits at column 3, the last byte of the value.
  expect_text_error<LegacyImport>("  5", "invalid type: integer `5`" + expected, 3);
  expect_text_error<LegacyImport>("-1.0", "invalid type: floating point `-1.0`" + expected, 4);
  expect_text_error<LegacyImport>(R"("abc")", "invalid type: string \"abc\"" + expected, 5);
  expect_text_error<LegacyImport>("null", "invalid type: null" + expected, 4);
  expect_text_error<LegacyImport>("false", "invalid type: boolean `false`" + expected, 5);
  expect_text_error<LegacyImport>("", "EOF while parsing a value", 0);
  // x cannot start any value, and the error is reported at its own byte.
  expect_text_error<LegacyImport>("x", "expected value", 1);
  // Column 33 is the x that follows the record and a space.
  expect_text_error<LegacyImport>(R"({"legacyId":"a","transcript":1} x)", "trailing characters", 33);
  // Nested: the nested record's own expected text and position.
  expect_text_error<Wide>(R"({"inner":7})", "invalid type: integer `7`, expected struct Inner", 10);
  // Column 21 is the closing brace of the empty second Inner.
  expect_text_error<Wide>(R"({"inners":[{"n":1},{}]})", "missing field `n`", 21);
  // Inner has one required field, so an empty array is one element short.
  expect_value_error<Wide>(R"({"inner":[]})", "invalid length 0, expected struct Inner with 1 elements");
}

TEST(JsonCodec, UnsignedIntegerField) {
  // The prefix {"id":"a","count": is 18 bytes, so the count value starts at column 19.
  auto read = [](std::string_view count) {
    return json::from_text<Wide>(R"({"id":"a","count":)" + std::string(count) + "}");
  };
  // The largest u64 fits exactly.
  auto max = read("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->count, 18446744073709551615ull);
  struct Case {
    std::string count;
    std::string message;
  };
  // An integral exponent form like 1e3 is still a float, shown as 1000.0. 2^64 overflows the
  // integer range and is read as a float, shown as 1.8446744073709552e19. Only -1 has the right
  // type but a value out of range, hence "invalid value" rather than "invalid type".
  const std::vector<Case> cases = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"[5]", "invalid type: sequence, expected u64"},
  };
  for (const auto& c : cases) {
    auto t = read(c.count);
    ASSERT_FALSE(t) << c.count;
    EXPECT_EQ(t.error().message, c.message);
    // At the value's last byte (for an array, its opening bracket).
    std::size_t last = 18 + (c.count == "[5]" ? 1 : c.count.size());
    EXPECT_EQ(t.error().position->column, last) << c.count;
    expect_value_error<Wide>(R"({"id":"a","count":)" + c.count + "}", c.message);
  }
}

TEST(JsonCodec, OtherNumberFields) {
  // u32 rejects both 2^32 and negatives; i64 rejects 2^63 and refuses a fraction as a type error.
  expect_value_error<Wide>(R"({"id":"a","count":1,"small":4294967296})",
                           "invalid value: integer `4294967296`, expected u32");
  expect_value_error<Wide>(R"({"id":"a","count":1,"small":-1})", "invalid value: integer `-1`, expected u32");
  expect_value_error<Wide>(R"({"id":"a","count":1,"delta":9223372036854775808})",
                           "invalid value: integer `9223372036854775808`, expected i64");
  expect_value_error<Wide>(R"({"id":"a","count":1,"delta":0.5})", "invalid type: floating point `0.5`, expected i64");
  expect_value_error<Wide>(R"({"id":"a","count":1,"ratio":"1"})", "invalid type: string \"1\", expected f64");
  // The extremes of i64 and u32 are accepted, and an integer can be read into an f64 field.
  auto w = json::from_text<Wide>(R"({"id":"a","count":1,"delta":-9223372036854775808,"small":4294967295,"ratio":3})");
  ASSERT_TRUE(w) << w.error().render();
  EXPECT_EQ(w->delta, INT64_MIN);
  EXPECT_EQ(w->small, 4294967295u);
  EXPECT_EQ(w->ratio, 3.0);
}

TEST(JsonCodec, SixteenBitField) {
  // A bare integer can be read and written at top level, with no record around it.
  auto top = json::from_text<std::uint16_t>("65535");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, 65535u);
  auto over = json::from_text<std::uint16_t>("65536");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "invalid value: integer `65536`, expected u16");
  // The value path gives the same message for a negative integer built with from_i64.
  auto negative = json::from_value<std::uint16_t>(json::Value::from_i64(-1));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(json::to_text(std::uint16_t{200}), "200");
}

TEST(JsonCodec, NullIsRefusedUnlessTheFieldHoldsAnyValueOrIsOptional) {
  // Defaulted fields refuse null. On the text path an enum's null fails with "expected value" at
  // column 28, the n itself.
  expect_value_error<Wide>(R"({"id":"a","count":1,"role":null})", "invalid type: null, expected a string");
  expect_text_error<Wide>(R"({"id":"a","count":1,"flag":null})", "invalid type: null, expected a boolean", 31);
  expect_value_error<Wide>(R"({"id":"a","count":1,"mode":null})", "invalid type: null, expected string or map");
  expect_text_error<Wide>(R"({"id":"a","count":1,"mode":null})", "expected value", 28);
  // Optional fields take null as empty.
  auto w = json::from_text<Wide>(R"({"id":"a","count":1,"note":null,"extra":null,"inner":null})");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->note);
  EXPECT_FALSE(w->extra);
  EXPECT_FALSE(w->inner);
  // Column 31 is the closing brace, the byte where the final l of null should be.
  expect_text_error<Wide>(R"({"id":"a","count":1,"note":nul})", "expected ident", 31);
  // A Value field holds null as a value, and an empty legacyId still counts as present.
  auto held = json::from_value<LegacyImport>(parsed(R"({"legacyId":"","transcript":null})"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->transcript.is_null());
}

TEST(JsonCodec, EnumOnTheValuePath) {
  // On the value path an enum is either a word or a one-key map whose value is null.
  auto mode = [](std::string_view text) {
    return json::from_value<Wide>(parsed(R"({"id":"a","count":1,"mode":)" + std::string(text) + "}"));
  };
  EXPECT_EQ(mode(R"("low")")->mode, Mode::Low);
  EXPECT_EQ(mode(R"({"low":null})")->mode, Mode::Low);
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"low":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"low":null,"high":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {R"("LOW")", "unknown variant `LOW`, expected one of `auto`, `off`, `low`, `medium`, `high`"},
      {R"({"LOW":1})", "unknown variant `LOW`, expected one of `auto`, `off`, `low`, `medium`, `high`"},
  };
  for (const auto& [text, message] : errors) {
    auto r = mode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(JsonCodec, EnumOnTheTextPath) {
  const std::string prefix = R"({"id":"a","count":1,"mode":)";  // 27 bytes
  auto mode = [&](std::string_view text) { return json::from_text<Wide>(prefix + std::string(text) + "}"); };
  EXPECT_EQ(mode(R"("high")")->mode, Mode::High);
  // The text path allows whitespace inside the one-key map form.
  EXPECT_EQ(mode(R"( { "low" : null } )")->mode, Mode::Low);
  EXPECT_EQ(mode(R"("l\u006fw")")->mode, Mode::Low);
  struct Case {
    std::string text;
    std::string message;
    std::size_t column;  // relative to the enum's first byte (1-based)
  };
  // Each column counts from the enum's first byte: 8 is the value after the key, 12 is the comma
  // before a second key, 2 is the brace of an empty map, and 5 or 6 is the closing quote of an
  // unknown word.
  const std::vector<Case> cases = {
      {"5", "expected value", 1},
      {"null", "expected value", 1},
      {"[\"low\"]", "expected value", 1},
      {R"({"low":1})", "invalid type: integer `1`, expected unit", 8},
      {R"({"low":[]})", "invalid type: sequence, expected unit", 8},
      {R"({"low":nul})", "expected ident", 11},
      {R"({"low":null,"high":null})", "expected value", 12},
      {R"({})", "expected value", 2},
      {R"({1:null})", "key must be a string", 2},
      {R"({"low" null})", "expected `:`", 8},
      {R"("LOW")", "unknown variant `LOW`, expected one of `auto`, `off`, `low`, `medium`, `high`", 5},
      {R"({"Low":null})", "unknown variant `Low`, expected one of `auto`, `off`, `low`, `medium`, `high`", 6},
  };
  for (const auto& c : cases) {
    auto r = mode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().position->column, 27 + c.column) << c.text;
  }
  // Read as a whole document, an unclosed map is reported at its last byte, column 11.
  expect_text_error<Mode>(R"({"low":null)", "EOF while parsing an object", 11);
  expect_text_error<Mode>(R"({"low":)", "EOF while parsing a value", 7);
  expect_text_error<Mode>("", "EOF while parsing a value", 0);
  EXPECT_EQ(json::from_text<Mode>(R"( "off" )").value(), Mode::Off);
}

TEST(JsonCodec, UnknownVariantWordLists) {
  // One word is listed alone, two are joined by "or", and more than two use "one of" with commas,
  // as in the Mode cases.
  EXPECT_EQ(json::from_text<Solo>(R"("x")").error().message, "unknown variant `x`, expected `only`");
  EXPECT_EQ(json::from_text<Duo>(R"("delegate")").error().message,
            "unknown variant `delegate`, expected `manual` or `full`");
  EXPECT_EQ(json::from_value<Duo>(Value("")).error().message, "unknown variant ``, expected `manual` or `full`");
  // The word is shown as it came.
  EXPECT_EQ(json::from_value<Solo>(Value("a\"b")).error().message, "unknown variant `a\"b`, expected `only`");
}

TEST(JsonCodec, WritingText) {
  // Absent optional fields are written as null and a zero double as 0.0, in the traits' field
  // order.
  Wide w;
  w.id = "i\"d";
  w.count = 3;
  EXPECT_EQ(json::to_text(w),
            R"({"id":"i\"d","note":null,"tags":[],"mode":"auto","count":3,"extra":null,"flag":true,)"
            R"("inners":[],"inner":null,"role":"legacy","delta":0,"small":0,"ratio":0.0})");
  w.note = "n";
  w.tags = {"a", "b"};
  w.mode = Mode::Medium;
  // extra is a parsed Object, so its keys come out sorted: a before b.
  w.extra = parsed(R"({"b":1,"a":[]})");
  w.inners = {Inner{1}, Inner{2}};
  w.inner = Inner{9};
  w.delta = -4;
  // 1e-7 falls outside the plain range and is written as 1e-7.
  w.ratio = 1e-7;
  // to_text appends to whatever out already holds, here an opening bracket.
  std::string out = "[";
  json::to_text(w, out);
  EXPECT_EQ(out, R"([{"id":"i\"d","note":"n","tags":["a","b"],"mode":"medium","count":3,"extra":{"a":[],"b":1},)"
                 R"("flag":true,"inners":[{"n":1},{"n":2}],"inner":{"n":9},"role":"legacy","delta":-4,)"
                 R"("small":0,"ratio":1e-7})");
  // Written text reads back to an equal record.
  auto back = json::from_text<Wide>(out.substr(1));
  ASSERT_TRUE(back) << back.error().render();
  // Reading the written text back and writing it again gives the same bytes.
  EXPECT_EQ(json::to_text(*back), out.substr(1));
}

TEST(JsonCodec, WritingValueSortsKeys) {
  Wide w;
  w.id = "x";
  // to_value builds an Object, so its keys are sorted by bytes rather than kept in field order.
  Value v = json::to_value(w);
  EXPECT_EQ(json::to_string(v),
            R"({"count":0,"delta":0,"extra":null,"flag":true,"id":"x","inner":null,"inners":[],"mode":"auto",)"
            R"("note":null,"ratio":0.0,"role":"legacy","small":0,"tags":[]})");
  auto back = json::from_value<Wide>(std::move(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "x");
  EXPECT_EQ(json::to_string(json::to_value(LegacyImport{"a", Value::from_u64(1)})), R"({"legacyId":"a","transcript":1})");
}

TEST(JsonCodec, ListsAtTopLevel) {
  // Each list element may use either object or array form.
  auto list = json::from_text<std::vector<LegacyImport>>(R"([{"legacyId":"a","transcript":1},["b",2]])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].legacy_id, "b");
  // Column 10 is the closing bracket after the comma.
  expect_text_error<std::vector<LegacyImport>>(R"([["a",1],])", "trailing comma", 10);
  // Column 25 is the closing brace of the second record.
  expect_text_error<std::vector<LegacyImport>>(R"([["a",1],{"legacyId":"b"}])", "missing field `transcript`", 25);
  expect_value_error<std::vector<LegacyImport>>("null", "invalid type: null, expected a sequence");
  expect_value_error<std::vector<LegacyImport>>(R"([1])", "invalid type: integer `1`, expected struct LegacyTranscriptImport");
  EXPECT_EQ(json::to_text(std::vector<LegacyImport>{}), "[]");
}

TEST(JsonCodec, NestingCountsTheRecordsOwnBrackets) {
  // The prefix {"legacyId":"a","transcript": is 29 bytes, so in the 127-deep case the failing
  // bracket is at column 29 + 127. The record's own brace counts toward the limit, so 126 arrays
  // fit and 127 do not.
  auto with_depth = [](int depth) {
    return R"({"legacyId":"a","transcript":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  EXPECT_TRUE(json::from_text<LegacyImport>(with_depth(126)));
  auto r = json::from_text<LegacyImport>(with_depth(127));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().position->column, 29u + 127);
  // A list of records: list bracket, record bracket, then the value.
  std::string list = R"([{"legacyId":"a","transcript":)" + std::string(125, '[') + std::string(125, ']') + "}]";
  // The list adds one more bracket, so the depth that fits drops to 125.
  EXPECT_TRUE(json::from_text<std::vector<LegacyImport>>(list));
  list = R"([{"legacyId":"a","transcript":)" + std::string(126, '[') + std::string(126, ']') + "}]";
  EXPECT_FALSE(json::from_text<std::vector<LegacyImport>>(list));
}

TEST(JsonCodec, SkippedValuesAreCheckedWithoutDepthLimit) {
  // A million nested arrays under an unknown key are checked for syntax but not against the
  // nesting limit.
  const std::size_t depth = 1000000;
  std::string text = R"({"legacyId":"a","deep":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"transcript":[1]})";
  auto r = json::from_text<LegacyImport>(text);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(json::to_string(r->transcript), "[1]");

  // A skipped number is well-formed JSON whatever its magnitude; only a value that is read
  // (or parsed into a value) must fit a double.
  const std::string huge = R"({"legacyId":"a","junk":[1e400,-1e400],"transcript":1})";
  // The skipped 1e400 passes, but parse, which builds every number, refuses it.
  EXPECT_TRUE(json::from_text<LegacyImport>(huge));
  EXPECT_EQ(json::parse(huge).error().message, "number out of range");
  EXPECT_EQ(json::from_text<LegacyImport>(R"({"legacyId":"a","junk":1e,"transcript":1})").error().message,
            "invalid number");

  // A fault deep inside is still found and positioned.
  std::string bad = R"({"legacyId":"a","deep":)" + std::string(depth, '[') + "1 2";
  auto e = json::from_text<LegacyImport>(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "expected `,` or `]`");
  // The prefix is 23 bytes. After the brackets, the 1 is at +1, the space at +2 and the 2 at +3,
  // where a comma or closing bracket was needed.
  EXPECT_EQ(e.error().position->column, 23 + depth + 3);

  struct Case {
    std::string skipped;
    std::string message;
  };
  // Each malformed value sits under the unknown key x, so every error here comes from skipping
  // that value.
  const std::vector<Case> cases = {
      {"[1,]", "trailing comma"},
      {R"({"a":1,})", "trailing comma"},
      {R"({"a" 1})", "expected `:`"},
      {R"({1:1})", "key must be a string"},
      {R"({"a":1 "b":2})", "expected `,` or `}`"},
      {R"("\q")", "invalid escape"},
      {"tru", "expected ident"},
      {"01", "invalid number"},
      {"[", "expected value"},
      {"{", "key must be a string"},
      {"@", "expected value"},
  };
  for (const auto& c : cases) {
    auto s = json::from_text<LegacyImport>(R"({"x":)" + c.skipped + R"(,"legacyId":"a","transcript":1})");
    ASSERT_FALSE(s) << c.skipped;
    EXPECT_EQ(s.error().message, c.message) << c.skipped;
  }
  // EOF errors point at the last byte of the input.
  expect_text_error<LegacyImport>(R"({"x":[[)", "EOF while parsing a list", 7);
  expect_text_error<LegacyImport>(R"({"x":{"a":{)", "EOF while parsing an object", 11);
  expect_text_error<LegacyImport>(R"({"x":"abc)", "EOF while parsing a string", 9);
  // Skipped values may nest past the limit inside an object too.
  std::string objects;
  // Three hundred nested objects under an unknown key pass, beyond the limit that applies to
  // values that are read.
  for (int i = 0; i < 300; ++i) objects += R"({"k":)";
  objects += "null" + std::string(300, '}');
  EXPECT_TRUE(json::from_text<LegacyImport>(R"({"x":)" + objects + R"(,"legacyId":"a","transcript":1})"));
}

TEST(JsonCodec, FromValueTakesTextsOver) {
  // 1000 bytes is past any small-string buffer, so equal data pointers show that the buffer itself
  // was moved into the record.
  std::string long_text(1000, 'q');
  Value v = parsed(R"({"legacyId":")" + long_text + R"(","transcript":{"k":")" + long_text + R"("}})");
  const char* id_data = v.get("legacyId")->as_string().data();
  auto r = json::from_value<LegacyImport>(std::move(v));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->legacy_id.data(), id_data);  // moved, not copied
  EXPECT_EQ(r->transcript.get("k")->as_string(), long_text);
}

}  // namespace
