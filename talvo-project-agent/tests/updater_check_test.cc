// The updater's check and download through the real HTTP client against a TLS server whose
// certificate a test authority signed: each form of the release description, each refusal,
// and the progress of a download, all through the headless backend's dispatch of
// "plugin:updater|..." calls.
#include <gtest/gtest.h>

#include "json/parse.h"
#include "updater_harness.h"

namespace talvo::shell {
namespace {

using namespace updater_testing;

// Each case queues exactly one reply and makes exactly one check call, so after the loop the
// server's request count must equal the number of cases.
TEST(UpdaterCheck, EachReleaseFormAndEachRefusal) {
  UpdaterHarness h;
  // The same signature text is used in every case that needs one; these cases only check whether
  // the field is present.
  const std::string sig = "c2lnbmF0dXJl";
  // The package URL points at the test server itself, but no case here downloads it.
  const std::string url = h.server.url("/pkg.tar.gz");
  struct Case {
    const char* name;
    // The HTTP status of the reply; the 404 case has a well-formed body, so the refusal can only
    // come from the status.
    int status;
    std::string body;
    std::string expected;  // the answer; an object: the fields the reply must hold
  };
  // The platform entry for the harness's target, linux-x86_64, is taken over the windows one. rid
  // counts up across successful checks in one harness, so the first update found is 1 and the
  // second is 2. A description naming 0.1.12, 0.1.9 or 0.1.12-rc.1 answers null, because under
  // semantic versioning a pre-release ranks below its release.
  const std::vector<Case> cases = {
      {"platform entry", 200,
       R"({"version":"0.2.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":")" +
           url + R"(","signature":")" + sig + R"("},"windows-x86_64":{"url":"https://x/","signature":"y"}}})",
       R"({"rid":1,"currentVersion":"0.1.12","version":"0.2.0","date":"2026-12-01T10:00:00Z","body":"Fixes"})"},
      {"top level", 200,
       R"({"version":"0.1.13-beta.1","url":")" + url + R"(","signature":")" + sig + R"("})",
       R"({"rid":2,"currentVersion":"0.1.12","version":"0.1.13-beta.1","date":null,"body":null})"},
      {"same version", 200, R"({"version":"0.1.12","url":")" + url + R"(","signature":"s"})", "json null"},
      {"older version", 200, R"({"version":"0.1.9","url":")" + url + R"(","signature":"s"})", "json null"},
      {"pre-release of the running version", 200,
       R"({"version":"0.1.12-rc.1","url":")" + url + R"(","signature":"s"})", "json null"},
      {"no url", 200, R"({"version":"0.2.0","signature":"s"})",
       "error the `url` field was not set on the updater response"},
      {"no url in the platform entry", 200,
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "error the `url` field was not set on the updater response"},
      {"no signature", 200, R"({"version":"0.2.0","url":")" + url + R"("})",
       "error the `signature` field was not set on the updater response"},
      {"not JSON", 200, "<html>maintenance</html>",
       "error Could not fetch a valid release JSON from the remote"},
      {"no version", 200, R"({"url":"https://a/","signature":"s"})",
       "error Could not fetch a valid release JSON from the remote"},
      {"a version that is not semantic", 200, R"({"version":"v0.2","url":"https://a/","signature":"s"})",
       "error Could not fetch a valid release JSON from the remote"},
      {"HTTP 404", 404, R"({"version":"0.2.0","url":"https://a/","signature":"s"})",
       "error Could not fetch a valid release JSON from the remote"},
      {"no package for this platform", 200,
       R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://a/","signature":"s"}}})",
       "error the update server offers no package for this platform (linux-x86_64)"},
  };
  // All cases share one harness, and therefore one server and one run of rids.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The queued reply answers the next request the server receives.
    h.server.push(base::testing::FakeReply::text(c.status, c.body));
    const std::string answer = h.call("plugin:updater|check");
    // Expected texts that do not open with a brace are whole answers ("json null" or "error ...")
    // and are compared exactly.
    if (!c.expected.starts_with('{')) {
      EXPECT_EQ(answer, c.expected);
      continue;
    }
    // The recorder puts "json " in front of JSON answers; the five characters are stripped before
    // parsing.
    ASSERT_TRUE(answer.starts_with("json ")) << answer;
    auto reply = json::parse(answer.substr(5));
    ASSERT_TRUE(reply && reply->is_object()) << answer;
    const json::Value expected = *json::parse(c.expected);
    // Only the expected keys are compared, so extra reply fields such as rawJson do not fail a
    // case.
    for (const auto& [key, value] : expected.as_object()) {
      ASSERT_NE(reply->get(key), nullptr) << key;
      EXPECT_EQ(*reply->get(key), value) << key;
    }
    // The description itself, as the server sent it.
    EXPECT_EQ(*reply->get("rawJson"), *json::parse(c.body));
  }
  // Every case reached the server exactly once, refused ones included.
  EXPECT_EQ(h.server.request_count(), cases.size());
  // The harness's default endpoint is the server's /latest.json.
  EXPECT_EQ(h.server.requests().front().target, "/latest.json");
}

