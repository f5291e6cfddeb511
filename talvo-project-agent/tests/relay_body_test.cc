// What a relayed answer's body becomes, the redirect refusal and the error texts. Pure; the same
// functions reading real responses are exercised against the fake sidecar in the other files.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/parse.h"
#include "json/writer.h"
#include "talvo/shell/api_response_body.h"

namespace talvo::shell {
namespace {

// Each case passes raw bytes to json_response_value and compares the JSON text written back. The
// cases show the order of the rules. Empty or white-space-only input, Unicode spaces included,
// gives null. One JSON value with white space around it is parsed, and it is written back with its
// keys in sorted order. Any other valid UTF-8 becomes one JSON string, kept whole with its white
// space. Only bytes that are neither fail, and the error gives both reasons.
TEST(RelayBody, BytesBecomeJsonTextOrNull) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> value;  // the JSON text of the value, or refused
    // Compared only when value is empty.
    std::string error = {};
  } cases[] = {
      {"empty", "", "null"},
      {"JSON with white space around it", " \r\n {\"b\":1,\"a\":[]}\t", R"({"a":[],"b":1})"},
      {"JSON null", "null", "null"},
      {"white space only", "  \n\n \t ", "null"},
      {"Unicode white space only", "\xc2\xa0\xe3\x80\x80", "null"},
      {"plain text kept whole", "  not found\n", "\"  not found\\n\""},
      {"JSON and then more", "{\"a\":1} trailing", "\"{\\\"a\\\":1} trailing\""},
      {"two JSON texts", "1 2", "\"1 2\""},
      {"a NUL byte in text", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"neither JSON nor UTF-8", "\x89PNG\r\n", std::nullopt,
       "Local API response was not JSON (expected value at line 1 column 1) and not valid UTF-8 "
       "text: invalid UTF-8 sequence at offset 0 (byte 0x89)"},
  };
  for (const auto& c : cases) {
    auto v = json_response_value(c.bytes);
    if (c.value) {
      // ASSERT leaves the whole test, so the cases after a refused one are not run.
      ASSERT_TRUE(v) << c.name << ": " << v.error();
      EXPECT_EQ(json::to_string(*v), *c.value) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error(), c.error) << c.name;
    }
  }
}

// The message is a non-blank string "error" member, kept with its padding, or a top-level
// non-blank string. Otherwise it is the generic text. "(HTTP n)" is always appended. value()
// relies on every body here being valid JSON.
TEST(RelayBody, ErrorMessages) {
  struct Case {
    int status;
    const char* body;  // JSON text
    const char* text;
  } cases[] = {
      {500, R"({"error":"Workspace is locked"})", "Workspace is locked (HTTP 500)"},
      {404, R"({"error":"  padded  ","detail":"x"})", "  padded   (HTTP 404)"},
      {500, R"({"error":"  "})", "Local API request failed (HTTP 500)"},
      {500, R"({"error":42})", "Local API request failed (HTTP 500)"},
      {502, R"({"message":"no error member"})", "Local API request failed (HTTP 502)"},
      {503, R"("Service Unavailable")", "Service Unavailable (HTTP 503)"},
      {503, R"(" \n ")", "Local API request failed (HTTP 503)"},
      {404, "null", "Local API request failed (HTTP 404)"},
      {400, R"([{"error":"in an array"}])", "Local API request failed (HTTP 400)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_response_message(c.status, json::parse(c.body).value()), c.text) << c.body;
  }
}

// Only 300 through 399 are refused. The neighbours 299 and 400 pass. The label only picks the word
// "request", "stream" or "download" in the text.
TEST(RelayBody, RedirectsAreRefusedByRange) {
  for (int status : {200, 204, 299, 400, 404, 500}) {
    EXPECT_TRUE(refuse_redirect(kRequestLabel, status)) << status;
  }
  EXPECT_EQ(refuse_redirect(kRequestLabel, 300).error(),
            "Local API request refused redirect response (HTTP 300)");
  EXPECT_EQ(refuse_redirect(kStreamLabel, 304).error(),
            "Local API stream refused redirect response (HTTP 304)");
  EXPECT_EQ(refuse_redirect(kDownloadLabel, 399).error(),
            "Local API download refused redirect response (HTTP 399)");
}

}  // namespace
}  // namespace talvo::shell
