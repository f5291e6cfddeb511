/*
 * Checks SessionStartInput, which nests most other records, through three entry points.
 * parse_session_start_input reads stored text and reports positions. read_session_start_input
 * reads a json::Value taken by value, so strings can be moved out of it. write_session_start_input
 * writes back in declaration order. Only projectId, sessionId, runId and content are required;
 * every other member has a default, and a minimal input writes back in full. A nested record's
 * error ends the whole read with that record's own message.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "records_support_session.h"
#include "zavik/runtime/session_start_input.h"

namespace zavik::runtime {
namespace {

using records_test::error_text;
using records_test::Fails;
using records_test::parse_value;
using records_test::Reads;

// Every member set away from its default, in declaration order, in the writer's own form.
constexpr std::string_view kFull =
    R"({"projectId":"p1","sessionId":"s1","runId":"r1","legacySourceId":"L",)"
    R"("legacyProvenance":{"a":[1,-2,1.5],"b":"x"},)"
    R"("legacyTranscripts":[{"legacyId":"L1","transcript":{"a":[2],"b":1}}],)"
    R"("systemPrompt":"be \"brief\"\n\\",)"
    R"("initialMessages":[{"role":"system","content":"sys","toolCallId":null,"toolName":null,)"
    R"("toolArguments":null,"isError":false,"resources":[],"modelId":null,"continuation":null}],)"
    R"("content":"h)" "\xC3\xA9" R"(llo\u001f",)"
    R"("resources":[{"resourceId":"res1","storageUri":"cas://x","sha256":"ab",)"
    R"("mimeType":"text/plain","byteLength":5,"previewUri":"data:,hi","previewSha256":"cd",)"
    R"("previewByteLength":2,"accessClass":"system_sensitive","atRestEncryption":"aes256_gcm"}],)"
    R"("thinkingMode":"high",)"
    R"("contextVersions":{"persona":"p1","policy":"q1","toolGrant":"t1","projectProfile":"r1",)"
    R"("skillSet":"s1"},)"
    R"("permissionMode":"delegated",)"
    R"("agentSession":{"agentId":"a","agentProfileId":"ap","agentSpecId":"as",)"
    R"("personaVersionId":"pv","parentSessionId":"ps","permissionGrantId":"pg",)"
    R"("budgetNodeId":"bn","artifactScopeId":"sc","role":"worker","membershipVersion":"m2"},)"
    R"("sessionBudget":{"tokens":1,"costMicrousd":2,"wallMs":3,"toolCalls":4},)"
    R"("recovery":{"sourceRunId":"r0","sourceSequence":18446744073709551615,)"
    R"("mode":"retry_tool_same_key","toolCall":{"toolCallId":"c1","toolName":"t","arguments":null}},)"
    R"("requiredToolCalls":[{"toolName":"t","arguments":[null,1,{"x":"y"}]}],)"
    R"("allowedToolIds":["a","b"]})";

// The default contextVersions is written as five empty strings, not as null.
constexpr std::string_view kEmptyVersions =
    R"({"persona":"","policy":"","toolGrant":"","projectProfile":"","skillSet":""})";

TEST(SessionStartInputCodec, FullRecordRoundTripsByteForByteOnBothPaths) {
  records_test::expect_text_round_trip<SessionStartInput>(kFull);
  auto parsed = parse_session_start_input(kFull);
  ASSERT_TRUE(parsed.has_value()) << error_text(parsed);
  EXPECT_EQ(parsed->content, "h\xC3\xA9llo\x1F");
  EXPECT_EQ(parsed->recovery->source_sequence, 18446744073709551615u);
  EXPECT_EQ(parsed->agent_session->role, "worker");
  EXPECT_EQ(write_session_start_input(*parsed), kFull);
  // Decoding the same text through a parsed value must yield an equal record.
  auto read = read_session_start_input(parse_value(kFull));
  ASSERT_TRUE(read.has_value()) << error_text(read);
  EXPECT_TRUE(*read == *parsed);
}

TEST(SessionStartInputCodec, FourRequiredKeysAreACompleteInputWrittenBackInFull) {
  // This is the full written form of a minimal input: optional members are null, lists are [],
  // enums are auto and manual, and the versions are empty.
  const std::string expected =
      R"({"projectId":"p","sessionId":"s","runId":"r","legacySourceId":null,)"
      R"("legacyProvenance":null,"legacyTranscripts":[],"systemPrompt":null,)"
      R"("initialMessages":[],"content":"","resources":[],"thinkingMode":"auto",)"
      R"("contextVersions":)" + std::string(kEmptyVersions) +
      R"(,"permissionMode":"manual","agentSession":null,"sessionBudget":null,)"
      R"("recovery":null,"requiredToolCalls":[],"allowedToolIds":[]})";
  for (std::string_view text : {
           R"({"content":"","runId":"r","sessionId":"s","projectId":"p"})",
           // Nine elements: content is the ninth, everything after it defaults.
           R"(["p","s","r",null,null,[],null,[],""])",
           " \t\r\n{\"projectId\":\"p\",\"sessionId\":\"s\",\"runId\":\"r\",\"content\":\"\"} \n\r\t",
       }) {
    SCOPED_TRACE(std::string(text));
    auto parsed = parse_session_start_input(text);
    ASSERT_TRUE(parsed.has_value()) << error_text(parsed);
    EXPECT_EQ(write_session_start_input(*parsed), expected);
    EXPECT_EQ(parsed->thinking_mode, ThinkingMode::Auto);
    EXPECT_EQ(parsed->permission_mode, PermissionMode::Manual);
    EXPECT_FALSE(parsed->session_budget.has_value());
  }
}

TEST(SessionStartInputCodec, EachFieldAbsentAndNull) {
  const std::string seq = "invalid type: null, expected a sequence";
  const std::string str = "invalid type: null, expected a string";
  // The four required strings fail both ways. List members default to [] but refuse null, enums
  // default but refuse null, and contextVersions defaults to the empty versions while refusing
  // null.
  records_test::expect_field_rules<SessionStartInput>(
      kFull, {
                 {"projectId", Fails("missing field `projectId`"), Fails(str)},
                 {"sessionId", Fails("missing field `sessionId`"), Fails(str)},
                 {"runId", Fails("missing field `runId`"), Fails(str)},
                 {"legacySourceId", Reads("null"), Reads("null")},
                 {"legacyProvenance", Reads("null"), Reads("null")},
                 {"legacyTranscripts", Reads("[]"), Fails(seq)},
                 {"systemPrompt", Reads("null"), Reads("null")},
                 {"initialMessages", Reads("[]"), Fails(seq)},
                 {"content", Fails("missing field `content`"), Fails(str)},
                 {"resources", Reads("[]"), Fails(seq)},
                 {"thinkingMode", Reads("\"auto\""), records_test::FailsEnumNull()},
                 {"contextVersions", Reads(std::string(kEmptyVersions)),
                  Fails("invalid type: null, expected struct SessionContextVersions")},
                 {"permissionMode", Reads("\"manual\""), records_test::FailsEnumNull()},
                 {"agentSession", Reads("null"), Reads("null")},
                 {"sessionBudget", Reads("null"), Reads("null")},
                 {"recovery", Reads("null"), Reads("null")},
                 {"requiredToolCalls", Reads("[]"), Fails(seq)},
                 {"allowedToolIds", Reads("[]"), Fails(seq)},
             });
}

TEST(SessionStartInputCodec, ArrayFormLengths) {
  const std::string short_of = ", expected struct SessionStartInput with 18 elements";
  // The sample has nineteen elements, and content is the ninth required one. So lengths 9 to 18
  // read, and the nineteenth element is refused; shorter arrays fail with the messages listed.
  std::vector<std::string> expected;
  for (int n : {0, 1, 2}) expected.push_back("invalid length " + std::to_string(n) + short_of);
  for (int n = 3; n <= 8; ++n) expected.push_back("invalid length 8" + short_of);
  for (int n = 9; n <= 18; ++n) expected.push_back("");
  expected.push_back("invalid length 19, expected fewer elements in array");
  records_test::expect_array_lengths<SessionStartInput>(
      R"(["p","s","r",null,null,[],null,[],"hi",[],"low",{},"full",null,null,null,[],["x"],"extra"])",
      expected);
}

TEST(SessionStartInputCodec, RefusalsNameTheRightFault) {
  struct Case {
    std::string_view input;
    std::string_view error;  // value path
  };
  // The value path reports no positions. Non-object inputs of each JSON kind are refused, naming
  // the struct.
  const Case cases[] = {
      {R"({"sessionId":"s","runId":"r"})", "missing field `projectId`"},
      {R"({"projectId":"p","sessionId":"s","runId":"r"})", "missing field `content`"},
      // A wrong value is found before any missing key.
      {R"({"sessionId":"s","runId":"r","content":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"projectId":"p","sessionId":"s","runId":"r","content":[{"type":"text","text":"hi"}]})",
       "invalid type: sequence, expected a string"},
      // Keys match case-sensitively; the near miss is skipped with its value.
      {R"({"projectid":"p","sessionId":"s","runId":"r","content":"c"})",
       "missing field `projectId`"},
      {R"({"projectId":"p","sessionId":"s","runId":"r","content":"c","permissionMode":"delegate"})",
       "unknown variant `delegate`, expected one of `manual`, `delegated`, `full`"},
      // The nested record's own error ends the whole read.
      {R"({"projectId":"p","sessionId":"s","runId":"r","content":"c","sessionBudget":[1,2,3]})",
       "invalid length 3, expected struct SessionBudget with 4 elements"},
      {R"({"projectId":"p","sessionId":"s","runId":"r","content":"c","initialMessages":[["user"]]})",
       "invalid length 1, expected struct RuntimeMessage with 9 elements"},
      {"null", "invalid type: null, expected struct SessionStartInput"},
      {R"("p")", R"(invalid type: string "p", expected struct SessionStartInput)"},
      {"7", "invalid type: integer `7`, expected struct SessionStartInput"},
      {"true", "invalid type: boolean `true`, expected struct SessionStartInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto read = read_session_start_input(parse_value(c.input));
    EXPECT_FALSE(read.has_value());
    EXPECT_EQ(error_text(read), c.error);
  }
}

TEST(SessionStartInputCodec, StoredTextRefusalsCarryPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"projectId":"p","sessionId":"s","runId":"r1","runId":"r2","content":"c"})",
       "duplicate field `runId` at line 1 column 53"},
      {"{\"projectId\":\"p\",\"sessionId\":\"s\",\n\"runId\":\"r\",\"content\":\"c\"} x",
       "trailing characters at line 2 column 28"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"projectId\":\"p\",\"sessionId\":\"s\",\n\"runId\":\"r\"}",
       "missing field `content` at line 2 column 12"},
      {"5", "invalid type: integer `5`, expected struct SessionStartInput at line 1 column 1"},
      // A nineteenth element is refused where it begins.
      {R"(["p","s","r",null,null,[],null,[],"c",[],"auto",{},"manual",null,null,null,[],[], "x"])",
       "trailing characters at line 1 column 83"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_session_start_input(c.text);
    EXPECT_FALSE(parsed.has_value());
    EXPECT_EQ(error_text(parsed), c.error);
  }
  // The same repeated key inside request params was already reduced to its last occurrence.
  auto read = read_session_start_input(parse_value(cases[0].text));
  ASSERT_TRUE(read.has_value()) << error_text(read);
  EXPECT_EQ(read->run_id, "r2");
}

TEST(SessionStartInputCodec, ProvenanceKeepsKeysInByteOrderAndUnknownValuesAreSkipped) {
  // Inside legacyProvenance the repeated "b" is not refused, unlike a repeated record key: the
  // later value 3 is kept. Its keys come out sorted at every depth, and the unknown extra and more
  // members are skipped.
  auto parsed = parse_session_start_input(
      R"({"projectId":"p","sessionId":"s","runId":"r","content":"c",)"
      R"("legacyProvenance":{"b":1,"a":{"d":[],"c":2},"b":3},)"
      R"("extra":{"deep":[1,[2,{"x":null}]]},"more":[{}]})");
  ASSERT_TRUE(parsed.has_value()) << error_text(parsed);
  ASSERT_TRUE(parsed->legacy_provenance.has_value());
  EXPECT_EQ(records_test::value_text(*parsed->legacy_provenance), R"({"a":{"c":2,"d":[]},"b":3})");
}

TEST(SessionStartInputCodec, ReadingParamsMovesTextsInsteadOfCopying) {
  // Long enough to live on the heap, so a move keeps the same buffer.
  const std::string long_text(200, 'z');
  json::Object params;
  params.insert("projectId", "p");
  params.insert("sessionId", "s");
  params.insert("runId", "r");
  params.insert("content", long_text);
  json::Object provenance;
  provenance.insert("source", long_text);
  params.insert("legacyProvenance", std::move(provenance));
  json::Value value(std::move(params));
  // The buffer addresses are recorded before `value` is moved into the reader.
  const char* content_buffer = value.get("content")->as_string().data();
  const char* provenance_buffer = value.get("legacyProvenance")->get("source")->as_string().data();

  // Passing the value as an rvalue lets the reader move strings out, including one nested in
  // legacyProvenance. Equal data pointers show the heap buffers were moved, not copied.
  auto read = read_session_start_input(std::move(value));
  ASSERT_TRUE(read.has_value()) << error_text(read);
  EXPECT_EQ(read->content.data(), content_buffer);
  EXPECT_EQ(read->legacy_provenance->get("source")->as_string().data(), provenance_buffer);
}

}  // namespace
}  // namespace zavik::runtime
