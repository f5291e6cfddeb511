// The path check in front of every relay, the URL check behind it, the per-path time limit and
// the request record the web UI sends. Pure functions, checked as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/codec.h"
#include "json/parse.h"
#include "talvo/shell/api_path.h"
#include "talvo/shell/talvo_api_request.h"

namespace talvo::shell {
namespace {

TEST(RelayPath, ValidationTable) {
  struct Case {
    std::string given;
    std::string path_or_error;  // the decoded path, or the error text
    std::string query = {};
  } cases[] = {
      // Trimming comes first; the path must be "/api" or below it, case-sensitive.
      {"  /api/health  ", "/api/health"},
      {"/api/health\n", "/api/health"},
      {"\xc2\xa0/api/x\xe3\x80\x80", "/api/x"},
      {"/api", "/api"},
      {"/API/health", std::string(kPathNotApi)},
      {"/apix", std::string(kPathNotApi)},
      {"api/health", std::string(kPathNotApi)},
      {"/api%2F..%2Fadmin", std::string(kPathParentSegment)},
      // Escapes are checked before anything else, so a non-/api path with a bad one fails on it.
      {"/api/x%2", std::string(kPathIncompleteEscape)},
      {"/api/x%", std::string(kPathIncompleteEscape)},
      {"/api/x%zz", std::string(kPathInvalidEscape)},
      {"/x%zz", std::string(kPathInvalidEscape)},
      {"/api/%C3", std::string(kPathInvalidUtf8)},
      {"/api/%C3%A9t%C3%A9", "/api/\xc3\xa9t\xc3\xa9"},
      {"/api/a%20b", "/api/a b"},
      {"/api/a%3Fb%23c", "/api/a?b#c"},
      {"/api/./x", "/api/./x"},
      // Control characters: CR and LF anywhere, any other only in the decoded path.
      {"/api/x%0A", std::string(kPathControlCharacters)},
      {"/api/x%0d", std::string(kPathControlCharacters)},
      {"/api/x?a=\nb", std::string(kPathControlCharacters)},
      {"/api/%00x", std::string(kPathControlCharacters)},
      {"/api/x%7F", std::string(kPathControlCharacters)},
      {"/api/x\ty", std::string(kPathControlCharacters)},
      {"/api/a%5Cb", std::string(kPathBackslash)},
      {"/api/a\\b", std::string(kPathBackslash)},
      {"/api/%2e%2e/x", std::string(kPathParentSegment)},
      {"/api/x/..", std::string(kPathParentSegment)},
      // Spellings that the URL parser reads as ".." once the path has been decoded once, and
      // tabs it would drop to make one.
      {"/api/%252e%252e/admin", std::string(kPathParentSegment)},
      {"/api/.%252e/admin", std::string(kPathParentSegment)},
      {"/api/%252E./admin", std::string(kPathParentSegment)},
      {"/api/x/%252e%252E", std::string(kPathParentSegment)},
      {"/api/.%09./admin", std::string(kPathControlCharacters)},
      {"/api/%252%09e%252e/admin", std::string(kPathControlCharacters)},
      {"/api/..%09/admin", std::string(kPathControlCharacters)},
      // An escape left after the one decode would be a second one's to decode: dots, slashes
      // and backslashes that no check here saw.
      {"/api/%252e%252e%252fadmin", std::string(kPathInvalidEscape)},
      {"/api/%255c..%255cadmin", std::string(kPathInvalidEscape)},
      {"/api/a%252Fb", std::string(kPathInvalidEscape)},
      {"/api/x%2541", std::string(kPathInvalidEscape)},
      {"/api/x%25%32%65", std::string(kPathInvalidEscape)},
      {"/api/x/%25", "/api/x/%"},
      {"/api/x%25zz", "/api/x%zz"},
      {"/api/x%25a", "/api/x%a"},
      {"/api/100%25?q=%2541", "/api/100%", "?q=%2541"},
      // The query is kept as given: neither decoded nor checked but for CR and LF.
      {"/api/x?a=\\b&c=%zz", "/api/x", "?a=\\b&c=%zz"},
      {"/api/x?a=\tb", "/api/x", "?a=\tb"},
      {"/api/x?", "/api/x", "?"},
      {"/api/x??y=/../", "/api/x", "??y=/../"},
  };
  for (const auto& c : cases) {
    auto v = validate_api_path(c.given);
    if (c.path_or_error.starts_with("/")) {
      ASSERT_TRUE(v) << c.given << ": " << v.error();
      EXPECT_EQ(*v, (ValidatedApiPath{c.path_or_error, c.query})) << c.given;
    } else {
      ASSERT_FALSE(v) << c.given << " passed as " << v->path;
      EXPECT_EQ(v.error(), c.path_or_error) << c.given;
    }
  }
}

TEST(RelayPath, RoutedUrlMustStayBelowApi) {
  struct Case {
    const char* url;
    bool routed;
  } cases[] = {
      {"http://127.0.0.1:4100/api", true},
      {"http://127.0.0.1:4100/api/x?y=1", true},
      {"http://127.0.0.1:4100/api/%2e%2e/admin", false},
      {"http://127.0.0.1:4100/api/.%2E/admin?q", false},
      {"http://127.0.0.1:4100/api?/x", true},
      {"http://127.0.0.1:4100/apix", false},
      {"http://127.0.0.1:4100/a/../api/x", true},
      {"http://[::1", true},  // does not parse: the request builder reports it
  };
  for (const auto& c : cases) {
    auto r = check_routed_url(c.url);
    EXPECT_EQ(r.has_value(), c.routed) << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), kPathNotApi) << c.url;
    }
  }
}

