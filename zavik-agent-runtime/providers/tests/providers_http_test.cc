// The HTTP providers against the scripted loopback server: what goes on the wire, the retry
// rule, credential checks, requests that must never leave, cancels and time limits, bodies cut
// short, back-pressure, TLS and concurrent calls.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "providers_support.h"
#include "stream_support.h"

namespace zavik::runtime {
namespace {

using namespace std::chrono_literals;
using base::testing::FakeHttpServer;
using base::testing::FakeReply;
using base::testing::RecordedRequest;
using testing::describe_all;
using testing::drain;
using testing::StubBroker;
using testing::text_message;

using CallResult = std::expected<std::unique_ptr<ProviderEventStream>, ProviderError>;

// Three events: a content delta "hi", a usage-only event whose choices list is empty (prompt 4,
// completion 1), then the [DONE] sentinel. Drained, they describe as "text:hi" then "done:4/1", so
// the usage numbers end up in the done item.
const std::string kOpenAiHello =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n\n"
    "data: [DONE]\n\n";

// Builds a scripted event-stream reply that carries the whole body as one piece. Framing is
// chunked unless a test picks another, which lets the cut-body test vary only the framing.
FakeReply sse(std::string body, FakeReply::Framing framing = FakeReply::Framing::Chunked) {
  FakeReply reply;
  reply.framing = framing;
  reply.header("Content-Type", "text/event-stream");
  reply.piece(std::move(body));
  return reply;
}

// A function-local static, so the default argument of call always binds to the same vector, which
// lives for the whole program.
const std::vector<RuntimeMessage>& hello() {
  static const std::vector<RuntimeMessage> messages = {text_message(MessageRole::User, "hello")};
  return messages;
}

// Lets each test name only what differs. An empty token never cancels, hello() is the
// conversation, and the shared call_request supplies the model, session and run ids that the
// broker records.
CallResult call(const HttpModelProvider& provider, const base::CancellationToken& step = {},
                const std::vector<RuntimeMessage>& messages = hello(),
                const ModelCallRequest& request = testing::call_request()) {
  return provider.stream_completion(messages, request, step);
}

// Gives the exact text the tests compare. A success becomes a fixed marker, so an unexpected
// stream shows up as a mismatch instead of error() being read from a value.
std::string error_text(const CallResult& result) {
  return result ? std::string("(a stream)") : format_provider_error(result.error());
}

// A failed call yields one "call failed: ..." item, so comparing against an expected item list
// still prints a readable difference instead of aborting.
std::vector<std::string> items_of(CallResult& result) {
  if (!result) return {"call failed: " + format_provider_error(result.error())};
  return describe_all(drain(**result));
}

// ---- What goes on the wire ----

TEST(ProviderHttp, OpenAiRequestOnTheWire) {
  // The fake answers with queued replies in push order; only one is queued, so a second request
  // would find nothing scripted.
  FakeHttpServer fake;
  fake.push(sse(kOpenAiHello));
  auto broker = std::make_shared<StubBroker>("sk-test");
  // The base URL ends in "/v1/", and the expected target "/v1/chat/completions" shows that the
  // slash is not doubled.
  auto provider = testing::openai_provider("openai", fake.url("/v1/"), broker);
  ModelCallRequest request = testing::call_request(ThinkingMode::High);
  // Only "search" is allowed, so the body offers that tool alone, with tool_choice "auto", even
  // though the provider knows more tools.
  request.allowed_tool_ids = {"search"};
  CallResult result = call(*provider, {}, hello(), request);
  EXPECT_EQ(items_of(result), (std::vector<std::string>{"text:hi", "done:4/1"}));

  // The broker is asked exactly once, with provider id, model, session, run and a model-call id.
  EXPECT_EQ(broker->requests(),
            (std::vector<CredentialRequest>{{"openai", "gpt-test", "session_1", "run_1", "modelcall_run_1_1"}}));
  ASSERT_EQ(fake.request_count(), 1u);
  const RecordedRequest seen = fake.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // The count of one rules out a duplicated content-type. Zero expect and x-api-key headers show
  // there is no Expect handshake and no Anthropic-style key on an OpenAI-compatible call.
  EXPECT_EQ(seen.header_count("content-type"), 1u);
  EXPECT_EQ(seen.header_count("expect"), 0u);
  EXPECT_EQ(seen.header_count("x-api-key"), 0u);
  // Keys come out sorted, which lets the body be compared byte for byte. High becomes
  // reasoning_effort "high", and stream_options asks for the usage event that the hello stream
  // ends with.
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"hello","role":"user"}],"model":"gpt-test","reasoning_effort":"high","stream":true,)"
            R"("stream_options":{"include_usage":true},"tool_choice":"auto","tools":[{"function":{"description":)"
            R"("Zavik capability search","name":"search","parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(ProviderHttp, AnthropicRequestOnTheWire) {
  FakeHttpServer fake;
  // The assert stops the test if index 3 of the recorded streams is not the Anthropic one, instead
  // of comparing against another protocol's items.
  const auto& anthropic = testing::recorded_streams()[3];
  ASSERT_EQ(anthropic.kind, StreamProtocolKind::Anthropic);
  fake.push(sse(anthropic.body));
  // With base "/", the expected target is "/v1/messages", because this endpoint appends its own
  // version segment.
  auto provider = testing::anthropic_provider(fake.url("/"), std::make_shared<StubBroker>("sk-ant"));
  // Low thinking becomes an enabled thinking block with a 1024-token budget, as the body below
  // shows.
  CallResult result = call(*provider, {}, hello(), testing::call_request(ThinkingMode::Low));
  EXPECT_EQ(items_of(result), anthropic.items);
  ASSERT_EQ(fake.request_count(), 1u);
  const RecordedRequest seen = fake.requests()[0];
  EXPECT_EQ(seen.target, "/v1/messages");
  // The key goes in x-api-key alongside a version header, and no authorization header is sent at
  // all.
  EXPECT_EQ(seen.header("x-api-key"), "sk-ant");
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen.header_count("authorization"), 0u);
  // max_tokens 16384 is the profile's default output limit; the request test shows this key
  // follows max_output_tokens.
  EXPECT_EQ(seen.body,
            R"({"max_tokens":16384,"messages":[{"content":[{"text":"hello","type":"text"}],"role":"user"}],)"
            R"("model":"claude-test","stream":true,"thinking":{"budget_tokens":1024,"type":"enabled"},"tools":[)"
            R"({"description":"Zavik capability read_file","input_schema":{"type":"object"},"name":"read_file"},)"
            R"({"description":"Zavik capability search","input_schema":{"type":"object"},"name":"search"}]})");
}

