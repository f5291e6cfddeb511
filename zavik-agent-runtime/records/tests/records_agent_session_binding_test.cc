/*
 * Checks the AgentSessionBinding codec and the thinking and permission mode forms against exact
 * error texts. Each record is read either from a tree built by parse_value or straight from text,
 * and only the text path adds line and column. The cases cover object and array forms, defaults,
 * null and missing keys, array lengths, written key order and duplicate keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "records_support_session.h"
#include "zavik/runtime/agent_session_binding.h"
#include "zavik/runtime/permission_mode.h"
#include "zavik/runtime/session_start_input.h"
#include "zavik/runtime/thinking_mode.h"

namespace zavik::runtime {
namespace {

using records_test::error_text;
using records_test::Fails;
using records_test::parse_value;
using records_test::Reads;

// The base record sets every key, with an explicit empty role and a parentSessionId string. Each
// field rule below alters one key of it.
constexpr std::string_view kFull =
    R"({"agentId":"a","agentProfileId":"ap","agentSpecId":"as","personaVersionId":"pv",)"
    R"("parentSessionId":"ps","permissionGrantId":"pg","budgetNodeId":"bn",)"
    R"("artifactScopeId":"sc","role":"","membershipVersion":"legacy"})";

// The full text writes back byte for byte, so an explicit empty role survives. Both minimal inputs
// are the required keys in reverse declaration order and the eight-element array. Each reads role
// and membershipVersion as "legacy" and parentSessionId as null, and is written in declaration
// order.
TEST(AgentSessionBindingCodec, RequiredKeysOnlyWritesTheLegacyDefaults) {
  records_test::expect_text_round_trip<AgentSessionBinding>(kFull);
  const std::string defaults =
      R"({"agentId":"a","agentProfileId":"ap","agentSpecId":"as","personaVersionId":"pv",)"
      R"("parentSessionId":null,"permissionGrantId":"pg","budgetNodeId":"bn",)"
      R"("artifactScopeId":"sc","role":"legacy","membershipVersion":"legacy"})";
  for (std::string_view minimal :
       {R"({"artifactScopeId":"sc","budgetNodeId":"bn","permissionGrantId":"pg",)"
        R"("personaVersionId":"pv","agentSpecId":"as","agentProfileId":"ap","agentId":"a"})",
        R"(["a","ap","as","pv",null,"pg","bn","sc"])"}) {
    SCOPED_TRACE(std::string(minimal));
    auto read = json::from_text<AgentSessionBinding>(minimal);
    ASSERT_TRUE(read.has_value()) << error_text(read);
    EXPECT_EQ(read->role, "legacy");
    EXPECT_EQ(read->membership_version, kLegacyMembership);
    EXPECT_EQ(json::to_text(*read), defaults);
  }
}

TEST(AgentSessionBindingCodec, EachFieldAbsentAndNull) {
  const std::string str = "invalid type: null, expected a string";
  // Each case gives the outcome with the key left out and with it set to null. The seven ids are
  // required and refuse null, parentSessionId reads null both ways, and role and membershipVersion
  // default to "legacy" when absent but refuse null.
  std::vector<records_test::FieldCase> cases;
  for (const char* key : {"agentId", "agentProfileId", "agentSpecId", "personaVersionId",
                          "permissionGrantId", "budgetNodeId", "artifactScopeId"}) {
    cases.push_back({key, Fails(std::string("missing field `") + key + "`"), Fails(str)});
  }
  cases.push_back({"parentSessionId", Reads("null"), Reads("null")});
  cases.push_back({"role", Reads(R"("legacy")"), Fails(str)});
  cases.push_back({"membershipVersion", Reads(R"("legacy")"), Fails(str)});
  records_test::expect_field_rules<AgentSessionBinding>(kFull, cases);

  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // The first input lacks both agentSpecId and budgetNodeId, yet only agentSpecId is reported.
  // Keys match case-sensitively, so AgentId leaves agentId missing. A non-null parentSessionId
  // must be a string, and a scalar in place of the record names the struct.
  const Case more[] = {
      {R"({"agentId":"a","agentProfileId":"ap","personaVersionId":"pv","permissionGrantId":"pg",)"
       R"("artifactScopeId":"sc"})",
       "missing field `agentSpecId`"},
      {R"({"AgentId":"a","agentProfileId":"ap","agentSpecId":"as","personaVersionId":"pv",)"
       R"("permissionGrantId":"pg","budgetNodeId":"bn","artifactScopeId":"sc"})",
       "missing field `agentId`"},
      {R"({"agentId":"a","agentProfileId":"ap","agentSpecId":"as","personaVersionId":"pv",)"
       R"("parentSessionId":5,"permissionGrantId":"pg","budgetNodeId":"bn","artifactScopeId":"sc"})",
       "invalid type: integer `5`, expected a string"},
      {R"("a")", R"(invalid type: string "a", expected struct AgentSessionBinding)"},
      {"2", "invalid type: integer `2`, expected struct AgentSessionBinding"},
      {"false", "invalid type: boolean `false`, expected struct AgentSessionBinding"},
  };
  for (const Case& c : more) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(error_text(json::from_value<AgentSessionBinding>(parse_value(c.input))), c.error);
  }
  // The text path reports the repeated key before any missing one. Column 18 is the closing quote
  // of the second role key.
  EXPECT_EQ(error_text(json::from_text<AgentSessionBinding>(R"({"role":"x","role":"y"})")),
            "duplicate field `role` at line 1 column 18");
}

TEST(AgentSessionBindingCodec, ArrayFormLengths) {
  const std::string short_of = ", expected struct AgentSessionBinding with 10 elements";
  auto len = [&](int n) { return "invalid length " + std::to_string(n) + short_of; };
  // There is one expected text per length from 0 to 11 elements. Lengths 8 to 10 read because role
  // and membershipVersion may be left off, 11 is refused as too many, and shorter arrays fail with
  // a length error that names 10 elements.
  records_test::expect_array_lengths<AgentSessionBinding>(
      R"(["a","ap","as","pv",null,"pg","bn","sc","r","m","x"])",
      {len(0), len(1), len(2), len(3), len(5), len(5), len(6), len(7), "", "", "",
       "invalid length 11, expected fewer elements in array"});
}

TEST(AgentSessionBindingCodec, ValueFormHasKeysInByteOrder) {
  // The value form lists keys in byte order, unlike the text writer's declaration order, and
  // includes the filled-in defaults.
  EXPECT_EQ(records_test::value_form<AgentSessionBinding>(
                R"(["a","ap","as","pv",null,"pg","bn","sc"])"),
            R"({"agentId":"a","agentProfileId":"ap","agentSpecId":"as","artifactScopeId":"sc",)"
            R"("budgetNodeId":"bn","membershipVersion":"legacy","parentSessionId":null,)"
            R"("permissionGrantId":"pg","personaVersionId":"pv","role":"legacy"})");
}

// The modes are read as members of a start input; both paths must agree on every form.
TEST(ModeCodec, ThinkingAndPermissionModeForms) {
  struct Case {
    std::string_view member;  // appended to a minimal start input
    std::string_view error;   // value path; "" reads
    std::string_view written; // the member as written back, when it reads
  };
  // Each mode reads as its plain word, or as a one-key map whose value is null, and writes back as
  // the plain word. A non-null map value, an empty or two-key map, another type, or a word in the
  // wrong case is refused.
  const Case cases[] = {
      {R"("thinkingMode":"low")", "", R"("thinkingMode":"low")"},
      {R"("thinkingMode":{"low":null})", "", R"("thinkingMode":"low")"},
      {R"("thinkingMode":{"low":true})", "invalid type: boolean `true`, expected unit", ""},
      {R"("thinkingMode":{})", "invalid value: map, expected map with a single key", ""},
      {R"("thinkingMode":{"low":null,"off":null})",
       "invalid value: map, expected map with a single key", ""},
      {R"("thinkingMode":5)", "invalid type: integer `5`, expected string or map", ""},
      {R"("thinkingMode":"LOW")",
       "unknown variant `LOW`, expected one of `auto`, `off`, `low`, `medium`, `high`", ""},
      {R"("permissionMode":"delegated")", "", R"("permissionMode":"delegated")"},
      {R"("permissionMode":{"full":null})", "", R"("permissionMode":"full")"},
      {R"("permissionMode":"delegate")",
       "unknown variant `delegate`, expected one of `manual`, `delegated`, `full`", ""},
      {R"("permissionMode":"Delegated")",
       "unknown variant `Delegated`, expected one of `manual`, `delegated`, `full`", ""},
  };
  // Both paths get the same text, but only the value path's message is compared. The text path
  // must only agree on success or failure and, when it reads, write the member back.
  for (const Case& c : cases) {
    const std::string text =
        R"({"projectId":"p","sessionId":"s","runId":"r","content":"",)" + std::string(c.member) +
        "}";
    SCOPED_TRACE(text);
    auto from_value = read_session_start_input(parse_value(text));
    auto from_text = parse_session_start_input(text);
    EXPECT_EQ(error_text(from_value), c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(from_text.has_value()) << error_text(from_text);
      EXPECT_NE(write_session_start_input(*from_text).find(c.written), std::string::npos);
    } else {
      EXPECT_FALSE(from_text.has_value());
    }
  }
  // The text path has its own texts for the refused enum forms.
  const std::string head = R"({"projectId":"p","sessionId":"s","runId":"r","content":"",)";
  // Column 74 is the n of null, so the text path rejects a null mode where the value starts.
  EXPECT_EQ(error_text(parse_session_start_input(head + R"("thinkingMode":null})")),
            "expected value at line 1 column 74");
  // Column 84 is the brace after the broken literal nul. In the two-key map below, column 85 is
  // the comma after the first member.
  EXPECT_EQ(error_text(parse_session_start_input(head + R"("thinkingMode":{"low":nul})")),
            "expected ident at line 1 column 84");
  EXPECT_EQ(error_text(parse_session_start_input(head + R"("thinkingMode":{"low":null,"off":null}})")),
            "expected value at line 1 column 85");
  // Column 78 is the closing quote of the unknown word.
  EXPECT_EQ(error_text(parse_session_start_input(head + R"("thinkingMode":"LOW"})")),
            "unknown variant `LOW`, expected one of `auto`, `off`, `low`, `medium`, `high` at line 1 column 78");
}

}  // namespace
}  // namespace zavik::runtime