TEST(RelayPath, TimeLimitByDecodedPath) {
  struct Case {
    const char* path;
    int seconds;
  } cases[] = {
      {"/api/workbench/chat", 300},
      {"/api/workbench/chat/", 30},
      {"/api/tasks/intake", 300},
      {"/api/tasks/intake/x", 30},
      {"/api/projects/p1/chat", 300},
      {"/api/projects/chat", 300},
      {"/api/projects/a/b/chat", 300},
      {"/api/projects/p1/chats", 30},
      {"/api/projects/", 30},
      {"/api/project/p1/chat", 30},
      {"/api/health", 30},
      {"/api", 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_request_time_limit(c.path).count(), c.seconds) << c.path;
  }
  // The query plays no part.
  EXPECT_EQ(api_request_time_limit(validate_api_path("/api/workbench/chat?x=1")->path).count(),
            300);
}

TEST(RelayRequestRecord, ObjectAndFourElementArrayOnly) {
  struct Case {
    const char* text;
    std::optional<TalvoApiRequest> read;  // absent: refused
  } cases[] = {
      {R"({"method":"GET","path":"/api/health"})", TalvoApiRequest{"GET", "/api/health", {}, {}}},
      {R"(["GET","/api/health",null,null])", TalvoApiRequest{"GET", "/api/health", {}, {}}},
      {R"({"method":"POST","path":"/api/x","body":{"a":1},"sessionToken":"t","extra":5})",
       TalvoApiRequest{"POST", "/api/x", json::parse(R"({"a":1})").value(), "t"}},
      {R"({"method":"GET","path":"/api/x","body":null,"sessionToken":null})",
       TalvoApiRequest{"GET", "/api/x", {}, {}}},
      {R"(["GET","/api/health",null])", std::nullopt},
      {R"(["GET","/api/health",null,null,null])", std::nullopt},
      {R"({"method":"GET"})", std::nullopt},
      {R"("GET /api/health")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<TalvoApiRequest>(c.text);
    if (c.read) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().render();
      EXPECT_EQ(*r, *c.read) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

}  // namespace
}  // namespace talvo::shell
