/*
 * Checks the JSON codecs for RuntimeMessage, ToolCall and EncryptedContinuation, plus
 * parse_message_list and write_message_list. Each record is checked for byte-exact text round
 * trips, per-field absent/null rules, array-form lengths and the byte-ordered value form. The text
 * and value paths differ in places. A repeated key is refused in text but reduced to its last
 * occurrence by parse_value. A non-string, non-map role fails with a different message on each
 * path. Nested records such as ResourceRef and EncryptedContinuation are decoded by their own
 * codecs inside a message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_support_session.h"
#include "zavik/runtime/encrypted_continuation.h"
#include "zavik/runtime/runtime_message.h"
#include "zavik/runtime/tool_call.h"

namespace zavik::runtime {
namespace {

using records_test::error_text;
using records_test::Fails;
using records_test::parse_value;
using records_test::Reads;
using records_test::value_text;

// content carries escaped newline and quotes, toolArguments holds arbitrary JSON including null
// and a float, and one full ResourceRef is nested. The nonce and ciphertext are plain strings to
// the codec.
constexpr std::string_view kFullMessage =
    R"({"role":"tool","content":"line\n\"q\"","toolCallId":"c1","toolName":"grep",)"
    R"("toolArguments":{"a":null,"b":[1,2.5]},"isError":true,)"
    R"("resources":[{"resourceId":"r","storageUri":"u","sha256":"s","mimeType":"m",)"
    R"("byteLength":0,"previewUri":null,"previewSha256":null,"previewByteLength":null,)"
    R"("accessClass":"project","atRestEncryption":"none"}],"modelId":"m1",)"
    R"("continuation":{"providerId":"p","modelId":"m1","nonce":"bm9uY2U=","ciphertext":"Y3Q="}})";

// This is the written form of a message with only role and content set. Every other member is at
// its default of null, false or [].
constexpr std::string_view kHi =
    R"({"role":"user","content":"hi","toolCallId":null,"toolName":null,"toolArguments":null,)"
    R"("isError":false,"resources":[],"modelId":null,"continuation":null})";

TEST(RuntimeMessageCodec, TextFormIsByteExact) {
  records_test::expect_text_round_trip<RuntimeMessage>(kFullMessage);
  records_test::expect_text_round_trip<RuntimeMessage>(kHi);
  // A default-constructed message with role and content writes exactly kHi, so the C++ member
  // defaults agree with the decoder's defaults.
  RuntimeMessage hi;
  hi.role = MessageRole::User;
  hi.content = "hi";
  EXPECT_EQ(json::to_text(hi), kHi);
  // The three minimal inputs are: keys in reverse order, a two-element array, and a role given as
  // a one-key map alongside an unknown member that is skipped. All three equal `hi`.
  for (std::string_view minimal : {R"({"content":"hi","role":"user"})", R"(["user","hi"])",
                                   R"({"role":{"user":null},"content":"hi","other":[{}]})"}) {
    SCOPED_TRACE(std::string(minimal));
    auto read = json::from_text<RuntimeMessage>(minimal);
    ASSERT_TRUE(read.has_value()) << error_text(read);
    EXPECT_TRUE(*read == hi);
  }
}

TEST(RuntimeMessageCodec, EachFieldAbsentAndNull) {
  // role and content are required. isError and resources default when absent but refuse null. The
  // other members accept absent or null alike.
  records_test::expect_field_rules<RuntimeMessage>(
      kFullMessage,
      {
          {"role", Fails("missing field `role`"),
           records_test::FailsEnumNull()},
          {"content", Fails("missing field `content`"),
           Fails("invalid type: null, expected a string")},
          {"toolCallId", Reads("null"), Reads("null")},
          {"toolName", Reads("null"), Reads("null")},
          {"toolArguments", Reads("null"), Reads("null")},
          {"isError", Reads("false"), Fails("invalid type: null, expected a boolean")},
          {"resources", Reads("[]"), Fails("invalid type: null, expected a sequence")},
          {"modelId", Reads("null"), Reads("null")},
          {"continuation", Reads("null"), Reads("null")},
      });
  // A missing role is reported before a missing content.
  EXPECT_EQ(error_text(json::from_value<RuntimeMessage>(parse_value("{}"))),
            "missing field `role`");
}

TEST(RuntimeMessageCodec, ArrayFormLengths) {
  const std::string short_of = ", expected struct RuntimeMessage with 9 elements";
  // The sample has ten elements, so lengths 0 to 10 are tried. Lengths 0 and 1 fail because role
  // and content are required, 2 to 9 read, and the tenth element is refused.
  records_test::expect_array_lengths<RuntimeMessage>(
      R"(["assistant","x",null,"t",[1],true,[],"m",null,0])",
      {"invalid length 0" + short_of, "invalid length 1" + short_of, "", "", "", "", "", "", "",
       "", "invalid length 10, expected fewer elements in array"});
}

TEST(RuntimeMessageCodec, RoleWordsAndForms) {
  struct Case {
    std::string_view role;  // JSON of the role member
    std::string_view error;  // value path; "" reads
  };
  // A role reads as a lowercase word or a one-key map whose payload is null. A non-null payload
  // fails as not unit. Empty or two-key maps fail, and on the value path numbers and arrays fail
  // with "expected string or map".
  const Case cases[] = {
      {R"("system")", ""},
      {R"("assistant")", ""},
      {R"({"tool":null})", ""},
      {R"("User")", "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"user":1})", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"user":null,"tool":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[\"user\"]", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role));
    // An empty content is valid, so only the role member decides each case.
    const std::string text = std::string(R"({"role":)") + std::string(c.role) + R"(,"content":""})";
    EXPECT_EQ(error_text(json::from_value<RuntimeMessage>(parse_value(text))), c.error);
  }
  // Roles are always written as their word.
  auto tool = json::from_text<RuntimeMessage>(R"({"role":{"tool":null},"content":""})");
  ASSERT_TRUE(tool.has_value());
  EXPECT_TRUE(json::to_text(*tool).starts_with(R"({"role":"tool",)"));
  // A repeated role: refused in text, the last one kept once parsed into a value.
  constexpr std::string_view kTwice = R"({"role":"user","content":"","role":"tool"})";
  // Column 34 is the closing quote of the second role key, so the text path refuses it before
  // reading its value.
  EXPECT_EQ(error_text(json::from_text<RuntimeMessage>(kTwice)),
            "duplicate field `role` at line 1 column 34");
  auto last = json::from_value<RuntimeMessage>(parse_value(kTwice));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->role, MessageRole::Tool);
  // On the text path only a string or a one-key object can begin an enum.
  EXPECT_EQ(error_text(json::from_text<RuntimeMessage>(R"({"role":5,"content":""})")),
            "expected value at line 1 column 9");
}

TEST(RuntimeMessageCodec, ValueFormHasKeysInByteOrder) {
  // Keys are sorted bytewise at every depth, inside the continuation and the nested resource too.
  // That is why role lands after resources.
  EXPECT_EQ(records_test::value_form<RuntimeMessage>(kFullMessage),
            R"({"content":"line\n\"q\"",)"
            R"("continuation":{"ciphertext":"Y3Q=","modelId":"m1","nonce":"bm9uY2U=","providerId":"p"},)"
            R"("isError":true,"modelId":"m1",)"
            R"("resources":[{"accessClass":"project","atRestEncryption":"none","byteLength":0,)"
            R"("mimeType":"m","previewByteLength":null,"previewSha256":null,"previewUri":null,)"
            R"("resourceId":"r","sha256":"s","storageUri":"u"}],"role":"tool",)"
            R"("toolArguments":{"a":null,"b":[1,2.5]},"toolCallId":"c1","toolName":"grep"})");
  // Even at defaults the value form keeps each member explicitly, with null, false or [].
  EXPECT_EQ(records_test::value_form<RuntimeMessage>(kHi),
            R"({"content":"hi","continuation":null,"isError":false,"modelId":null,)"
            R"("resources":[],"role":"user","toolArguments":null,"toolCallId":null,"toolName":null})");
  // The value form reads back to the same message.
  auto message = json::from_text<RuntimeMessage>(kFullMessage);
  ASSERT_TRUE(message.has_value());
  auto back = json::from_value<RuntimeMessage>(json::to_value(*message));
  ASSERT_TRUE(back.has_value()) << error_text(back);
  EXPECT_TRUE(*back == *message);
}

TEST(MessageListCodec, ParseAndWrite) {
  // An empty list writes as "[]". The parser skips whitespace around the brackets and between
  // them.
  EXPECT_EQ(write_message_list({}), "[]");
  auto empty = parse_message_list(" \n[ ]\t\r\n");
  ASSERT_TRUE(empty.has_value()) << error_text(empty);
  EXPECT_TRUE(empty->empty());

  // Elements joined by a bare comma, with no spaces, are the writer's form, so parse then write
  // reproduces `two` even though the input was padded.
  const std::string two = "[" + std::string(kHi) + "," + std::string(kFullMessage) + "]";
  auto list = parse_message_list(" " + two + "\n");
  ASSERT_TRUE(list.has_value()) << error_text(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(write_message_list(*list), two);

  struct Case {
    std::string text;
    std::string error;
  };
  // An empty input reports column 0. A lone message object is not a list. The failing element's
  // position crosses the newline: column 15 is the closing brace of `{"role":"user"}`, where
  // content is found missing. kHi is 151 characters, so column 154 is the `]` after the comma.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {std::string(kHi), "invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      // The second element fails, and nothing of the list survives.
      {"[" + std::string(kHi) + ",\n{\"role\":\"user\"}]",
       "missing field `content` at line 2 column 15"},
      {"[" + std::string(kHi) + ",]", "trailing comma at line 1 column 154"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_message_list(c.text);
    // On any failure no partial list is returned.
    EXPECT_FALSE(parsed.has_value());
    EXPECT_EQ(error_text(parsed), c.error);
  }
}

TEST(ToolCallCodec, FieldsArrayAndValueForm) {
  // Text keeps the arguments keys in their input order, a then b.
  records_test::expect_text_round_trip<ToolCall>(
      R"({"toolCallId":"c1","toolName":"t","arguments":{"a":2,"b":1}})");
  // arguments is required but takes any JSON value, so an explicit null is kept as a null value
  // rather than refused.
  records_test::expect_field_rules<ToolCall>(
      R"({"toolCallId":"c1","toolName":"t","arguments":[1]})",
      {
          {"toolCallId", Fails("missing field `toolCallId`"),
           Fails("invalid type: null, expected a string")},
          {"toolName", Fails("missing field `toolName`"),
           Fails("invalid type: null, expected a string")},
          // Any JSON value; null is held as the value null.
          {"arguments", Fails("missing field `arguments`"), Reads("null")},
      });
  const std::string short_of = ", expected struct ToolCall with 3 elements";
  // A ToolCall array needs exactly three elements. A null third element is valid arguments, and a
  // fourth element is refused.
  records_test::expect_array_lengths<ToolCall>(
      R"(["c","t",null,1])",
      {"invalid length 0" + short_of, "invalid length 1" + short_of,
       "invalid length 2" + short_of, "", "invalid length 4, expected fewer elements in array"});

  const ToolCall call{.tool_call_id = "c1", .tool_name = "t", .arguments = parse_value("[true]")};
  const json::Value value = json::to_value(call);
  EXPECT_EQ(value_text(value), R"({"arguments":[true],"toolCallId":"c1","toolName":"t"})");
  // The value object has exactly the three members and nothing added.
  EXPECT_EQ(value.as_object().size(), 3u);
  EXPECT_EQ(json::to_text(call), R"({"toolCallId":"c1","toolName":"t","arguments":[true]})");
  // A bare string in place of the record is refused, naming the struct.
  EXPECT_EQ(error_text(json::from_value<ToolCall>(parse_value(R"("c1")"))),
            R"(invalid type: string "c1", expected struct ToolCall)");
}

TEST(EncryptedContinuationCodec, FieldsArrayAndValueForm) {
  // The ciphertext "not base64 at all" round-trips, so the codec does not decode or check base64.
  constexpr std::string_view kFull =
      R"({"providerId":"p","modelId":"m","nonce":"bm9uY2U=","ciphertext":"not base64 at all"})";
  records_test::expect_text_round_trip<EncryptedContinuation>(kFull);
  std::vector<records_test::FieldCase> cases;
  // All four members are required strings, and each refuses both absence and null.
  for (const char* key : {"providerId", "modelId", "nonce", "ciphertext"}) {
    cases.push_back({key, Fails(std::string("missing field `") + key + "`"),
                     Fails("invalid type: null, expected a string")});
  }
  records_test::expect_field_rules<EncryptedContinuation>(kFull, cases);
  const std::string short_of = ", expected struct EncryptedContinuation with 4 elements";
  // Exactly four elements read; lengths 0 to 3 name the full count, and a fifth element is
  // refused.
  records_test::expect_array_lengths<EncryptedContinuation>(
      R"(["p","m","n","c","x"])",
      {"invalid length 0" + short_of, "invalid length 1" + short_of, "invalid length 2" + short_of,
       "invalid length 3" + short_of, "", "invalid length 5, expected fewer elements in array"});
  EXPECT_EQ(records_test::value_form<EncryptedContinuation>(kFull),
            R"({"ciphertext":"not base64 at all","modelId":"m","nonce":"bm9uY2U=","providerId":"p"})");
  EXPECT_EQ(error_text(json::from_value<EncryptedContinuation>(parse_value("1.5"))),
            "invalid type: floating point `1.5`, expected struct EncryptedContinuation");
}

}  // namespace
}  // namespace zavik::runtime