// ---- Statuses and the retry rule ----

TEST(ProviderHttp, UnsuccessfulStatusEndsTheCallUnreadAndUnretried) {
  struct Case {
    int status;
    std::string text;
  };
  // Every one of these statuses, 429 and the redirect included, ends the call with an error that
  // names the code. The reason line the fake sends is never used: the text comes from the client's
  // own table, which is why 418 shows the unknown-status text.
  const Case cases[] = {
      {503, "provider request failed: HTTP 503 Service Unavailable"},
      {429, "provider request failed: HTTP 429 Too Many Requests"},
      {404, "provider request failed: HTTP 404 Not Found"},
      {408, "provider request failed: HTTP 408 Request Timeout"},
      {413, "provider request failed: HTTP 413 Payload Too Large"},
      {418, "provider request failed: HTTP 418 <unknown status code>"},
      {302, "provider request failed: HTTP 302 Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer fake;
    FakeReply reply;
    reply.status = c.status;
    reply.reason = "Whatever The Server Says";
    // Every case carries a Location header, and the recorded target below shows the 302 is never
    // followed.
    reply.header("Location", fake.url("/elsewhere"));
    // 64 << 20 is 64 MB. The call must return on the head alone and close the connection, so it
    // never reads these bytes.
    reply.fill(64ull << 20);  // never read: the call must not wait for it
    fake.push(reply);
    // RecordedWaits stands in for the provider's backoff wait, so the test can show that no retry
    // was ever scheduled.
    testing::RecordedWaits waits;
    auto provider = testing::openai_provider("openai", fake.url("/v1"), std::make_shared<StubBroker>("sk"),
                                             waits.wait());
    EXPECT_EQ(error_text(call(*provider)), c.text);
    // Connection 1 is the only one the fake accepted, and its close shows the unread body was
    // dropped rather than drained.
    EXPECT_TRUE(fake.wait_for_client_close(1, 5s));
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/v1/chat/completions");
    EXPECT_TRUE(waits.taken().empty());
  }
}

TEST(ProviderHttp, SendWithRetry) {
  // Builds a small JSON error reply. A 429 carries Retry-After 30 and a 302 a relative Location,
  // so the cases can show that both are ignored.
  auto status = [](int code) {
    FakeReply r = FakeReply::text(code, "{\"error\":\"" + std::to_string(code) + "\"}");
    if (code == 429) r.header("Retry-After", "30");
    if (code == 302) r.header("Location", "/elsewhere");
    return r;
  };
  // head_cut ends the connection partway through the head, so no status is ever read.
  FakeReply cut;  // the connection ends before a whole head: a transport failure
  cut.head_cut = 5;
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    std::uint32_t max_retries;
    std::string outcome;  // the status reached, or the error text
    std::vector<std::chrono::milliseconds> waits;
  };
  // The waits follow backoff_delay: 200 ms, doubled on each retry, capped at 3200 ms (200, 400,
  // 800, 1600, 3200, 3200). 5xx, 429 (with the ordinary 200 ms, not Retry-After's 30 s) and
  // transport failures are retried. 404, 408 and 302 return at once. When the retries run out, the
  // last status is returned, as with the third failure's 503; a transport failure on the last
  // attempt instead becomes a RequestFailed error.
  const std::vector<Case> cases = {
      {"503, no retries", {status(503)}, 0, "503", {}},
      {"two 500s, then 200", {status(500), status(500), status(200)}, 2, "200", {200ms, 400ms}},
      {"three failures: the third's", {status(500), status(502), status(503)}, 2, "503", {200ms, 400ms}},
      {"429 retried at once, Retry-After unread", {status(429), status(200)}, 2, "200", {200ms}},
      {"404 at once", {status(404), status(200)}, 2, "404", {}},
      {"408 at once", {status(408), status(200)}, 2, "408", {}},
      {"302 at once, not followed", {status(302), status(200)}, 2, "302", {}},
      {"transport failure retried", {cut, status(201)}, 5, "201", {200ms}},
      {"transport failure on the last attempt", {cut, cut}, 1, "error", {200ms}},
      {"long series",
       {status(500), status(500), status(500), status(500), status(500), status(500), status(200)},
       6,
       "200",
       {200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms}},
  };
  // One client serves every case; each case gets its own fake and so its own port.
  auto client = base::HttpClient::create();
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fake;
    for (const FakeReply& r : c.replies) fake.push(r);
    base::HttpRequest prepared;
    prepared.method = "POST";
    prepared.url = fake.url("/v1/chat/completions");
    prepared.headers = {{"content-type", "application/json"}};
    prepared.body = R"({"model":"m"})";
    prepared.timeout_ms = 10'000;
    testing::RecordedWaits waits;
    // The arguments are the prepared request, a cancel token that never fires, the retry cap and a
    // wait function. The recorded wait replaces the default sleeping one, so the long series costs
    // no real time.
    auto response = send_with_retry(*client, prepared, {}, c.max_retries, waits.wait());
    if (c.outcome == "error") {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, ProviderErrorKind::RequestFailed);
      EXPECT_FALSE(response.error().detail.empty());
    } else {
      ASSERT_TRUE(response) << format_provider_error(response.error());
      EXPECT_EQ(std::to_string(response->status()), c.outcome);
    }
    EXPECT_EQ(waits.taken(), c.waits);
    const auto seen = fake.requests();
    // Each wait comes before exactly one further attempt, so the attempts seen equal the waits
    // plus one.
    EXPECT_EQ(seen.size(), c.waits.size() + 1);
    for (const RecordedRequest& r : seen) {
      EXPECT_EQ(r.target, "/v1/chat/completions");  // never the Location
      EXPECT_EQ(r.body, *prepared.body);             // every attempt the same bytes
    }
  }
  // A retry index of UINT32_MAX still yields the 3200 ms cap, so a huge count never grows the
  // delay past it.
  EXPECT_EQ(backoff_delay(0), 200ms);
  EXPECT_EQ(backoff_delay(4), 3200ms);
  EXPECT_EQ(backoff_delay(UINT32_MAX), 3200ms);
}

