/*
 * Checks the codecs for SessionBudget and SessionRecoveryInput in their text, value, array and
 * reader-position forms. The value builders session_budget_value, session_recovery_input_value and
 * recovery_mode_value emit keys in byte order. The deserialize_* functions accept null as an empty
 * optional, while decode_* requires the record body. Both read a single member from a json::Reader
 * and leave it positioned after that member. A nested ToolCall in a recovery input is decoded by
 * the ToolCall codec, and its errors end the read.
 */
#include <gtest/gtest.h>

#include <string>

#include "records_support_session.h"
#include "zavik/runtime/session_budget.h"
#include "zavik/runtime/session_recovery_input.h"

namespace zavik::runtime {
namespace {

using records_test::error_text;
using records_test::Fails;
using records_test::parse_value;
using records_test::Reads;
using records_test::value_text;

TEST(SessionBudgetCodec, FormsAndFields) {
  // toolCalls is at the u64 maximum to check the upper bound.
  constexpr std::string_view kFull =
      R"({"tokens":1,"costMicrousd":2,"wallMs":3,"toolCalls":18446744073709551615})";
  records_test::expect_text_round_trip<SessionBudget>(kFull);
  // The array form and an object with reversed keys plus an unknown member decode to equal
  // budgets. Writing either gives declaration order.
  auto from_array = json::from_value<SessionBudget>(parse_value("[1,2,3,18446744073709551615]"));
  auto from_object = json::from_value<SessionBudget>(parse_value(
      R"({"toolCalls":18446744073709551615,"wallMs":3,"costMicrousd":2,"tokens":1,"other":{}})"));
  ASSERT_TRUE(from_array.has_value() && from_object.has_value());
  EXPECT_TRUE(*from_array == *from_object);
  EXPECT_EQ(json::to_text(*from_array), kFull);

  std::vector<records_test::FieldCase> cases;
  // All four counters are required u64s, and null is refused for each.
  for (const char* key : {"tokens", "costMicrousd", "wallMs", "toolCalls"}) {
    cases.push_back({key, Fails(std::string("missing field `") + key + "`"),
                     Fails("invalid type: null, expected u64")});
  }
  records_test::expect_field_rules<SessionBudget>(kFull, cases);

  const std::string short_of = ", expected struct SessionBudget with 4 elements";
  records_test::expect_array_lengths<SessionBudget>(
      "[1,2,3,4,5]", {"invalid length 0" + short_of, "invalid length 1" + short_of,
                      "invalid length 2" + short_of, "invalid length 3" + short_of, "",
                      "invalid length 5, expected fewer elements in array"});

  // Each pair replaces wallMs only. A negative number is a value error, while a float or a numeric
  // string is a type error.
  for (auto [member, error] : std::initializer_list<std::pair<const char*, const char*>>{
           {"-1", "invalid value: integer `-1`, expected u64"},
           {"1.5", "invalid type: floating point `1.5`, expected u64"},
           {"\"10\"", "invalid type: string \"10\", expected u64"},
       }) {
    EXPECT_EQ(error_text(json::from_value<SessionBudget>(parse_value(
                  std::string(R"({"tokens":1,"costMicrousd":2,"wallMs":)") + member +
                  R"(,"toolCalls":4})"))),
              error);
  }
}

TEST(SessionBudgetCodec, ValueFormAndDefaultGrant) {
  const SessionBudget budget{.tokens = 1, .cost_microusd = 2, .wall_ms = 3, .tool_calls = 4};
  // The value builder sorts keys bytewise, while to_text on the same budget keeps declaration
  // order.
  EXPECT_EQ(value_text(session_budget_value(budget)),
            R"({"costMicrousd":2,"tokens":1,"toolCalls":4,"wallMs":3})");
  EXPECT_EQ(json::to_text(budget), R"({"tokens":1,"costMicrousd":2,"wallMs":3,"toolCalls":4})");
  // This pins the written form of the default budget constant.
  EXPECT_EQ(json::to_text(kDefaultSessionBudget),
            R"({"tokens":128000,"costMicrousd":10000000,"wallMs":600000,"toolCalls":64})");
}

// The reader-position forms read one member of a larger text and leave the reader behind it.
TEST(SessionBudgetCodec, ReadsAtAReaderPosition) {
  // deserialize succeeds with an empty optional for null, and the next character the reader offers
  // is the comma after it.
  json::Reader none(" null ,");
  auto absent = deserialize_session_budget(none);
  ASSERT_TRUE(absent.has_value()) << absent.error().render();
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(none.peek(), ',');

  json::Reader some(R"( [1,2,3,4] ,)");
  auto present = deserialize_session_budget(some);
  ASSERT_TRUE(present.has_value() && present->has_value());
  EXPECT_EQ((*present)->tool_calls, 4u);
  EXPECT_EQ(some.peek(), ',');

  // decode requires a body, so null fails. Column 4 is the last letter of null.
  json::Reader body("null");
  EXPECT_EQ(decode_session_budget(body).error().render(),
            "invalid type: null, expected struct SessionBudget at line 1 column 4");
  // Column 4 is the x where the l of null was expected.
  json::Reader bad("nulx");
  EXPECT_EQ(deserialize_session_budget(bad).error().render(), "expected ident at line 1 column 4");

  json::Reader recovery(R"(null)");
  auto no_recovery = deserialize_session_recovery_input(recovery);
  ASSERT_TRUE(no_recovery.has_value());
  EXPECT_FALSE(no_recovery->has_value());
  // decode reads a three-element recovery array, leaving toolCall unset.
  json::Reader recovery_body(R"(["r",1,"resume_model"])");
  auto body_read = decode_session_recovery_input(recovery_body);
  ASSERT_TRUE(body_read.has_value()) << body_read.error().render();
  EXPECT_EQ(body_read->source_run_id, "r");
}

constexpr std::string_view kRecovery =
    R"({"sourceRunId":"r0","sourceSequence":42,"mode":"resume_tool",)"
    R"("toolCall":{"toolCallId":"c1","toolName":"t","arguments":{"a":[1]}}})";

TEST(SessionRecoveryInputCodec, FormsAndFields) {
  // A sequence of 0 and a null toolCall must also round-trip byte for byte.
  records_test::expect_text_round_trip<SessionRecoveryInput>(kRecovery);
  records_test::expect_text_round_trip<SessionRecoveryInput>(
      R"({"sourceRunId":"r0","sourceSequence":0,"mode":"resume_model","toolCall":null})");
  records_test::expect_field_rules<SessionRecoveryInput>(
      kRecovery,
      {
          {"sourceRunId", Fails("missing field `sourceRunId`"),
           Fails("invalid type: null, expected a string")},
          {"sourceSequence", Fails("missing field `sourceSequence`"),
           Fails("invalid type: null, expected u64")},
          {"mode", Fails("missing field `mode`"),
           records_test::FailsEnumNull()},
          {"toolCall", Reads("null"), Reads("null")},
      });
  const std::string short_of = ", expected struct SessionRecoveryInput with 4 elements";
  // Lengths 3 and 4 read, since toolCall is optional. The nested ToolCall is given in its own
  // array form, and a fifth element is refused.
  records_test::expect_array_lengths<SessionRecoveryInput>(
      R"(["r0",7,"retry_tool_same_key",["c","t",null],null])",
      {"invalid length 0" + short_of, "invalid length 1" + short_of,
       "invalid length 2" + short_of, "", "",
       "invalid length 5, expected fewer elements in array"});

  // Three elements and a fourth null are one state.
  auto three = json::from_value<SessionRecoveryInput>(parse_value(R"(["r0",7,"resume_model"])"));
  // This decodes one form by value and the other by text, so the equality also spans both paths.
  auto four = json::from_text<SessionRecoveryInput>(R"(["r0",7,"resume_model",null])");
  ASSERT_TRUE(three.has_value() && four.has_value());
  EXPECT_TRUE(*three == *four);
  EXPECT_FALSE(three->tool_call.has_value());

  struct Case {
    std::string_view mode;
    std::string_view error;
  };
  // A mode reads as a word or a one-key map with a null payload. Case matters, two-key maps are
  // refused, and a number is refused as neither a string nor a map.
  const Case modes[] = {
      {R"({"resume_tool":null})", ""},
      {R"("retry_tool_same_key")", ""},
      {R"("Resume_Tool")",
       "unknown variant `Resume_Tool`, expected one of `resume_model`, `resume_tool`, "
       "`retry_tool_same_key`"},
      {R"({"resume_tool":null,"resume_model":null})",
       "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
  };
  for (const Case& c : modes) {
    const std::string text =
        R"({"sourceRunId":"r","sourceSequence":1,"mode":)" + std::string(c.mode) + "}";
    SCOPED_TRACE(text);
    EXPECT_EQ(error_text(json::from_value<SessionRecoveryInput>(parse_value(text))), c.error);
  }
  // Column 74 is the closing brace, where the l of null was expected.
  EXPECT_EQ(error_text(json::from_text<SessionRecoveryInput>(
                R"({"sourceRunId":"r","sourceSequence":1,"mode":"resume_tool","toolCall":nul})")),
            "expected ident at line 1 column 74");
  // The error comes from the nested ToolCall array. The value path adds no position.
  EXPECT_EQ(error_text(json::from_value<SessionRecoveryInput>(parse_value(
                R"({"sourceRunId":"r","sourceSequence":1,"mode":"resume_tool","toolCall":["c","t"]})"))),
            "invalid length 2, expected struct ToolCall with 3 elements");
}

TEST(SessionRecoveryInputCodec, ValueForm) {
  // Keys are sorted at both levels, so arguments comes first inside toolCall.
  EXPECT_EQ(records_test::value_form<SessionRecoveryInput>(kRecovery),
            R"({"mode":"resume_tool","sourceRunId":"r0","sourceSequence":42,)"
            R"("toolCall":{"arguments":{"a":[1]},"toolCallId":"c1","toolName":"t"}})");
  const SessionRecoveryInput bare{.source_run_id = "r0",
                                  .source_sequence = 1,
                                  .mode = SessionRecoveryMode::ResumeModel,
                                  .tool_call = std::nullopt};
  // An unset toolCall is still written as an explicit null in both forms.
  EXPECT_EQ(value_text(session_recovery_input_value(bare)),
            R"({"mode":"resume_model","sourceRunId":"r0","sourceSequence":1,"toolCall":null})");
  EXPECT_EQ(json::to_text(bare),
            R"({"sourceRunId":"r0","sourceSequence":1,"mode":"resume_model","toolCall":null})");
  // A mode alone becomes its bare word.
  EXPECT_EQ(value_text(recovery_mode_value(SessionRecoveryMode::RetryToolSameKey)),
            R"("retry_tool_same_key")");
}

}  // namespace
}  // namespace zavik::runtime