// The scheme is checked before any request: an http URL, another scheme and a bare relative path
// all give the same error, and the server records nothing.
TEST(UpdaterCheck, RefusesWhatIsNotHttpsBeforeAnyTraffic) {
  for (std::string endpoint : {std::string("http://127.0.0.1:1/latest.json"),
                               std::string("ftp://127.0.0.1/latest.json"), std::string("latest.json")}) {
    SCOPED_TRACE(endpoint);
    // The adjust callback runs after the harness's defaults and replaces the endpoint list.
    UpdaterHarness h([&](UpdaterSettings& s) { s.endpoints = {endpoint}; });
    EXPECT_EQ(h.call("plugin:updater|check"),
              "error The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_EQ(h.server.request_count(), 0u);
  }
}

TEST(UpdaterCheck, UntrustedCertificateRedirectsAndOversizedDescriptionsFail) {
  const std::string invalid = "error Could not fetch a valid release JSON from the remote";
  {
    // The client trusts only the system's roots: the test authority means nothing to it.
    UpdaterHarness h([](UpdaterSettings& s) { s.http.ca_file.reset(); });
    // No reply is queued because the check fails while connecting, and the failure surfaces as the
    // generic invalid-release error.
    EXPECT_EQ(h.call("plugin:updater|check"), invalid);
  }
  {
    // A 1000-byte cap; both bodies below are over 2000 bytes because of their notes.
    UpdaterHarness h([](UpdaterSettings& s) { s.description_limit = 1000; });
    h.server.push(base::testing::FakeReply::text(
        200, R"({"version":"0.2.0","url":"https://a/","signature":"s","notes":")" +
                 std::string(2000, 'n') + "\"}"));
    // The first reply uses its default framing; the chunked one that follows must be refused the
    // same way.
    EXPECT_EQ(h.call("plugin:updater|check"), invalid);
    // Without a declared length the cap holds while reading.
    base::testing::FakeReply chunked = base::testing::FakeReply::text(
        200, R"({"version":"0.2.0","url":"https://a/","signature":"s","notes":")" +
                 std::string(2000, 'n') + "\"}");
    // With chunked framing the body's size is only known by reading it.
    chunked.framing = base::testing::FakeReply::Framing::Chunked;
    h.server.push(chunked);
    EXPECT_EQ(h.call("plugin:updater|check"), invalid);
  }
  {
    UpdaterHarness h;
    const std::string release = R"({"version":"0.2.0","url":"https://a/","signature":"s"})";
    // Another host, and another port of the same host: not followed.
    h.server.push(base::testing::FakeReply::text(302, "").header("Location", "https://example.com/latest.json"));
    EXPECT_EQ(h.call("plugin:updater|check"), invalid);
    h.server.push(base::testing::FakeReply::text(302, "").header("Location", "https://127.0.0.1:1/latest.json"));
    EXPECT_EQ(h.call("plugin:updater|check"), invalid);
    // Neither redirect was followed: only the two 302 replies reached the server.
    EXPECT_EQ(h.server.request_count(), 2u);
    // The same origin is followed.
    h.server.push(base::testing::FakeReply::text(307, "").header("Location", "/moved/latest.json"));
    h.server.push(base::testing::FakeReply::text(200, release));
    // The relative Location resolves against the same origin, so the second queued reply answers
    // the followed request.
    EXPECT_NE(h.call("plugin:updater|check").find("\"version\":\"0.2.0\""), std::string::npos);
    EXPECT_EQ(h.server.requests().back().target, "/moved/latest.json");
  }
}

}  // namespace
}  // namespace talvo::shell
