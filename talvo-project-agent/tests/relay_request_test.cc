// talvo_api_request against the fake sidecar, which checks every signature with Node's crypto
// and answers from its test routes: what goes out, what comes back, the limits, and the order
// of the checks.
#include <gtest/gtest.h>

#include <thread>

#include "json/writer.h"
#include "relay_support.h"
#include "talvo/shell/api_bridge.h"
#include "talvo/shell/api_relay.h"
#include "talvo/shell/local_api_client.h"

namespace talvo::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.get(key);
  return f == nullptr ? "<absent>" : f->is_string() ? f->as_string() : json::to_string(*f);
}

// A token padded with spaces ("  tok-1  ") must reach the fake as "tok-1" in the x-zavik-session
// header, and the body, written with "b" before "a", must come back echoed with "a" first.
TEST_F(RelayTest, SignedRequestWithBodyAndToken) {
  auto r = talvo_api_request(app(), api("POST", "/api/echo", R"({"b":1,"a":"x"})", "  tok-1  "));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  // The fake answers its echo only for a valid signature over what it received.
  EXPECT_EQ(field(r->body, "method"), "POST");
  EXPECT_EQ(field(r->body, "target"), "/api/echo");
  EXPECT_EQ(field(r->body, "body"), R"({"a":"x","b":1})");
  // relayed() leaves out health probes, so exactly one entry means the relay sent the signed
  // request once.
  auto sent = relayed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(logged_header(sent[0], "x-zavik-session"), "tok-1");
  EXPECT_EQ(logged_header(sent[0], "content-type"), "application/json");
}

// Each path goes through the whole relay, and the target is what the fake actually received, after
// trimming, the parser's tab removal and its resolution of "/./".
TEST_F(RelayTest, WhatTheFakeReceivesForAPath) {
  struct Case {
    const char* path;
    const char* target;  // the request target the fake saw
  } cases[] = {
      {" /api/echo ", "/api/echo"},
      {"/api/echo?a=\tb", "/api/echo?a=b"},        // the parser drops the tab; signed as sent
      {"/api/echo?x=%zz\\", "/api/echo?x=%zz\\"},  // the query as given
      {"/api/echo/a%20b", "/api/echo/a%20b"},
      {"/api/echo%3Fx=1", "/api/echo?x=1"},  // an escaped "?" becomes the query's start
      {"/api/echo/./c", "/api/echo/c"},
  };
  // Each case is a fresh GET; a 200 status shows the signature still matched even where the target
  // changed on the way.
  for (const auto& c : cases) {
    auto r = talvo_api_request(app(), api("GET", c.path));
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(field(r->body, "target"), c.target) << c.path;
  }
}

