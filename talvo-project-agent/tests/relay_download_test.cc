// talvo_api_download against the fake sidecar: which requests it takes, what comes back, the
// size limit declared or not, and the time limit.
#include <gtest/gtest.h>

#include "relay_support.h"
#include "talvo/shell/api_bridge.h"
#include "talvo/shell/api_relay.h"

namespace talvo::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// True when byte i equals i mod 256. For example, byte 257 must be 1. This is the pattern the test
// expects from /api/binary.
bool counts_up(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(i % 256)) return false;
  }
  return true;
}

// The method is matched case-insensitively, so "get" passes but "GETS", "GE", empty and non-ASCII
// do not. A body of "null" counts as none, while "{}" and "0" are refused. The 8193-byte token and
// the "%zz" path would each fail their own checks, so getting exactly the method refusal shows
// that this check runs first.
TEST_F(RelayTest, DownloadTakesOnlyABodylessGet) {
  const std::string refused(kDownloadNeedsBodylessGet);
  // Refused before the token and the path are looked at: both are bad here too.
  const std::string too_long(8193, 't');
  for (auto request :
       {api("POST", "/x%zz", std::nullopt, too_long), api("HEAD", "/x%zz", std::nullopt, too_long),
        api("GET", "/x%zz", "{}", too_long), api("GET", "/api/binary", "0"),
        api("GETS", "/api/binary"), api("GE", "/api/binary"), api("", "/api/binary"),
        api("G\xc3\x89T", "/api/binary")}) {
    EXPECT_EQ(talvo_api_download(app(), request), std::unexpected(refused)) << request.method;
  }
  EXPECT_TRUE(fake.requests().empty());  // not even a health probe

  for (const char* method : {"GET", "get", "Get"}) {
    auto r = talvo_api_download(app(), api(method, "/api/binary?size=300", "null"));
    ASSERT_TRUE(r) << method << ": " << r.error();
    EXPECT_EQ(r->size(), 300u);
    EXPECT_TRUE(counts_up(*r)) << method;
  }
  // The method sent on is upper-cased, whatever case the caller used.
  for (const auto& sent : relayed()) EXPECT_EQ(text_of(sent, "method"), "GET");
}

// Success bodies come back as raw bytes, and a 204 or an empty 200 gives no bytes. Error statuses
// use the same message rules as error_response_message. A 3xx is refused.
TEST_F(RelayTest, DownloadAnswers) {
  const std::string json = R"({"b":1, "a":[2]})";
  struct Case {
    std::string path;
    std::optional<std::string> bytes;  // or the error
    std::string error = {};
  } cases[] = {
      {"/api/status/204", ""},
      {"/api/status/200", ""},
      {"/api/status/200?body=" + query_escape(json), json},  // raw bytes, not parsed JSON
      {"/api/status/404?body=" + query_escape(R"({"error":"No such export"})"), std::nullopt,
       "No such export (HTTP 404)"},
      {"/api/status/404", std::nullopt, "Local API request failed (HTTP 404)"},
      {"/api/redirect/302", std::nullopt,
       "Local API download refused redirect response (HTTP 302)"},
  };
  for (const auto& c : cases) {
    auto r = talvo_api_download(app(), api("GET", c.path));
    if (c.bytes) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.path;
    } else {
      EXPECT_EQ(r, std::unexpected(c.error)) << c.path;
    }
  }
}

// 134217728 bytes is the limit. With a declared length the error names that length. In the chunked
// cases it names no size.
TEST_F(RelayTest, DownloadSizeLimitDeclaredOrNot) {
  struct Case {
    std::string query;
    std::optional<std::string> error;
  } cases[] = {
      {"size=134217728", std::nullopt},
      {"size=134217728&chunked=1", std::nullopt},
      {"size=134217729",
       "Local API download is too large: 134217729 bytes exceeds 134217728 bytes"},
      {"size=134217729&chunked=1", "Local API download is too large: exceeds 134217728 bytes"},
  };
  for (const auto& c : cases) {
    auto r = talvo_api_download(app(), api("GET", "/api/body?fill=d&" + c.query));
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.query;
    } else {
      ASSERT_TRUE(r) << c.query << ": " << r.error();
      // A body exactly at the limit passes whole, and its last byte is still the fill byte.
      EXPECT_EQ(r->size(), kDownloadBodyLimit);
      EXPECT_EQ(r->back(), 'd');
    }
  }
}

TEST_F(RelayTest, DownloadDeadlineWhileBytesArrive) {
  // The relay is built by hand with prepare_local_api_relay and build_relayed_request, so that
  // send_local_api_download can be given a 1 s deadline. The deadline fires even though bytes keep
  // arriving.
  auto prepared = prepare_local_api_relay(app(), api("GET", "/api/slow?every=20"), {});
  ASSERT_TRUE(prepared) << prepared.error();
  auto request = build_relayed_request(app(), prepared->path, "GET", std::nullopt, std::nullopt);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(send_local_api_download(prepared->client, std::move(*request), 1s),
            std::unexpected(std::string("Local API download exceeded the 1 second deadline")));

  // Nothing listens: a send failure inside the limit keeps its own text.
  base::HttpRequest nowhere;
  // reserve_random_port yields a port with no listener. Without a deadline argument the call uses
  // its default limit.
  nowhere.url = "http://127.0.0.1:" + std::to_string(reserve_random_port().value()) + "/api/x";
  auto r = send_local_api_download(prepared->client, nowhere);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Local API download request failed: ")) << r.error();
}

}  // namespace
}  // namespace talvo::shell
