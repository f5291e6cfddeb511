/*
 * Checks HttpClient end to end against FakeHttpServer, which plays back queued FakeReply values
 * (or a handler's) and records every request it receives: method, target, version, headers, body
 * and the number of the connection it came on. Tests build a client with make_client, which turns
 * environment proxies off, start from get() with its ten-second limit, and pull bodies through
 * read_all. The groups cover what goes on the wire, how responses are read, cancel and time
 * limits, back-pressure and connection reuse, and transport, TLS and proxy failures. Most tests
 * make their own server and client, so counts of connections and requests start from zero.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/testing/fake_http_server.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;

// Proxies are forced off so a proxy set in the test's environment cannot reroute calls; the proxy
// tests call HttpClient::create themselves.
HttpClient make_client(HttpClientOptions options = {}) {
  options.use_environment_proxy = false;
  auto client = HttpClient::create(options);
  // A failed create is recorded as a test failure with libcurl's text.
  if (!client) ADD_FAILURE() << client.error().text;
  return std::move(*client);
}

// Pulls the whole body; the error of the first failing pull otherwise.
std::expected<std::string, HttpError> read_all(HttpResponse& response,
                                               const CancellationToken& token = {}) {
  // Pulls until next_chunk answers std::nullopt; an error stops at once and drops whatever body
  // was gathered so far.
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk(token);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return body;
    // The header promises that a chunk is never empty; this holds every test that reads to that
    // promise.
    EXPECT_FALSE((*chunk)->empty());
    body += **chunk;
  }
}

// A GET of the given path with a ten-second limit, so that a hung exchange fails the test instead
// of blocking it.
HttpRequest get(const FakeHttpServer& fake, std::string path = "/") {
  HttpRequest r;
  r.url = fake.url(path);
  r.timeout_ms = 10'000;
  return r;
}

// Wall time since `start` in seconds, used for the upper and lower bounds of the timing tests.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- What goes on the wire ----

TEST(HttpClientWire, MethodsBodiesAndContentTypes) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    // Absent: the request carries no Content-Type of the caller's.
    std::optional<std::string> content_type;  // header given by the caller
  };
  // A bodiless POST must not carry "Content-Length: 0"; a POST body without a type gets none,
  // because configure removes libcurl's own; PUT with "" still has a body, so it sends
  // "Content-Length: 0"; lower-case "get" is not the exact text "GET" and goes out through
  // CURLOPT_CUSTOMREQUEST; M-SEARCH combines a custom method with post fields.
  const Case cases[] = {
      {"GET", std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, std::nullopt},
      {"POST", std::nullopt, std::nullopt},  // a bodiless POST: no "Content-Length: 0"
      {"POST", R"({"a":1})", "application/json"},
      {"POST", R"({"a":1})", std::nullopt},  // never curl's form type
      {"PUT", "", "application/json"},
      {"PATCH", R"([1,2])", "application/json"},
      {"get", std::nullopt, std::nullopt},  // an extension method, not GET
      {"PURGE", std::nullopt, std::nullopt},
      {"M-SEARCH", "x", "application/json"},
  };
  FakeHttpServer fake;
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest r = get(fake, "/api/x");
    r.method = c.method;
    r.body = c.body;
    if (c.content_type) r.headers.push_back({"Content-Type", *c.content_type});
    auto response = client.send(r, {});
    ASSERT_TRUE(response) << response.error().text;
    // value_or("?") turns a read error into a visible mismatch; with nothing queued the test
    // expects an empty body.
    EXPECT_EQ(read_all(*response).value_or("?"), "");
    // back() is the request this round just sent, as every round adds one.
    RecordedRequest seen = fake.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/api/x");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    // A body goes as post fields of known size, so neither Expect nor chunked upload framing may
    // appear.
    EXPECT_EQ(seen.header_count("expect"), 0u);
    EXPECT_EQ(seen.header_count("transfer-encoding"), 0u);
    if (c.body) {
      EXPECT_EQ(seen.body, *c.body);
      // For the PUT case the size is 0, so this checks that an empty body still declares its
      // length.
      EXPECT_EQ(seen.header("content-length"), std::to_string(c.body->size()));
    } else {
      EXPECT_EQ(seen.header_count("content-length"), 0u);
    }
    EXPECT_EQ(seen.header_count("content-type"), c.content_type ? 1u : 0u);
    if (c.content_type) {
      EXPECT_EQ(seen.header("content-type"), *c.content_type);
    }
  }
}

// HEAD sets CURLOPT_NOBODY, so libcurl ends the transfer at the blank line; were it to wait for
// the 5000 declared bytes, it would hang or swallow the next reply.
TEST(HttpClientWire, HeadExpectsNoBodyWhateverTheDeclaredLength) {
  FakeHttpServer fake;
  FakeReply reply;
  reply.declared_length = 5000;  // a HEAD answer declares the length and sends nothing
  fake.push(reply);
  fake.push(FakeReply::text(200, "after"));
  auto client = make_client();
  HttpRequest r = get(fake);
  r.method = "HEAD";
  auto response = client.send(r, {});
  ASSERT_TRUE(response) << response.error().text;
  // The length is still reported: on_header reads Content-Length from the head whatever the
  // method.
  EXPECT_EQ(response->content_length(), 5000u);
  EXPECT_EQ(read_all(*response).value_or("?"), "");
  EXPECT_EQ(fake.requests()[0].method, "HEAD");
  // The connection is still in step: the next call on it gets its own answer.
  auto next = client.send(get(fake), {});
  ASSERT_TRUE(next);
  EXPECT_EQ(read_all(*next).value_or("?"), "after");
  // Equal connection numbers show the HEAD call's slot went back to the pool with its connection
  // still usable.
  EXPECT_EQ(fake.requests()[1].connection, fake.requests()[0].connection);
}

// Caller headers go out in the given order, duplicate names included, with tabs, high bytes and
// inner blanks untouched.
TEST(HttpClientWire, HeadersGoOutInOrderWithRawBytes) {
  FakeHttpServer fake;
  auto client = make_client();
  HttpRequest r = get(fake);
  r.method = "POST";
  r.body = "{}";
  r.headers = {
      {"x-zavik-desktop-epoch", "e1"},
      {"authorization", "Bearer   leading blanks kept"},
      {"x-tab", "a\tb"},
      {"x-high", "caf\xC3\xA9 \x80\xFF"},
      {"x-empty", ""},
      {"content-type", "application/json"},
      {"x-zavik-desktop-epoch", "e2"},
  };
  auto response = client.send(r, {});
  ASSERT_TRUE(response) << response.error().text;
  std::vector<testing::FakeHeader> ours;
  const RecordedRequest seen = fake.requests()[0];
  for (const auto& h : seen.headers) {
    // Keeps only the names the test set, skipping Host, Accept and Content-Length that libcurl
    // adds itself.
    if (h.name.starts_with("x-") || h.name == "authorization" || h.name == "content-type") {
      ours.push_back(h);
    }
  }
  // Equal counts show nothing was dropped or merged, including the second x-zavik-desktop-epoch.
  ASSERT_EQ(ours.size(), r.headers.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].name, r.headers[i].name);
    EXPECT_EQ(ours[i].value, r.headers[i].value);
  }
}

// The target is what base::parse_url serialises: fragment dropped, blank percent-encoded, dot
// segments resolved, braces encoded, an existing %7e and an invalid %zz in the query left as
// written.
TEST(HttpClientWire, TargetIsTheParsedPathAndQuery) {
  const struct {
    const char* path;  // appended to the fake's origin
    const char* target;
  } cases[] = {
      {"/api/health", "/api/health"},   {"/p?", "/p?"},  // an empty query is still a query
      {"/p?a=1&b=%zz", "/p?a=1&b=%zz"}, {"/a b/c#frag", "/a%20b/c"},
      {"/x/./y/../z", "/x/z"},          {"/%7e/{}", "/%7e/%7B%7D"},
  };
  FakeHttpServer fake;
  auto client = make_client();
  for (const auto& c : cases) {
    auto response = client.send(get(fake, c.path), {});
    ASSERT_TRUE(response) << c.path << ": " << response.error().text;
    EXPECT_EQ(fake.requests().back().target, c.target) << c.path;
  }
}

// Every case fails check_request or curl_url_of inside send, before a slot is taken, so none may
// open a connection.
TEST(HttpClientWire, RequestsThatCannotBeBuiltSendNothing) {
  FakeHttpServer fake;
  auto client = make_client();
  struct Case {
    const char* what;
    HttpRequest request;
  };
  // A valid header comes first so that the failure is pinned on the second one.
  auto with_header = [&](std::string name, std::string value) {
    HttpRequest r = get(fake);
    r.headers = {{"x-ok", "fine"}, {std::move(name), std::move(value)}};
    return r;
  };
  auto with_method = [&](std::string method) {
    HttpRequest r = get(fake);
    r.method = std::move(method);
    return r;
  };
  auto with_url = [&](std::string url) {
    HttpRequest r = get(fake);
    r.url = std::move(url);
    return r;
  };
  // The NUL case passes an explicit length of 13 so the NUL and "tail" stay in the string instead
  // of ending it.
  std::vector<Case> cases = {
      {"CR LF in a value", with_header("authorization", "Bearer t\r\nx-injected: 1")},
      {"LF in a value", with_header("authorization", "Bearer t\nx-injected: 1")},
      {"CR in a value", with_header("authorization", "Bearer t\rx")},
      {"NUL in a value", with_header("authorization", std::string("Bearer t\0tail", 13))},
      {"DEL in a value", with_header("x-api-key", "k\x7Fy")},
      {"other control byte", with_header("x-api-key", "k\x01y")},
      {"empty name", with_header("", "v")},
      {"colon in a name", with_header("x-a:b", "v")},
      {"blank in a name", with_header("x a", "v")},
      {"CR LF in a name", with_header("x\r\ny", "v")},
      {"empty method", with_method("")},
      {"blank in a method", with_method("GET ")},
      {"CR LF in a method", with_method("GET / HTTP/1.1\r\nx:")},
      {"not a URL", with_url("not a url")},
      {"unsupported scheme", with_url("ftp://127.0.0.1/")},
      {"blank in the host", with_url("http://a b/")},
  };
  for (auto& c : cases) {
    auto response = client.send(c.request, {});
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().kind, HttpErrorKind::CannotBuild) << c.what;
    EXPECT_FALSE(response.error().text.empty()) << c.what;
  }
  // Gives a stray connection time to be accepted before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.connections_accepted(), 0u);
}

TEST(HttpClientWire, HostIsTheOneTheUrlParserSees) {
  // libcurl alone would read this as user "localhost\" at 127.0.0.1; the URL standard makes the
  // backslash a path separator and the host "localhost" on port 80.
  FakeHttpServer fake;
  auto client = make_client();
  HttpRequest r;
  // curl_url_of refuses a URL whose host or port libcurl reads differently from base::parse_url.
  r.url = "http://localhost\\@127.0.0.1:" + std::to_string(fake.port()) + "/";
  // Two seconds bounds whatever happens on port 80.
  r.timeout_ms = 2000;
  auto response = client.send(r, {});
  (void)response;  // whatever port 80 does, the fake must not hear of it
  EXPECT_EQ(fake.connections_accepted(), 0u);
}

// ---- Reading responses ----

TEST(HttpClientRead, FramingsLineEndsAndSplits) {
  // Two event-stream records; the test compares the joined body with this text byte for byte.
  const std::string payload = "data: {\"a\":1}\n\ndata: [DONE]\n\n";
  struct Case {
    const char* what;
    FakeReply reply;
  };
  auto pieces = [&](FakeReply r) {
    // Split after seven bytes with a 5 ms pause, so the body reaches the client in at least two
    // writes.
    r.piece(payload.substr(0, 7)).pause(5ms).piece(payload.substr(7));
    return r;
  };
  FakeReply length = pieces({});
  FakeReply chunked = pieces({});
  chunked.framing = FakeReply::Framing::Chunked;
  FakeReply close_delimited = pieces({});
  close_delimited.framing = FakeReply::Framing::CloseDelimited;
  FakeReply lf = pieces({});
  lf.lf_only = true;
  // Copies of `chunked` keep its pieces and framing and change one more setting.
  FakeReply lf_chunked = chunked;
  lf_chunked.lf_only = true;
  FakeReply bytewise = chunked;
  bytewise.write_size = 1;  // the head too, one byte per write
  FakeReply interim = pieces({});
  // on_header resets status and headers at every "HTTP/" line and completes the head only at the
  // blank line after a status of 200 or more, so the 100 and 103 heads must leave no trace.
  interim.interim = {100, 103};
  std::vector<Case> cases = {
      {"length", length},
      {"chunked", chunked},
      {"close-delimited", close_delimited},
      {"LF only", lf},
      {"LF-only chunks", lf_chunked},
      {"one byte per write", bytewise},
      {"1xx heads first", interim},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer fake;
    // Two headers whose names differ only in case: header() must return the first one.
    c.reply.header("Content-Type", "text/event-stream")
        .header("X-Dup", "first")
        .header("x-dup", "second");
    fake.push(c.reply);
    auto client = make_client();
    auto response = client.send(get(fake), {});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("content-type"), "text/event-stream");
    EXPECT_EQ(response->header("X-DUP"), "first");
    EXPECT_EQ(response->header("missing"), std::nullopt);
    // on_header ignores Content-Length once any Transfer-Encoding header is seen, and the other
    // framings declare none.
    if (c.reply.framing == FakeReply::Framing::Length) {
      EXPECT_EQ(response->content_length(), payload.size());
    } else {
      EXPECT_EQ(response->content_length(), std::nullopt);
    }
    EXPECT_EQ(read_all(*response).value_or("?"), payload);
    // The end is sticky.
    auto again = response->next_chunk({});
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

// Surrounding blanks are removed by trim_blanks; the control byte and the high byte inside pass
// through undecoded.
TEST(HttpClientRead, HeaderValuesAreRawBytes) {
  FakeHttpServer fake;
  fake.push(FakeReply::text(200, "").header("x-zavik-desktop-proof", "  ab\x01\xFF c  "));
  auto client = make_client();
  auto response = client.send(get(fake), {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("x-zavik-desktop-proof"), "ab\x01\xFF c");
}

// send returns at head completion, so the declared length is readable even though the server then
// sends no body.
TEST(HttpClientRead, DeclaredLengthIsKnownBeforeAnyBodyIsRead) {
  FakeHttpServer fake;
  FakeReply huge;
  huge.declared_length = 16777217;
  huge.silence = FakeReply::Silence::AfterHead;
  fake.push(huge);
  auto client = make_client();
  auto response = client.send(get(fake), {});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->content_length(), 16777217u);
}

// With a declared length or chunked framing, a close mid-body leaves libcurl's result non-zero and
// next_chunk reports Transport; a close-delimited body simply ends at the close.
TEST(HttpClientRead, BodyCutShortIsATransportErrorButCloseDelimitedJustEnds) {
  struct Case {
    const char* what;
    FakeReply::Framing framing;
    bool fails;
  };
  const Case cases[] = {
      {"declared length", FakeReply::Framing::Length, true},
      {"chunked", FakeReply::Framing::Chunked, true},
      {"close-delimited", FakeReply::Framing::CloseDelimited, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer fake;
    FakeReply r;
    r.framing = c.framing;
    r.declared_length = 1000;
    r.close_mid_body = true;
    // Twelve bytes of the declared 1000 arrive in two pieces before the close.
    r.piece("partial").pause(20ms).piece(" body");
    fake.push(r);
    auto client = make_client();
    auto response = client.send(get(fake), {});
    ASSERT_TRUE(response) << response.error().text;
    std::string got;
    std::optional<HttpError> failure;
    for (;;) {
      auto chunk = response->next_chunk({});
      if (!chunk) {
        failure = chunk.error();
        break;
      }
      if (!*chunk) break;
      got += **chunk;
    }
    EXPECT_EQ(got, "partial body");  // everything that arrived is handed out first
    EXPECT_EQ(failure.has_value(), c.fails);
    if (failure) {
      EXPECT_EQ(failure->kind, HttpErrorKind::Transport);
      EXPECT_FALSE(failure->text.empty());
      auto again = response->next_chunk({});  // the failure is sticky
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text, failure->text);
    }
  }
}

// CURLOPT_FOLLOWLOCATION is off, so the 302 comes back as an ordinary response with its body.
TEST(HttpClientRead, RedirectsAreReturnedNotFollowed) {
  FakeHttpServer fake;
  FakeReply redirect = FakeReply::text(302, "moved");
  redirect.header("Location", fake.url("/elsewhere"));
  fake.push(redirect);
  auto client = make_client();
  auto response = client.send(get(fake, "/start"), {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("location"), fake.url("/elsewhere"));
  EXPECT_EQ(read_all(*response).value_or("?"), "moved");
  // Gives a followed redirect time to appear as a second request before counting.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/start");
}

// A 1.5 MiB body, big enough that libcurl would otherwise ask for 100-continue; configure's
// "Expect:" line removes that header.
TEST(HttpClientRead, LargeUploadGoesWithoutExpect) {
  FakeHttpServer fake;
  auto client = make_client();
  HttpRequest r = get(fake);
  r.method = "POST";
  r.headers = {{"content-type", "application/json"}};
  r.body = std::string(1536 * 1024, 'a');
  auto response = client.send(r, {});
  ASSERT_TRUE(response) << response.error().text;
  auto seen = fake.requests()[0];
  EXPECT_EQ(seen.header_count("expect"), 0u);
  EXPECT_EQ(seen.body.size(), r.body->size());
  EXPECT_EQ(seen.body, *r.body);
}

// ---- Cancel and time limits ----

TEST(HttpClientCancel, AlreadyCancelledTokenSendsNothing) {
  // send checks the token after the request's checks and before taking a slot, so no connection is
  // made.
  FakeHttpServer fake;
  auto client = make_client();
  CancellationToken token;
  token.cancel();
  auto response = client.send(get(fake), token);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.connections_accepted(), 0u);
}

// Before the head the cancel reaches send; after it, send gets a fresh token and the cancel
// reaches next_chunk instead. The sixty-second limit means only the cancel can end the call inside
// five seconds.
TEST(HttpClientCancel, CancelEndsTheCallAtOnceAndClosesTheConnection) {
  for (auto silence : {FakeReply::Silence::BeforeHead, FakeReply::Silence::AfterHead}) {
    const bool after_head = silence == FakeReply::Silence::AfterHead;
    SCOPED_TRACE(after_head ? "after the head" : "before the head");
    FakeHttpServer fake;
    FakeReply r;
    r.framing = FakeReply::Framing::Chunked;  // a body is still to come
    r.silence = silence;
    fake.push(r);
    auto client = make_client();
    HttpRequest request = get(fake);
    request.timeout_ms = 60'000;
    CancellationToken token;
    // Waits for the request to arrive and then sleeps, so the cancel lands while drive sits in
    // curl_multi_poll; the on_cancel callback wakes the poll.
    std::thread canceller([&] {
      fake.wait_for_requests(1, 5s);
      std::this_thread::sleep_for(after_head ? 50ms : 100ms);
      token.cancel();
    });
    auto start = Clock::now();
    auto response = client.send(request, after_head ? CancellationToken() : token);
    std::optional<HttpError> failure;
    if (!response) {
      failure = response.error();
    } else {
      auto chunk = response->next_chunk(token);
      if (!chunk) failure = chunk.error();
    }
    canceller.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, HttpErrorKind::Cancelled);
    EXPECT_LT(seconds_since(start), 5.0);
    // A response exists only in the case where the head was sent before the silence.
    EXPECT_EQ(response.has_value(), after_head);
    // The dropped transfer is removed from its multi handle before it is done, so libcurl closes
    // the connection.
    EXPECT_TRUE(fake.wait_for_client_close(1, 5s));
  }
}

// The limit runs from send until the body's end, so a body that keeps arriving still ends with
// Deadline.
TEST(HttpClientCancel, TimeLimitCoversHeadAndBody) {
  struct Case {
    const char* what;
    FakeReply reply;
    bool head_arrives;
  };
  FakeReply before;
  before.silence = FakeReply::Silence::BeforeHead;
  FakeReply after;
  after.framing = FakeReply::Framing::Chunked;
  after.silence = FakeReply::Silence::AfterHead;
  FakeReply trickle;  // a body that keeps coming but would not end in time
  trickle.framing = FakeReply::Framing::Chunked;
  // Forty pieces 50 ms apart take about two seconds, far past the 300 ms limit.
  for (int i = 0; i < 40; ++i) trickle.piece("data: x\n\n").pause(50ms);
  std::vector<Case> cases = {{"silent before the head", before, false},
                             {"silent after the head", after, true},
                             {"slow body", trickle, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer fake;
    fake.push(c.reply);
    auto client = make_client();
    HttpRequest request = get(fake);
    request.timeout_ms = 300;
    auto start = Clock::now();
    auto response = client.send(request, {});
    ASSERT_EQ(response.has_value(), c.head_arrives);
    // With a head, the Deadline comes from a later pull; without one, from send itself.
    HttpError failure = response ? read_all(*response).error() : response.error();
    double took = seconds_since(start);
    EXPECT_EQ(failure.kind, HttpErrorKind::Deadline);
    // The lower bound shows the limit is not cut short; the upper bound that drive's poll wait is
    // capped by the time left.
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 1.5);
    EXPECT_TRUE(fake.wait_for_client_close(1, 5s));
  }
}

TEST(HttpClientCancel, HugeTimeLimitsMeanNoLimit) {
  FakeHttpServer fake;
  fake.push(FakeReply::text(200, "ok"));
  fake.push(FakeReply::text(200, "ok"));
  auto client = make_client();
  // Both values are at least kLongest (10^13 ms), so deadline_after returns kNoDeadline; 2^62 is
  // about 4.6·10^18 and would overflow the clock's arithmetic if converted.
  for (std::uint64_t limit : {std::uint64_t{UINT64_MAX}, std::uint64_t{1} << 62}) {
    HttpRequest r = get(fake);
    r.timeout_ms = limit;
    auto response = client.send(r, {});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(read_all(*response).value_or("?"), "ok");
  }
}

// ---- Back-pressure and dropping ----

TEST(HttpClientFlow, ConsumerThatStopsReadingStallsTheServer) {
  // The server offers 64 MiB, but the client reads the socket only inside next_chunk.
  FakeHttpServer fake;
  FakeReply flood;
  flood.fill(64ull << 20);
  fake.push(flood);
  auto client = make_client();
  HttpRequest request = get(fake);
  request.timeout_ms = 60'000;
  auto response = client.send(request, {});
  ASSERT_TRUE(response) << response.error().text;
  auto first = response->next_chunk({});
  ASSERT_TRUE(first && *first);
  // After one chunk nobody reads, so the server stalls once the socket buffers and libcurl's
  // receive buffer are full, far below 10 MiB.
  std::uint64_t stalled = fake.wait_for_writes_to_stall(300ms, 10s);
  EXPECT_LT(stalled, 10ull << 20);
  // Reading again moves the server on; dropping the response mid-body closes the connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(response->next_chunk({}));
  // More pulls let the server write further before it stalls again.
  EXPECT_GT(fake.wait_for_writes_to_stall(300ms, 10s), stalled);
  // Assigning an error destroys the response mid-body, which must close the connection.
  response = std::unexpected(HttpError{});
  EXPECT_TRUE(fake.wait_for_client_close(1, 5s));
}

// Three calls and one through a copy share state_, so all four ride connection 1; the slow fifth
// call also uses it, and dropping its response after the first chunk closes it, so the sixth needs
// connection 2.
TEST(HttpClientFlow, ConnectionsAreReusedUnlessAResponseIsDropped) {
  FakeHttpServer fake;
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    fake.push(FakeReply::text(200, "body " + std::to_string(i)));
    auto response = client.send(get(fake), {});
    ASSERT_TRUE(response);
    EXPECT_EQ(read_all(*response).value_or("?"), "body " + std::to_string(i));
  }
  // A copy of the client shares its connections.
  HttpClient copy = client;
  fake.push(FakeReply::text(200, "copy"));
  auto via_copy = copy.send(get(fake), {});
  ASSERT_TRUE(via_copy);
  EXPECT_EQ(read_all(*via_copy).value_or("?"), "copy");
  FakeReply slow;
  slow.piece("start").pause(10s).piece("end");
  fake.push(slow);
  {
    auto response = client.send(get(fake), {});
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->next_chunk({}));
  }
  EXPECT_TRUE(fake.wait_for_client_close(1, 5s));
  fake.push(FakeReply::text(200, "fresh"));
  auto response = client.send(get(fake), {});
  ASSERT_TRUE(response);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 6u);
  // Indexes 0 to 4 are the five calls made before the drop.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i].connection, 1u) << i;
  EXPECT_EQ(seen[5].connection, 2u);
}

// Eight threads share one client; each call takes a slot of its own, and finished calls hand
// theirs back with a kept connection, so at most eight connections are opened for 24 calls.
TEST(HttpClientFlow, EightConcurrentCallsOnOneClient) {
  FakeHttpServer fake;
  fake.set_handler([](const RecordedRequest& r) {
    FakeReply reply;
    reply.framing = FakeReply::Framing::Chunked;
    reply.piece("echo:").pause(20ms).piece(r.body);
    return reply;
  });
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        HttpRequest r = get(fake);
        r.method = "POST";
        r.body = "call " + std::to_string(t) + "." + std::to_string(round);
        auto response = client.send(r, {});
        // A failed send skips the round, leaving `good` below 24.
        if (!response) continue;
        if (read_all(*response).value_or("") == "echo:" + *r.body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 24);
  EXPECT_EQ(fake.request_count(), 24u);
  EXPECT_LE(fake.connections_accepted(), 8u);  // later rounds ride on kept connections
}

// The HttpTransfer holds the client's shared state, so the slot and connection stay valid after
// the client is destroyed.
TEST(HttpClientFlow, ResponseOutlivesItsClient) {
  FakeHttpServer fake;
  FakeReply r;
  r.piece("one").pause(20ms).piece("two");
  fake.push(r);
  std::optional<HttpResponse> response;
  {
    auto client = make_client();
    auto sent = client.send(get(fake), {});
    ASSERT_TRUE(sent);
    response.emplace(std::move(*sent));
  }
  EXPECT_EQ(read_all(*response).value_or("?"), "onetwo");
}

// ---- Transport failures, TLS and proxies ----

TEST(HttpClientTransport, NothingListeningIsATransportError) {
  // The server is destroyed at once, so nothing listens on its port; libcurl's text for the
  // refused connect names it.
  std::uint16_t port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  auto client = make_client();
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto response = client.send(r, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Transport);
  EXPECT_NE(response.error().text.find(std::to_string(port)), std::string::npos)
      << response.error().text;
}

TEST(HttpClientTransport, ConnectionEndingBeforeTheHeadIsATransportError) {
  // The head is cut after 0, 12 and 30 bytes; drive sees the transfer done with head_complete
  // still false.
  for (std::size_t cut : {std::size_t{0}, std::size_t{12}, std::size_t{30}}) {
    FakeHttpServer fake;
    FakeReply r = FakeReply::text(200, "never");
    r.header("X-Long-Header", "so that the cut falls inside the head");
    r.head_cut = cut;
    fake.push(r);
    auto client = make_client();
    auto response = client.send(get(fake), {});
    ASSERT_FALSE(response) << cut;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Transport) << cut;
    EXPECT_FALSE(response.error().text.empty());
  }
}

// About four million bytes of headers; libcurl refuses the head and send reports Transport, not a
// response.
TEST(HttpClientTransport, HeadFloodIsRefused) {
  FakeHttpServer fake;
  FakeReply flood = FakeReply::text(200, "body");
  for (int i = 0; i < 40'000; ++i)
    flood.header("x-flood-" + std::to_string(i), std::string(100, 'v'));
  fake.push(flood);
  auto client = make_client();
  auto response = client.send(get(fake), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Transport) << response.error().text;
}

TEST(HttpClientTransport, ConnectTimeoutIsATransportErrorNotTheDeadline) {
  // A listener whose accept queue is full drops further SYNs, so connecting never completes.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 lets the four non-blocking connects below fill the accept queue.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // Lets the filler connects land in the queue before the client tries.
  std::this_thread::sleep_for(50ms);
  HttpClientOptions options;
  // 200 ms against a 10 s request limit: libcurl's connect timeout must fire first and surface as
  // Transport.
  options.connect_timeout = 200ms;
  auto client = make_client(options);
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  r.timeout_ms = 10'000;
  auto start = Clock::now();
  auto response = client.send(r, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Transport) << response.error().text;
  EXPECT_LT(seconds_since(start), 5.0);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// The server's certificate is not signed by any system root and no ca_file is given, so the
// handshake fails after the TCP accept and before any request.
TEST(HttpClientTransport, UntrustedCertificateFailsInTransport) {
  FakeHttpServer fake(FakeHttpServer::Options{.tls = true});
  auto client = make_client();
  HttpRequest r = get(fake);
  auto response = client.send(r, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Transport);
  EXPECT_NE(response.error().text.find("certificate"), std::string::npos) << response.error().text;
  EXPECT_GE(fake.connections_accepted(), 1u);
  EXPECT_EQ(fake.request_count(), 0u);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Saves the old value, if any, so the destructor can restore it or unset a variable that was not
  // set.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer: callers pass string literals that outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// Proxies are named for http and for all schemes with nothing exempt; the direct client must still
// reach the target.
TEST(HttpClientTransport, NoProxyIgnoresTheEnvironment) {
  FakeHttpServer target;
  FakeHttpServer proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url(""));
  ScopedEnv all_proxy("ALL_PROXY", proxy.url(""));
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");

  HttpClientOptions direct;
  direct.use_environment_proxy = false;
  auto client = HttpClient::create(direct);
  ASSERT_TRUE(client);
  auto response = client->send(get(target, "/direct"), {});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(target.request_count(), 1u);
  EXPECT_EQ(proxy.connections_accepted(), 0u);

  // The same environment does reach a client that allows proxies, so the check above means
  // something. (A host of this machine would never be proxied; this name is never resolved.)
  auto proxied = HttpClient::create({});
  ASSERT_TRUE(proxied);
  HttpRequest elsewhere;
  elsewhere.url = "http://model.example.invalid/via";
  elsewhere.timeout_ms = 10'000;
  auto via = proxied->send(elsewhere, {});
  ASSERT_TRUE(via) << via.error().text;
  ASSERT_EQ(proxy.request_count(), 1u);
  // A request through a plain HTTP proxy carries the absolute URL as its target.
  EXPECT_EQ(proxy.requests()[0].target, elsewhere.url);
  EXPECT_EQ(target.request_count(), 1u);
}

// A request to this machine goes straight there even when the environment names a proxy for
// every scheme and exempts nothing: the proxy would read it in the clear, bearer token and all.
// Hosts where nothing listens must fail to connect, not reach the proxy either.
TEST(HttpClientTransport, LoopbackNeverGoesThroughAnEnvironmentProxy) {
  // Every proxy variable, in both cases, points at the proxy, and no_proxy exempts nothing.
  FakeHttpServer target;
  FakeHttpServer proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url(""));
  ScopedEnv http_proxy_upper("HTTP_PROXY", proxy.url(""));
  ScopedEnv https_proxy("https_proxy", proxy.url(""));
  ScopedEnv all_proxy("ALL_PROXY", proxy.url(""));
  ScopedEnv all_proxy_lower("all_proxy", proxy.url(""));
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);
  const std::string port = std::to_string(target.port());

  struct Case {
    std::string url;
    bool served;  // the fake target surely listens there
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/a", true},
      {"http://localhost:" + port + "/b", true},
      {"http://LOCALHOST.:" + port + "/c", false},  // resolved or not, never proxied
      {"http://2130706433:" + port + "/d", true},  // 127.0.0.1 as one number
      {"http://127.9.8.7:" + port + "/e", false},
      {"http://[::1]:" + port + "/f", false},
      {"http://[::ffff:127.0.0.1]:" + port + "/g", false},
      {"https://127.0.0.1:" + port + "/h", false},  // no TLS there: the handshake fails
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = "POST";
    r.url = c.url;
    r.headers = {{"authorization", "Bearer secret-7"}};
    r.body = "{}";
    // Unserved hosts get a shorter limit so their failing attempts end quickly.
    r.timeout_ms = c.served ? 10'000 : 2'000;
    auto response = client->send(r, {});
    if (c.served) {
      ASSERT_TRUE(response) << c.url << ": " << response.error().text;
      EXPECT_EQ(response->status(), 200) << c.url;
    }
    // Checked after each case so a proxied call is pinned on its URL.
    EXPECT_EQ(proxy.connections_accepted(), 0u) << c.url;
  }
  EXPECT_EQ(proxy.request_count(), 0u);
  // At least the three served cases must have reached the target directly.
  EXPECT_GE(target.request_count(), 3u);
}

}  // namespace
}  // namespace base