// Non-redirect statuses become a BridgeResponse whether or not they are 2xx. An empty or blank
// body gives null, a body that is not one JSON value is kept as its text, and 3xx answers and
// bodies that are neither JSON nor UTF-8 are refused.
TEST_F(RelayTest, StatusesAndBodies) {
  struct Case {
    std::string path;
    std::optional<std::string> answer;  // BridgeResponse text, or the error when refused
    std::string error = {};
  } cases[] = {
      {"/api/status/404?body=" + query_escape(R"({"error":"nope"})"),
       R"({"status":404,"body":{"error":"nope"}})"},
      {"/api/status/500", R"({"status":500,"body":null})"},
      {"/api/status/204", R"({"status":204,"body":null})"},
      {"/api/status/200?body=", R"({"status":200,"body":null})"},
      {"/api/status/200?type=text/plain&body=" + query_escape(" \n\n  "),
       R"({"status":200,"body":null})"},
      {"/api/status/200?type=text/plain&body=" + query_escape("plain text\n"),
       R"({"status":200,"body":"plain text\n"})"},
      {"/api/status/200?body=" + query_escape(R"({"a":1} {"b":2})"),
       R"({"status":200,"body":"{\"a\":1} {\"b\":2}"})"},
      {"/api/status/201?body=" + query_escape(R"( [1, {"b":2,"a":1}] )"),
       R"({"status":201,"body":[1,{"a":1,"b":2}]})"},
      {"/api/redirect/302", std::nullopt, "Local API request refused redirect response (HTTP 302)"},
      {"/api/redirect/304", std::nullopt, "Local API request refused redirect response (HTTP 304)"},
      {"/api/binary?size=256", std::nullopt,
       "Local API response was not JSON (expected value at line 1 column 1) and not valid UTF-8 "
       "text: invalid UTF-8 sequence at offset 128 (byte 0x80)"},
  };
  // With an expected answer, the response is written back as BridgeResponse text and compared
  // whole; otherwise the exact error text is compared.
  for (const auto& c : cases) {
    auto r = talvo_api_request(app(), api("GET", c.path));
    if (c.answer) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(write_bridge_response(*r), *c.answer) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

// kLimit is 16 MiB (16777216 = 2^24). With a declared length, the error names both sizes; with
// chunked transfer there is no declared size, so the text gives only the limit. A body of exactly
// the limit passes either way.
TEST_F(RelayTest, BodyLimitDeclaredOrNot) {
  constexpr std::uint64_t kLimit = 16777216;
  struct Case {
    std::string query;
    std::optional<std::string> error;
  } cases[] = {
      {"size=16777217",
       "Local API response body is too large: 16777217 bytes exceeds 16777216 bytes"},
      {"size=16777217&chunked=1", "Local API response body is too large: exceeds 16777216 bytes"},
      {"size=16777216&chunked=1", std::nullopt},
      {"size=16777216", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = talvo_api_request(app(), api("GET", "/api/body?" + c.query));
    if (c.error) {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << c.query << ": " << r.error();
      // A body of 16777216 'x' characters is not JSON, so it comes back as a string of exactly the
      // limit's length.
      ASSERT_TRUE(r->body.is_string());
      EXPECT_EQ(r->body.as_string().size(), kLimit);
      EXPECT_EQ(r->body.as_string().find_first_not_of('x'), std::string::npos);
    }
  }
}

// The token size and path checks run before the local API is probed. The first case, with both an
// oversized token and a bad path, shows that the token is checked first.
TEST_F(RelayTest, ChecksBeforeReadinessSendNothing) {
  struct Case {
    TalvoApiRequest request;
    std::string error;
  } cases[] = {
      {api("GET", "/x%zz", std::nullopt, std::string(8193, 't')),
       "The session token is too large."},
      {api("GET", "/api/%252e%252e/admin"), "API path cannot contain parent directory segments"},
      {api("GET", "/api/.%09./admin"), "API path cannot contain control characters"},
      {api("GET", "/api/%252%09e%252e/admin"), "API path cannot contain control characters"},
      {api("GET", "/api/%00x"), "API path cannot contain control characters"},
      {api("GET", "/api/%252e%252e%252fadmin"), "API path contains an invalid percent escape"},
      {api("GET", "/api/%255c..%255cadmin"), "API path contains an invalid percent escape"},
      {api("GET", "/admin"), "Only /api paths can be routed through talvo_api_request"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(talvo_api_request(app(), c.request), std::unexpected(c.error)) << c.request.path;
  }
  // fake.requests() includes health probes, unlike relayed(), so an empty log means no connection
  // was made at all.
  EXPECT_TRUE(fake.requests().empty());  // not even a health probe
  // 8192 bytes is still allowed.
  auto r = talvo_api_request(app(), api("GET", "/api/echo", std::nullopt, std::string(8192, 't')));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(logged_header(relayed().at(0), "x-zavik-session"), std::string(8192, 't'));
}

// A managed app with no external fake: an unknown method is refused only after readiness, so the
// local API has started and its log shows a health probe. A path that fails its check is refused
// before any start.
TEST(RelayManaged, UnsupportedMethodStillStartsTheLocalApi) {
  TestApp t;
  t.install_resource_sidecar();
  auto r = talvo_api_request(*t.app, api("GET /api", "/api/echo"));
  EXPECT_EQ(r, std::unexpected(std::string("Unsupported API method: GET /api")));
  EXPECT_TRUE(t.local_api().local_api_process_running());
  auto probe = wait_for_event(t.log_path(), "request");
  ASSERT_TRUE(probe);
  EXPECT_EQ(text_of(*probe, "verdict"), "health");
  // A request that fails its path check starts nothing.
  TestApp other;
  other.install_resource_sidecar();
  EXPECT_FALSE(talvo_api_request(*other.app, api("GET", "/apix")));
  EXPECT_FALSE(other.local_api().local_api_process_running());
}

// Each limit is handed to the send function, so its text is proved with one second.
TEST_F(RelayTest, DeadlineAndSendFailureTexts) {
  // The relay is assembled by hand so that a one-second limit can be passed to
  // send_local_api_request in place of the per-path limit.
  auto send = [&](std::string_view path) {
    auto prepared = prepare_local_api_relay(app(), api("GET", std::string(path)), {});
    EXPECT_TRUE(prepared) << prepared.error();
    auto request = build_relayed_request(app(), prepared->path, "GET", std::nullopt, std::nullopt);
    EXPECT_TRUE(request) << request.error();
    return send_local_api_request(prepared->client, std::move(*request), 1s);
  };
  const std::string late = "Local API request exceeded the 1 second deadline";
  EXPECT_EQ(send("/api/slow?headerDelay=3000"), std::unexpected(late));  // waiting for the head
  // The limit bounds the whole exchange, so a response whose bytes keep arriving still fails once
  // the second is up.
  EXPECT_EQ(send("/api/slow?every=50"), std::unexpected(late));          // bytes still arriving
  // Two chunks ten apart finish inside the second and succeed.
  EXPECT_TRUE(send("/api/slow?chunks=2&every=10"));

  // Nothing listens: a send failure inside the limit keeps its own text.
  auto client = build_local_api_client().value();
  // The reserved port has no listener, so the connection fails well within 30 seconds and keeps
  // its own "failed" text instead of the deadline text.
  base::HttpRequest nowhere;
  nowhere.url = "http://127.0.0.1:" + std::to_string(reserve_random_port().value()) + "/api/x";
  auto r = send_local_api_request(client, nowhere, 30s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Local API request failed: ")) << r.error();
}

// 6 threads each send 5 PUTs whose bodies "[i,k]" are all distinct, so a mixed-up answer shows as
// a body that does not match its request.
TEST_F(RelayTest, ConcurrentRequestsGetTheirOwnAnswers) {
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  // Each thread writes only wrong[i], so no lock is needed. The vectors are read only after join.
  std::vector<std::string> wrong[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        const std::string body = "[" + std::to_string(i) + "," + std::to_string(k) + "]";
        auto r = talvo_api_request(app(), api("PUT", "/api/echo", body));
        if (!r) {
          wrong[i].push_back(r.error());
        } else if (field(r->body, "body") != body) {
          wrong[i].push_back(field(r->body, "body"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The message after EXPECT_TRUE is built only on failure, so front() is never called on an empty
  // vector.
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(wrong[i].empty()) << wrong[i].front();
  // 6 × 5 = 30 signed requests reached the fake, with health probes not counted.
  EXPECT_EQ(relayed().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace talvo::shell
