/*
 * Checks decode_request_argument on the `request` argument of a talvo_api_request call. Each case
 * builds a CommandCall from JSON text, then compares either the decoded TalvoApiRequest with the
 * expected one or the refusal text with a fixed prefix plus the case's own error. Two forms are
 * accepted: an object with named fields, and a four-element array in the order method, path, body,
 * session token. Unknown keys are ignored and explicit nulls count as absent. A second test runs
 * the same type through json::from_text and json::to_text, checking the length rule, the position
 * added to errors and the form that writing produces.
 */
#include <gtest/gtest.h>

#include "json/parse.h"
#include "talvo/shell/desktop_command_dispatch.h"

namespace talvo::shell {
namespace {

TEST(DecodeRequestArgument, BothFormsAndEveryRefusal) {
  struct Case {
    const char* args;
    std::optional<TalvoApiRequest> request;  // none: refused with `error`
    std::string error = "";
  };
  // Every refusal text starts with this prefix naming the argument and the command, so each case
  // lists only the part after it.
  const std::string prefix = "invalid args `request` for command `talvo_api_request`: ";
  const TalvoApiRequest health{"GET", "/api/health", std::nullopt, std::nullopt};
  // A body of false is kept as a JSON value, unlike null, which leaves the body empty. Keys are
  // matched by exact case, so `sessiontoken` is ignored as an unknown key, and `Request` or a
  // top-level array both count as missing `request`.
  const std::vector<Case> cases = {
      {R"({"request":{"method":"GET","path":"/api/health"}})", health},
      {R"({"request":["GET","/api/health",null,null]})", health},
      {R"({"request":{"method":"GET","path":"/api/health","extra":1,"sessiontoken":"x"}})", health},
      {R"({"request":{"method":"GET","path":"/api/health","body":null,"sessionToken":null}})",
       health},
      {R"({"request":["POST","/api/p",{"a":[1]},"tok"]})",
       TalvoApiRequest{"POST", "/api/p", json::parse(R"({"a":[1]})").value(), "tok"}},
      {R"({"request":["POST","/api/p",false,"tok"]})",
       TalvoApiRequest{"POST", "/api/p", json::Value(false), "tok"}},
      {R"({"request":["GET","/api/health",null]})", std::nullopt,
       "invalid length 3, expected struct TalvoApiRequest with 4 elements"},
      {R"({"request":["GET","/api/health",null,null,null]})", std::nullopt,
       "invalid length 5, expected struct TalvoApiRequest with 4 elements"},
      {R"({"request":{"path":"/api/health"}})", std::nullopt, "missing field `method`"},
      {R"({"request":{"method":"GET"}})", std::nullopt, "missing field `path`"},
      {R"({"request":{"method":"GET","path":7}})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {R"({"request":["GET","/api/health",null,5]})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"request":null})", std::nullopt, "invalid type: null, expected struct TalvoApiRequest"},
      {R"({"request":true})", std::nullopt,
       "invalid type: boolean `true`, expected struct TalvoApiRequest"},
      {R"({"Request":{"method":"GET","path":"/api/health"}})", std::nullopt,
       "missing required key `request`"},
      {R"([])", std::nullopt, "missing required key `request`"},
  };
  for (const Case& c : cases) {
    platform::CommandCall call{"talvo_api_request", json::parse(c.args).value(), "main", "main",
                               "vessa://localhost"};
    // The result converts to true with the decoded request, or to false with error() holding the
    // full message.
    auto got = decode_request_argument(call);
    if (c.request) {
      ASSERT_TRUE(got) << c.args << ": " << got.error();
      EXPECT_EQ(*got, *c.request) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error(), prefix + c.error) << c.args;
    }
  }
}

// The text reader keeps the exact array length too, and says where it stopped.
TEST(DecodeRequestArgument, TextFormMatchesTheValueForm) {
  // The three-element text fails at column 21, the column of its closing bracket, where the reader
  // finds too few elements.
  auto four = json::from_text<TalvoApiRequest>(R"(["GET","/api/x",null,"t"])");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->session_token, "t");
  auto three = json::from_text<TalvoApiRequest>(R"(["GET","/api/x",null])");
  ASSERT_FALSE(three);
  EXPECT_EQ(
      three.error().render(),
      "invalid length 3, expected struct TalvoApiRequest with 4 elements at line 1 column 21");
  // Writing uses the object form with the camelCase key sessionToken and writes absent fields as
  // null, which the first test shows decode back to the same request.
  EXPECT_EQ(json::to_text(TalvoApiRequest{"GET", "/api/x", std::nullopt, std::nullopt}),
            R"({"method":"GET","path":"/api/x","body":null,"sessionToken":null})");
}

}  // namespace
}  // namespace talvo::shell