TEST(ProviderHttp, BackOffWaitsAndACancelThereSendsNothingMore) {
  FakeHttpServer fake;
  // Every request gets a 500, so only running out of retries or a cancel can end the loop.
  fake.set_handler([](const RecordedRequest&) { return FakeReply::text(500, "busy"); });
  auto client = base::HttpClient::create();
  ASSERT_TRUE(client);
  base::HttpRequest prepared;
  prepared.method = "POST";
  prepared.url = fake.url("/");
  prepared.body = "{}";

  // The default wait really waits: two attempts, at least 200 ms apart.
  const auto started = std::chrono::steady_clock::now();
  // A cap of 1 means two attempts. With no wait function given, the default sleeps
  // backoff_delay(0) = 200 ms between them. The final 500 comes back as a response, not as an
  // error.
  auto second = send_with_retry(*client, prepared, {}, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status(), 500);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(fake.request_count(), 2u);

  // A cancel while waiting (a stretched wait, so the cancel always lands inside it).
  base::CancellationToken token;
  // Set from inside the wait function, so the canceller fires only after the loop has entered a
  // backoff wait.
  std::atomic<bool> waiting = false;
  // Each delay is stretched 100 times, so 200 ms becomes 20 s, and the token's wait result is
  // passed on as the wait's outcome.
  BackoffWait stretched = [&](std::chrono::milliseconds delay, const base::CancellationToken& t) {
    waiting = true;
    return t.wait_for(delay * 100);
  };
  std::thread canceller([&] {
    while (!waiting) std::this_thread::sleep_for(1ms);
    token.cancel();
  });
  // The fake's count is cumulative: two requests from above plus one attempt here. The cancel
  // during the first backoff wait ends the loop with a cancelled error before a second attempt is
  // made.
  auto response = send_with_retry(*client, prepared, token, 3, stretched);
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_cancelled());
  EXPECT_EQ(fake.request_count(), 3u);
}

