/*
 * Checks the codecs of LegacyTranscriptImport, SessionContextVersions and RequiredToolCall: round
 * trips, defaults, null and missing keys, array-form lengths, exact error texts, and how held JSON
 * and key order come back. The value path reads a tree from parse_value, while the text path reads
 * raw text and adds line and column to its errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "records_support_session.h"
#include "zavik/runtime/legacy_transcript_import.h"
#include "zavik/runtime/required_tool_call.h"
#include "zavik/runtime/session_context_versions.h"

namespace zavik::runtime {
namespace {

using records_test::error_text;
using records_test::Fails;
using records_test::parse_value;
using records_test::Reads;
using records_test::value_text;

TEST(LegacyTranscriptImportCodec, FieldsArrayAndTranscriptOrder) {
  // A transcript whose keys are already in byte order writes back unchanged.
  records_test::expect_text_round_trip<LegacyTranscriptImport>(
      R"({"legacyId":"L1","transcript":{"a":[2],"b":1}})");
  // Written back, the held transcript has its keys in byte order.
  auto read = json::from_text<LegacyTranscriptImport>(
      R"({"legacyId":"L1","transcript":{"b":1,"a":[2]},"note":[1,{"x":2}]})");
  ASSERT_TRUE(read.has_value()) << error_text(read);
  // The unknown note member does not fail the read and is not written back, and the held
  // transcript comes out with a before b.
  EXPECT_EQ(json::to_text(*read), R"({"legacyId":"L1","transcript":{"a":[2],"b":1}})");

  // Both keys are required. The transcript is not type-checked: an array, an object, a number and
  // null all read.
  records_test::expect_field_rules<LegacyTranscriptImport>(
      R"({"legacyId":"L1","transcript":[1]})",
      {
          {"legacyId", Fails("missing field `legacyId`"),
           Fails("invalid type: null, expected a string")},
          // A null transcript is held as the null value.
          {"transcript", Fails("missing field `transcript`"), Reads("null")},
      });
  const std::string short_of = ", expected struct LegacyTranscriptImport with 2 elements";
  // Exactly two elements read, legacyId then transcript, and a third element is refused.
  records_test::expect_array_lengths<LegacyTranscriptImport>(
      R"(["L1",{},2])", {"invalid length 0" + short_of, "invalid length 1" + short_of, "",
                         "invalid length 3, expected fewer elements in array"});

  // Of two faults in a value, the one whose key sorts first is reported.
  EXPECT_EQ(error_text(json::from_value<LegacyTranscriptImport>(
                parse_value(R"({"transcript":1,"legacyId":7})"))),
            "invalid type: integer `7`, expected a string");
  // With both keys missing, legacyId is named, since it comes first both in byte order and in
  // declaration order.
  EXPECT_EQ(error_text(json::from_value<LegacyTranscriptImport>(parse_value("{}"))),
            "missing field `legacyId`");
}

TEST(LegacyTranscriptImportCodec, TextPathRefusalsCarryPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each position is the last character read: the closing brace when transcript is missing, the
  // closing quote of the repeated key, the unwanted third element, the bracket after a trailing
  // comma, and the end of a scalar.
  const Case cases[] = {
      {R"({"legacyId":"a"})", "missing field `transcript` at line 1 column 16"},
      {R"({"legacyId":"a","legacyId":"b","transcript":1})",
       "duplicate field `legacyId` at line 1 column 26"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"(["a",1,])", "trailing comma at line 1 column 8"},
      {R"("a")", R"(invalid type: string "a", expected struct LegacyTranscriptImport at line 1 column 3)"},
      {"null", "invalid type: null, expected struct LegacyTranscriptImport at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(error_text(json::from_text<LegacyTranscriptImport>(c.text)), c.error);
  }
  // Parsed into a value first, the repeated key keeps its last occurrence.
  auto read = json::from_value<LegacyTranscriptImport>(parse_value(cases[1].text));
  // The text refused above as a duplicate therefore reads on this path.
  ASSERT_TRUE(read.has_value()) << error_text(read);
  EXPECT_EQ(read->legacy_id, "b");
}

TEST(SessionContextVersionsCodec, EveryFieldDefaultsToTheEmptyTextButNullIsRefused) {
  constexpr std::string_view kFull =
      R"({"persona":"p1","policy":"q1","toolGrant":"t1","projectProfile":"r1","skillSet":"s1"})";
  records_test::expect_text_round_trip<SessionContextVersions>(kFull);
  const std::string null = "invalid type: null, expected a string";
  records_test::expect_field_rules<SessionContextVersions>(
      kFull, {
                 {"persona", Reads(R"("")"), Fails(null)},
                 {"policy", Reads(R"("")"), Fails(null)},
                 {"toolGrant", Reads(R"("")"), Fails(null)},
                 {"projectProfile", Reads(R"("")"), Fails(null)},
                 {"skillSet", Reads(R"("")"), Fails(null)},
             });
  // No required field: any array from none to five elements reads.
  records_test::expect_array_lengths<SessionContextVersions>(
      R"(["p1","q2","t","r","s","x"])",
      {"", "", "", "", "", "", "invalid length 6, expected fewer elements in array"});

  // Two elements fill persona and policy by position. The text writer then emits all five keys in
  // declaration order, with the missing ones as empty strings.
  auto two = json::from_value<SessionContextVersions>(parse_value(R"(["p1","q2"])"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(json::to_text(*two),
            R"({"persona":"p1","policy":"q2","toolGrant":"","projectProfile":"","skillSet":""})");
}

TEST(SessionContextVersionsCodec, ValueFormAndStoredPayloadRead) {
  const SessionContextVersions versions{.persona = "p1",
                                        .policy = "q1",
                                        .tool_grant = "t1",
                                        .project_profile = "r1",
                                        .skill_set = "s1"};
  // The value form sorts keys by bytes, which puts projectProfile, skillSet and toolGrant after
  // policy. It writes empty texts instead of leaving keys out.
  EXPECT_EQ(value_text(context_versions_value(versions)),
            R"({"persona":"p1","policy":"q1","projectProfile":"r1","skillSet":"s1","toolGrant":"t1"})");
  EXPECT_EQ(value_text(context_versions_value(SessionContextVersions{})),
            R"({"persona":"","policy":"","projectProfile":"","skillSet":"","toolGrant":""})");

  // A record written to a value and read back compares equal.
  auto back = context_versions_from_value(context_versions_value(versions));
  ASSERT_TRUE(back.has_value()) << error_text(back);
  EXPECT_TRUE(*back == versions);

  // The store takes the payload's member and hands it over; a null member fails to load.
  json::Value payload = parse_value(R"({"contextVersions":null,"sequence":3})");
  // The member is moved out of the payload into the reader, which sees only the null value. The
  // error therefore names the struct and not the key.
  EXPECT_EQ(error_text(context_versions_from_value(std::move(*payload.get("contextVersions")))),
            "invalid type: null, expected struct SessionContextVersions");
  EXPECT_EQ(error_text(context_versions_from_value(parse_value(R"("p1")"))),
            R"(invalid type: string "p1", expected struct SessionContextVersions)");
  // A wrongly typed member fails with that member's type error, without naming the key.
  EXPECT_EQ(error_text(context_versions_from_value(parse_value(R"({"persona":5})"))),
            "invalid type: integer `5`, expected a string");

  // Equality is byte for byte over all five texts.
  SessionContextVersions other = versions;
  other.skill_set = "s1 ";
  EXPECT_FALSE(other == versions);
}

TEST(RequiredToolCallCodec, ArgumentsAreAnArrayOfAnyValues) {
  // An empty array and an array mixing null, integers, a negative, a fraction, an object and a
  // nested array both write back unchanged, in order.
  records_test::expect_text_round_trip<RequiredToolCall>(R"({"toolName":"t","arguments":[]})");
  records_test::expect_text_round_trip<RequiredToolCall>(
      R"({"toolName":"t","arguments":[null,1,{"x":"y"},-1,0.5,[true]]})");
  // Both keys are required, and a null arguments is refused as not being a sequence.
  records_test::expect_field_rules<RequiredToolCall>(
      R"({"toolName":"t","arguments":[1]})",
      {
          {"toolName", Fails("missing field `toolName`"),
           Fails("invalid type: null, expected a string")},
          {"arguments", Fails("missing field `arguments`"),
           Fails("invalid type: null, expected a sequence")},
      });
  const std::string short_of = ", expected struct RequiredToolCall with 2 elements";
  // The array form needs exactly two elements, the name and then the arguments.
  records_test::expect_array_lengths<RequiredToolCall>(
      R"(["t",[{}],0])", {"invalid length 0" + short_of, "invalid length 1" + short_of, "",
                          "invalid length 3, expected fewer elements in array"});
  // A non-array arguments value fails with a type error that names its JSON kind, and an object is
  // reported as a map.
  for (auto [arguments, error] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"({"x":1})", "invalid type: map, expected a sequence"},
           {R"("a")", R"(invalid type: string "a", expected a sequence)"},
           {"3", "invalid type: integer `3`, expected a sequence"},
       }) {
    EXPECT_EQ(error_text(json::from_value<RequiredToolCall>(
                  parse_value(std::string(R"({"toolName":"t","arguments":)") + arguments + "}"))),
              error);
  }
  // An empty array is the array form with no elements, so it fails on length rather than on type.
  EXPECT_EQ(error_text(json::from_value<RequiredToolCall>(parse_value("[]"))),
            "invalid length 0" + short_of);
  // A boolean in place of the record names the struct in its error.
  EXPECT_EQ(error_text(json::from_value<RequiredToolCall>(parse_value("false"))),
            "invalid type: boolean `false`, expected struct RequiredToolCall");
}

}  // namespace
}  // namespace zavik::runtime