// ---- Credentials ----

TEST(ProviderHttp, CredentialChecks) {
  FakeHttpServer fake;
  // Every request gets the hello stream, so every "sent" case ends in a stream.
  fake.set_handler([](const RecordedRequest&) { return sse(kOpenAiHello); });
  struct Case {
    std::string name;
    std::string provider;  // "anthropic" or an OpenAI-compatible id
    std::variant<std::string, ProviderError> broker;
    // The offset is from testing::kNow. An expiry exactly at now counts as expired, while one 1 ms
    // later is still valid.
    std::optional<std::chrono::milliseconds> expiry_from_now;  // default: an hour
    std::string outcome;  // "sent" or the call's error text
    std::optional<std::string> authorization;  // the raw header line expected with "sent"
  };
  const std::string unavailable = "provider credential is unavailable or expired";
  // For openai and anthropic, a token made only of blanks (Unicode ones too) is unavailable, yet
  // "local" sends the request with no authorization header at all. Other tokens go out unchanged,
  // leading blanks and non-ASCII bytes included. Broker errors pass through: a cancel stays a
  // cancel, and other errors keep their text.
  const std::vector<Case> cases = {
      {"openai, empty token", "openai", std::string(), {}, unavailable, {}},
      {"openai, Unicode blanks", "openai", std::string(" \t\xE3\x80\x80\n"), {}, unavailable, {}},
      {"anthropic, blank", "anthropic", std::string("  "), {}, unavailable, {}},
      {"local, blank: no authorization", "local", std::string(" "), {}, "sent", std::nullopt},
      {"local, empty: no authorization", "local", std::string(), {}, "sent", std::nullopt},
      {"leading blanks kept", "openai", std::string("  sk-1"), {}, "sent", "authorization: Bearer   sk-1\r\n"},
      {"non-ASCII bytes kept", "local", std::string("sk-\xC3\xA9"), {}, "sent", "authorization: Bearer sk-\xC3\xA9\r\n"},
      {"expiry equal to now", "openai", std::string("sk"), 0ms, unavailable, {}},
      {"expired", "anthropic", std::string("sk"), -1ms, unavailable, {}},
      {"expiry a moment after now", "openai", std::string("sk"), 1ms, "sent", "authorization: Bearer sk\r\n"},
      {"broker: cancelled", "openai", ProviderError::cancelled(), {}, "provider request was cancelled", {}},
      {"broker: unavailable", "anthropic", ProviderError::credential_unavailable(), {}, unavailable, {}},
      {"broker: other errors too", "openai", ProviderError::request_failed("host gone"),
       {}, "provider request failed: host gone", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases, so request counts are compared as a difference from this
    // value.
    const std::size_t before = fake.request_count();
    // The stub either hands out the token or fails with the given error.
    auto broker = std::holds_alternative<std::string>(c.broker)
                      ? std::make_shared<StubBroker>(std::get<std::string>(c.broker))
                      : std::make_shared<StubBroker>(std::get<ProviderError>(c.broker));
    if (c.expiry_from_now) broker->set_expiry(testing::kNow + *c.expiry_from_now);
    std::unique_ptr<HttpModelProvider> provider;
    if (c.provider == "anthropic") {
      provider = testing::anthropic_provider(fake.url("/"), broker);
    } else {
      provider = testing::openai_provider(c.provider, fake.url("/"), broker);
    }
    CallResult result = call(*provider);
    if (c.outcome != "sent") {
      EXPECT_EQ(error_text(result), c.outcome);
      // A refused credential must stop the call before anything reaches the fake.
      EXPECT_EQ(fake.request_count(), before);
      continue;
    }
    ASSERT_TRUE(result) << error_text(result);
    ASSERT_EQ(fake.request_count(), before + 1);
    const RecordedRequest seen = fake.requests().back();
    if (c.authorization) {
      // This matches the raw head rather than a parsed value, so the exact spacing after "Bearer"
      // and the raw bytes are both checked.
      EXPECT_NE(seen.head.find(*c.authorization), std::string::npos) << seen.head;
    } else {
      EXPECT_EQ(seen.header_count("authorization"), 0u);
    }
  }
}

TEST(ProviderHttp, RequestsThatCannotBeBuiltNeverLeave) {
  FakeHttpServer fake;
  fake.set_handler([](const RecordedRequest&) { return sse(kOpenAiHello); });
  // The ftp case uses the fake's own port, so only the scheme can be what makes it fail.
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string name;
    std::string provider;
    std::string base_url;
    std::string token;
  };
  // Control bytes in a token (CR, LF, NUL, DEL, ESC) and base URLs that fail to parse or use
  // another scheme all end in the same build error, and nothing is sent.
  const std::vector<Case> cases = {
      {"CR LF in a bearer token", "openai", fake.url("/"), "sk\r\nx-injected: 1"},
      {"LF in an API key", "anthropic", fake.url("/"), "sk\nx-injected: 1"},
      {"NUL", "openai", fake.url("/"), std::string("sk\0tail", 7)},
      {"DEL", "anthropic", fake.url("/"), "sk\x7f"},
      {"other control byte", "openai", fake.url("/"), "sk\x1b[0m"},
      {"not a URL", "openai", "api.example.com/v1", "sk"},
      {"bad port", "local", "http://127.0.0.1:99999", "sk"},
      {"unclosed IPv6 host", "local", "http://[::1", "sk"},
      {"scheme the client does not speak", "anthropic", "ftp://127.0.0.1:" + port, "sk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = std::make_shared<StubBroker>(c.token);
    std::unique_ptr<HttpModelProvider> provider;
    if (c.provider == "anthropic") {
      provider = testing::anthropic_provider(c.base_url, broker);
    } else {
      provider = testing::openai_provider(c.provider, c.base_url, broker);
    }
    EXPECT_EQ(error_text(call(*provider)), "provider request failed: provider request cannot be retried");
  }
  // The URL parser reads a backslash as a path separator, so this names host "localhost", not
  // the fake; whatever answers there, the fake must not hear of it.
  auto provider = testing::openai_provider("local", "http://localhost\\@127.0.0.1:" + port + "/",
                                           std::make_shared<StubBroker>("sk"));
  EXPECT_FALSE(call(*provider).has_value());
  // The fake must not even accept a connection, which is stricter than having seen no request.
  EXPECT_EQ(fake.connections_accepted(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

// ---- Cancels and time limits ----

TEST(ProviderHttp, CancelEndsTheCallWhereverItWaits) {
  // The three places a call can block: inside the broker's credential fetch, after sending but
  // before any head, and after the head while the body stays silent.
  enum class Where { Credential, BeforeHead, AfterHead };
  for (Where where : {Where::Credential, Where::BeforeHead, Where::AfterHead}) {
    SCOPED_TRACE(static_cast<int>(where));
    FakeHttpServer fake;
    FakeReply silent = sse("");
    silent.silence = where == Where::AfterHead ? FakeReply::Silence::AfterHead : FakeReply::Silence::BeforeHead;
    fake.push(silent);
    auto broker = std::make_shared<StubBroker>("sk");
    // The broker blocks until the step is cancelled, but only in the Credential case.
    broker->set_wait_for_cancel(where == Where::Credential);
    auto provider = testing::openai_provider("openai", fake.url("/"), broker);
    // The 60 s limit cannot expire within the 5 s bound checked below, so only the cancel can end
    // the call.
    apply_profile_overrides(*provider, {.timeout_ms = 60'000});
    base::CancellationToken step;
    std::thread canceller([&] {
      if (where == Where::Credential) {
        // The canceller waits until the call has reached its blocking point, then 20 ms more, so
        // that the cancel lands while the call is blocked there.
        broker->wait_for_requests(1, 5s);
      } else {
        fake.wait_for_requests(1, 5s);
      }
      std::this_thread::sleep_for(20ms);
      step.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    CallResult result = call(*provider, step);
    std::vector<std::string> items;
    // After the head, the call has already returned a stream, so the cancel surfaces as an error
    // item. In the other cases the call itself fails.
    if (result) items = describe_all(drain(**result));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (where == Where::AfterHead) {
      EXPECT_EQ(items, std::vector<std::string>{"error:provider request was cancelled"});
    } else {
      EXPECT_EQ(error_text(result), "provider request was cancelled");
    }
    if (where == Where::Credential) {
      // A cancel during the credential fetch comes before any connection is opened.
      EXPECT_EQ(fake.connections_accepted(), 0u);
    } else {
      // The connection that carried the request must be closed by the client.
      EXPECT_TRUE(fake.wait_for_client_close(fake.requests()[0].connection, 5s));
    }
  }
}

TEST(ProviderHttp, TimeLimitCoversTheHeadAndTheBody) {
  for (auto silence : {FakeReply::Silence::BeforeHead, FakeReply::Silence::AfterHead}) {
    FakeHttpServer fake;
    FakeReply reply = sse("data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n");
    if (silence == FakeReply::Silence::BeforeHead) {
      reply.silence = silence;
    } else {
      // A pause after the first piece, instead of full silence, lets one event arrive before the
      // stall.
      reply.pause(60s);  // the first piece, then nothing
    }
    fake.push(reply);
    auto provider = testing::openai_provider("openai", fake.url("/"), std::make_shared<StubBroker>("sk"));
    // The 800 ms limit covers waiting for both the head and the body. A stall before the head
    // fails the call. A stall mid-body yields the partial text, then an error item with the same
    // text.
    apply_profile_overrides(*provider, {.timeout_ms = 800});
    CallResult result = call(*provider);
    const std::string expired = "provider request failed: request timed out after 800 ms";
    if (silence == FakeReply::Silence::BeforeHead) {
      EXPECT_EQ(error_text(result), expired);
    } else {
      EXPECT_EQ(items_of(result), (std::vector<std::string>{"text:partial", "error:" + expired}));
    }
    // In both cases the client closes the connection once the limit expires.
    EXPECT_TRUE(fake.wait_for_client_close(1, 5s));
  }
}

TEST(ProviderHttp, BodyCutShortIsATransportErrorUnlessCloseDelimited) {
  const std::string piece = "data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n";
  for (auto framing : {FakeReply::Framing::Length, FakeReply::Framing::Chunked, FakeReply::Framing::CloseDelimited}) {
    SCOPED_TRACE(static_cast<int>(framing));
    FakeHttpServer fake;
    FakeReply reply = sse(piece, framing);
    // The fake closes after the single piece. With Length, the declared size is 100 bytes more
    // than is sent. With Chunked, no final chunk arrives. Both count as a transport error. For
    // CloseDelimited, a close is the normal end of the body, so the stream finishes with done:0/0,
    // because no usage event was sent.
    reply.close_mid_body = true;
    if (framing == FakeReply::Framing::Length) reply.declared_length = piece.size() + 100;
    fake.push(reply);
    auto provider = testing::openai_provider("openai", fake.url("/"), std::make_shared<StubBroker>("sk"));
    CallResult result = call(*provider);
    std::vector<std::string> items = items_of(result);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "text:partial");
    if (framing == FakeReply::Framing::CloseDelimited) {
      EXPECT_EQ(items[1], "done:0/0");  // the body simply ended
    } else {
      // The detail is whatever the transport reports, so only the prefix and a non-empty remainder
      // are checked.
      EXPECT_TRUE(items[1].starts_with("error:provider request failed: ")) << items[1];
      EXPECT_GT(items[1].size(), std::string("error:provider request failed: ").size());
    }
  }
}

// ---- Bodies through real sockets ----

TEST(ProviderHttp, StreamsThroughSocketsOneByteAtATime) {
  std::vector<testing::RecordedStream> streams = testing::recorded_streams();
  // Tool deltas arrive for index 1 before index 0, and index 1's arguments are split across two
  // events. The expected items are in index order, with call_b's arguments joined into {"q":"b"},
  // so the calls are assembled by index rather than by arrival order.
  streams.push_back({"openai_tool_indexes_out_of_order", StreamProtocolKind::OpenAiCompatible,
                     "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\",\"function\":"
                     "{\"name\":\"search\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\r\n\r\n"
                     "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"function\":"
                     "{\"name\":\"read_file\",\"arguments\":\"{}\"}}]}}]}\r\n\r\n"
                     "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":"
                     "{\"arguments\":\"\\\"b\\\"}\"}}]}}]}\r\n\r\n"
                     "data: [DONE]\r\n\r\n",
                     {"tool:call_a:read_file:{}", "tool:call_b:search:{\"q\":\"b\"}", "done:0/0"}});
  for (const auto& stream : streams) {
    for (bool lf_only : {false, true}) {
      SCOPED_TRACE(stream.name + (lf_only ? " LF" : " CRLF"));
      FakeHttpServer fake;
      // LF-only bodies go chunked and CRLF ones with a length, so both framings are covered. A
      // write size of 1 sends every byte on its own, so parsing must cope with lines, events and
      // chunk heads split at any point.
      FakeReply reply = sse(stream.body, lf_only ? FakeReply::Framing::Chunked : FakeReply::Framing::Length);
      reply.lf_only = lf_only;
      reply.write_size = 1;
      fake.push(reply);
      auto broker = std::make_shared<StubBroker>("sk");
      std::unique_ptr<HttpModelProvider> provider;
      if (stream.kind == StreamProtocolKind::Anthropic) {
        provider = testing::anthropic_provider(fake.url("/"), broker);
      } else {
        provider = testing::openai_provider("openai", fake.url("/"), broker);
      }
      CallResult result = call(*provider);
      EXPECT_EQ(items_of(result), stream.items);
    }
  }
}

TEST(ProviderHttp, ConsumerThatStopsReadingStallsTheServerAndDroppingTheStreamCloses) {
  FakeHttpServer fake;
  FakeReply flood;
  flood.framing = FakeReply::Framing::Chunked;
  std::string events;
  while (events.size() < 16384) events += "data: {\"choices\":[{\"delta\":{\"content\":\"more text\"}}]}\n\n";
  for (int i = 0; i < 2048; ++i) flood.piece(events);  // 32 MB
  fake.push(flood);
  auto provider = testing::openai_provider("openai", fake.url("/"), std::make_shared<StubBroker>("sk"));
  // A long limit, so the stall cannot be cut short by the time limit.
  apply_profile_overrides(*provider, {.timeout_ms = 60'000});
  CallResult result = call(*provider);
  ASSERT_TRUE(result) << error_text(result);
  // Reads a single item and then stops, leaving the rest of the body unread.
  auto first = (*result)->next({});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(testing::describe(*first), "text:more text");
  // This waits up to 10 s for the fake's writes to pause for 300 ms and returns the bytes written
  // by then. A total under 10 MB shows the client stops pulling the body while the consumer is not
  // reading.
  const std::uint64_t stalled = fake.wait_for_writes_to_stall(300ms, 10s);
  EXPECT_LT(stalled, 10ull << 20);
  // Dropping the stream alone must close the connection.
  result->reset();
  EXPECT_TRUE(fake.wait_for_client_close(1, 5s));
}

TEST(ProviderHttp, LargeBodyGoesWithoutExpect) {
  FakeHttpServer fake;
  fake.push(sse(kOpenAiHello));
  auto provider = testing::openai_provider("openai", fake.url("/"), std::make_shared<StubBroker>("sk"));
  // About 1.5 MB of content. Per the checks below, the request goes without an Expect header, and
  // its content-length matches the bytes that arrived.
  const std::vector<RuntimeMessage> big = {text_message(MessageRole::User, std::string(1'500'000, 'a'))};
  CallResult result = call(*provider, {}, big);
  EXPECT_EQ(items_of(result), (std::vector<std::string>{"text:hi", "done:4/1"}));
  ASSERT_EQ(fake.request_count(), 1u);
  const RecordedRequest seen = fake.requests()[0];
  EXPECT_EQ(seen.header_count("expect"), 0u);
  EXPECT_GT(seen.body.size(), 1'500'000u);
  EXPECT_EQ(seen.header("content-length"), std::to_string(seen.body.size()));
}

TEST(ProviderHttp, SelfSignedCertificateFailsInTransport) {
  // The fake serves TLS, and the call fails in transport. Its detail differs from the build error,
  // which shows the certificate was refused after the request was built. No request is ever read.
  FakeHttpServer fake(FakeHttpServer::Options{.tls = true});
  auto provider = testing::anthropic_provider(fake.url("/"), std::make_shared<StubBroker>("sk"));
  CallResult result = call(*provider);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProviderErrorKind::RequestFailed);
  EXPECT_NE(result.error().detail, "provider request cannot be retried");
  EXPECT_FALSE(result.error().detail.empty());
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(ProviderHttp, EightConcurrentCallsOnOneProvider) {
  FakeHttpServer fake;
  // Each answer names the call it answers, so a crossed stream shows.
  fake.set_handler([](const RecordedRequest& r) {
    // The six bytes from "call " are the word, its space and one digit, which is enough for
    // indexes 0 to 7.
    auto at = r.body.find("call ");
    std::string name = at == std::string::npos ? "?" : r.body.substr(at, 6);
    FakeReply reply = sse("data: {\"choices\":[{\"delta\":{\"content\":\"to " + name + "\"}}]}\n\n");
    // The pause keeps each stream open long enough for the calls to overlap.
    reply.pause(20ms);
    reply.piece("data: [DONE]\n\n");
    return reply;
  });
  auto provider = testing::openai_provider("openai", fake.url("/"), std::make_shared<StubBroker>("sk"));
  std::vector<std::vector<std::string>> answers(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread makes three calls in a row. answers[i] is written only by thread i and keeps the
    // last round's items.
    threads.emplace_back([&, i] {
      const std::vector<RuntimeMessage> messages = {text_message(MessageRole::User, "call " + std::to_string(i))};
      for (int round = 0; round < 3; ++round) {
        CallResult result = call(*provider, {}, messages);
        answers[i] = items_of(result);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(answers[i], (std::vector<std::string>{"text:to call " + std::to_string(i), "done:0/0"}));
  }
  // 8 threads times 3 rounds is 24 requests. Allowing up to 24 connections permits connection
  // reuse without requiring it.
  EXPECT_EQ(fake.request_count(), 24u);
  EXPECT_LE(fake.connections_accepted(), 24u);
}

}  // namespace
}  // namespace zavik::runtime
