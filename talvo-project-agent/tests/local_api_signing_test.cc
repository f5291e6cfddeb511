// Signed requests: pinned signatures, then requests built the way a relay builds them and sent
// to the fake sidecar, which checks each signature with Node's crypto and logs what it got.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "json/parse.h"
#include "local_support.h"
#include "talvo/shell/bridge_signing.h"
#include "talvo/shell/local_api_client.h"

namespace talvo::shell {
namespace {

using namespace testing;

constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Pinned with openssl and Node over the nine-line message.
TEST(BridgeSigning, FixedVectors) {
  const std::string secret = "fixed-bridge-secret-0123456789abcdef-ABCDEF";
  const std::string epoch = "fixed-epoch_0123456789";
  std::string nonce;
  // Thirty-two "ab" pairs give a 64-character hex nonce, matching the length of a 32-byte draw.
  for (int i = 0; i < 32; ++i) nonce += "ab";
  struct Case {
    const char* name;
    std::string_view method, path, timestamp, body;
    std::optional<std::string_view> session, key;
    std::string_view signature;
  } cases[] = {
      {"POST with body, token and key", "POST", "/api/workbench/chat?x=1", "1700000000",
       R"({"a":2,"b":1})", "session-token-1", "server-key-1",
       "20587b31e98c94965504459942ae312af66125b3a70c4271d6c6a340862fe214"},
      // Absent values are hashed as empty input; the method's letters are upper-cased.
      {"extension method, empty query, nothing else", "patch", "/api/x?", "1700000001", "",
       std::nullopt, std::nullopt,
       "1c2a0a5b73a50555a43269613e16264977241e635aaa5a365379502725c84e6e"},
  };
  // The epoch, timestamp and nonce are returned as given, so the whole struct is compared along
  // with the signature.
  for (const auto& c : cases) {
    BridgeSignature s = sign_bridge_message(secret, epoch, c.timestamp, nonce, c.method, c.path,
                                            c.body, c.session, c.key);
    EXPECT_EQ(s, (BridgeSignature{epoch, std::string(c.timestamp), nonce,
                                  std::string(c.signature)}))
        << c.name;
  }
  // An empty value and an absent one sign alike (both are the empty-input digest).
  EXPECT_EQ(sign_bridge_message(secret, epoch, "1", nonce, "GET", "/", "", "", "").signature,
            sign_bridge_message(secret, epoch, "1", nonce, "GET", "/", "", std::nullopt,
                                std::nullopt)
                .signature);
  EXPECT_EQ(base::sha256_hex(""), kEmptyDigest);
}

// Accepted methods are non-empty runs of HTTP token characters, kept in their written case; the
// last accepted text uses every symbol that counts as a token character. Blanks, CR/LF, non-ASCII
// bytes and separators such as parentheses or "/" are refused, and the text is quoted in the
// error.
TEST(BridgeSigning, MethodTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> method;  // absent: refused
  } cases[] = {
      {"GET", "GET"},
      {"PATCH", "PATCH"},
      {"TRACE", "TRACE"},
      {"patch", "patch"},  // an extension method of that name, not PATCH
      {"get", "get"},
      {"M-SEARCH", "M-SEARCH"},
      {"x!#$%&'*+-.^_`|~9", "x!#$%&'*+-.^_`|~9"},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"GET ", std::nullopt},
      {"GE T", std::nullopt},
      {"GET\r\nX-Evil: 1", std::nullopt},
      {"PÜT", std::nullopt},
      {"a(b)", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_api_method(c.text);
    if (c.method) {
      EXPECT_EQ(r, *c.method) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "Unsupported API method: " + c.text);
    }
  }
}

// Object keys are sorted by byte value at every depth, with no spaces. So "" < "Z" < "z" < "é",
// since é's first UTF-8 byte is above 'z'.
TEST(BridgeSigning, BodyBytes) {
  EXPECT_EQ(serialize_request_body(std::nullopt), std::nullopt);
  EXPECT_EQ(serialize_request_body(json::Value()), std::nullopt);  // null: no body either
  struct Case {
    const char* given;
    const char* sent;
  } cases[] = {
      {R"({ "b": 1, "a": {"d": [3, {"f": 1, "e": 2}], "c": null} })",
       R"({"a":{"c":null,"d":[3,{"e":2,"f":1}]},"b":1})"},
      {R"({"é":1,"z":2,"Z":3,"":4})", R"({"":4,"Z":3,"z":2,"é":1})"},
      {R"("text")", R"("text")"},
      {"[]", "[]"},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_request_body(json::parse(c.given).value()), c.sent) << c.given;
  }
}

TEST(BridgeSigning, UnixSeconds) {
  using namespace std::chrono;
  // Fractions of a second are dropped (1999 ms gives "1"), and any time before the epoch, even 1
  // ms, is an error.
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{}), "0");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{milliseconds(1999)}), "1");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{seconds(1700000000)}), "1700000000");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{milliseconds(-1)}),
            std::unexpected(std::string(kClockBeforeEpoch)));
}

// A relay's steps, in a relay's order, ending with the send; the error of the first failing
// step otherwise (then nothing was sent).
struct Relayed {
  int status = 0;
  std::string body;
};
// The order matters: method, URL, body and signing can each fail before `client.send`, so an error
// here means nothing reached the sidecar.
std::expected<Relayed, std::string> relay(AppHandle& app, const base::HttpClient& client,
                                          std::string_view method_text, std::string_view target,
                                          std::optional<std::string_view> body_json,
                                          std::optional<std::string_view> token) {
  auto method = parse_api_method(method_text);
  if (!method) return std::unexpected(method.error());
  auto url = app.local_api().local_api_url(target, "");
  if (!url) return std::unexpected(url.error());
  std::optional<json::Value> body;
  // `.value()` assumes every body text given by the cases is valid JSON.
  if (body_json) body = json::parse(*body_json).value();
  std::optional<std::string> bytes = serialize_request_body(body);
  // Signs over the serialised bytes, or "" when there is no body, so a missing body hashes like an
  // empty one. The optional itself goes to `attach_json_body`, which adds the body and content
  // type only when bytes exist.
  auto request = build_bridged_request(app, *method, *url, bytes.value_or(""), token);
  if (!request) return std::unexpected(request.error());
  base::HttpRequest ready = attach_json_body(std::move(*request), std::move(bytes));
  ready.timeout_ms = kGuard.count();
  auto response = client.send(std::move(ready), {});
  if (!response) return std::unexpected("send: " + response.error().text);
  Relayed out{response->status(), {}};
  // Reading stops when `next_chunk` gives nothing or a failed chunk, keeping whatever body text
  // was already read.
  while (auto chunk = response->next_chunk({})) {
    if (!*chunk) break;
    out.body += **chunk;
  }
  return out;
}

// The headers the shell sets, in order (the client's own Host, Accept and Content-Length left
// out).
std::vector<std::string> shell_headers(const json::Value& request) {
  std::vector<std::string> out;
  for (auto& n : logged_header_names(request)) {
    if (n != "host" && n != "accept" && n != "content-length") out.push_back(n);
  }
  return out;
}

// The four signing headers in the order they are set. `TwoRequestsInOneSecondDiffer` relies on
// this order, reading the timestamp, nonce and signature at `headers[1]`, `headers[2]` and
// `headers[3]`.
const std::vector<std::string> kBridgeHeaders = {"x-zavik-desktop-epoch",
                                                 "x-zavik-desktop-timestamp",
                                                 "x-zavik-desktop-nonce",
                                                 "x-zavik-desktop-signature"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A "verdict" of "ok" means the fake's own check of the signature succeeded. The target is signed
// as the URL parser writes it: the dot segment removed, é and spaces percent-encoded, and the
// fragment dropped.
TEST(BridgeSigning, RequestsAsTheFakeSeesThem) {
  FakeSidecar fake("healthy");
  ASSERT_TRUE(fake.ready);
  auto client = build_local_api_client().value();
  struct Case {
    const char* name;
    std::string method;
    std::string target;                 // path and query given to local_api_url
    std::optional<std::string> body;    // JSON text
    std::optional<std::string> token;   // the command's session token
    std::optional<std::string> key;     // TALVO_SERVER_API_KEY in the shell's environment
    std::string sent_method;            // on the request line
    std::string sent_target;            // on the request line, and line 3 of the signed text
    std::vector<std::string> headers;   // the shell's, in order
    std::optional<std::string> session;  // x-zavik-session as received
    std::optional<std::string> sent_body;
  } cases[] = {
      {"nothing but the bridge headers", "GET", "/api/workbench/chat", {}, {}, {}, "GET",
       "/api/workbench/chat", kBridgeHeaders, {}, {}},
      {"everything, in order; body keys b, a sent as a, b", "POST", "/api/x?q=1&r=2",
       R"({"b":1,"a":{"d":2,"c":3}})", " tok-1 ", "  key-1\t", "POST", "/api/x?q=1&r=2",
       plus(kBridgeHeaders, {"x-talvo-api-key", "x-zavik-session", "content-type"}), "tok-1",
       R"({"a":{"c":3,"d":2},"b":1})"},
      {"patch as written, signed as PATCH", "patch", "/api/x", R"({"a":1})", {}, {}, "patch",
       "/api/x", plus(kBridgeHeaders, {"content-type"}), {}, R"({"a":1})"},
      {"a tab inside the token", "DELETE", "/api/x", {}, "a\tb", {}, "DELETE", "/api/x",
       plus(kBridgeHeaders, {"x-zavik-session"}), "a\tb", {}},
      {"a blank token is no token", "GET", "/api/x", {}, " \t\u3000 ", {}, "GET", "/api/x",
       kBridgeHeaders, {}, {}},
      {"an empty body is still a body", "PUT", "/api/x", R"({})", {}, {}, "PUT", "/api/x",
       plus(kBridgeHeaders, {"content-type"}), {}, "{}"},
      {"empty query kept", "GET", "/api/x?", {}, {}, {}, "GET", "/api/x?", kBridgeHeaders, {},
       {}},
      {"path as the URL parser writes it", "GET", "/api/a b/../é?q=a b#frag", {}, {}, {}, "GET",
       "/api/%C3%A9?q=a%20b", kBridgeHeaders, {}, {}},
  };
  // Counts the requests the fake has logged, so each wait looks for the next request's index.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    fake.serve_as_external(app);
    if (c.key) app.env->set("TALVO_SERVER_API_KEY", *c.key);
    auto r = relay(*app.app, client, c.method, c.target, c.body, c.token);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200) << r->body;
    // `sent++` passes the index of this case's request, then advances the count for the next case.
    ASSERT_TRUE(wait_for_event(fake.log(), "request", sent++));
    const json::Value got = fake.requests().back();
    EXPECT_EQ(text_of(got, "verdict"), "ok");
    EXPECT_EQ(text_of(got, "method"), c.sent_method);
    EXPECT_EQ(text_of(got, "target"), c.sent_target);
    EXPECT_EQ(shell_headers(got), c.headers);
    EXPECT_EQ(logged_header(got, "x-zavik-session"), c.session);
    if (c.key) {
      EXPECT_EQ(logged_header(got, "x-talvo-api-key"), "key-1");
    }
    // The fake logs a hash of what it received, so a missing body must match the empty-input
    // digest.
    EXPECT_EQ(text_of(got, "bodySha256"), base::sha256_hex(c.sent_body.value_or("")));
    if (c.sent_body) {
      EXPECT_EQ(logged_header(got, "content-type"), "application/json");
    }
  }
}

TEST(BridgeSigning, RefusedTokensAndKeysSendNothing) {
  FakeSidecar fake("healthy");
  ASSERT_TRUE(fake.ready);
  auto client = build_local_api_client().value();
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> key;
    std::string_view text;
  } cases[] = {
      {"line feed in the token", "tok\nen", {}, kTokenInvalidCharacters},
      {"DEL in the token", "tok\x7f", {}, kTokenInvalidCharacters},
      {"NUL in the token", std::string("tok\0en", 6), {}, kTokenInvalidCharacters},
      {"é in the token", "tok\xC3\xA9", {}, kTokenNotVisibleAscii},
      {"carriage return in the key", {}, "key\r1", kApiKeyInvalidCharacters},
      {"é in the key", {}, "k\xC3\xA9y", kApiKeyNotVisibleAscii},
      // Control bytes are looked for in both before non-ASCII in either.
      {"é in the token, control in the key", "tok\xC3\xA9", "key\x01", kApiKeyInvalidCharacters},
      {"control in the token, é in the key", "tok\x01", "k\xC3\xA9y", kTokenInvalidCharacters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    fake.serve_as_external(app);
    if (c.key) app.env->set("TALVO_SERVER_API_KEY", *c.key);
    // Each case has a valid method, URL and body, so the refusal can only come from the token or
    // key check.
    auto r = relay(*app.app, client, "POST", "/api/x", R"({"a":1})", c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  {
    TestApp app;
    fake.serve_as_external(app);
    auto r = relay(*app.app, client, "POST", "/api/x", {}, {});
    ASSERT_TRUE(r) << r.error();
    // Port 99999 is out of range, so the URL itself is refused before any signing.
    auto bad = build_bridged_request(*app.app, "GET", "http://127.0.0.1:99999/api/x", "", {});
    EXPECT_EQ(bad, std::unexpected("Unable to parse local API URL: " +
                                   std::string(base::url_error_text(base::UrlError::InvalidPort))));
  }
  // Only the one good request arrived.
  ASSERT_TRUE(wait_for_event(fake.log(), "request", 0));
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(BridgeSigning, TwoRequestsInOneSecondDiffer) {
  FakeSidecar fake("healthy");
  ASSERT_TRUE(fake.ready);
  TestApp app;
  fake.serve_as_external(app);
  const std::string url = app.local_api().local_api_url("/api/x", "").value();
  std::expected<base::HttpRequest, std::string> a, b;
  // The timestamp at `headers[1]` has one-second resolution. Retrying up to five times gives the
  // two builds a chance to land in the same second.
  for (int attempt = 0; attempt < 5; ++attempt) {  // again if a second boundary fell between
    a = build_bridged_request(*app.app, "GET", url, "", "tok");
    b = build_bridged_request(*app.app, "GET", url, "", "tok");
    ASSERT_TRUE(a && b);
    if (a->headers[1].value == b->headers[1].value) break;
  }
  ASSERT_EQ(a->headers[1].value, b->headers[1].value);
  EXPECT_NE(a->headers[2].value, b->headers[2].value);  // nonce
  // With the same timestamp, token and target, a signature can differ only through the nonce.
  EXPECT_NE(a->headers[3].value, b->headers[3].value);  // signature
  auto client = build_local_api_client().value();
  // The fake answers 200 to both requests, so two requests in the same second are accepted as long
  // as their nonces differ.
  for (auto* request : {&*a, &*b}) {
    request->timeout_ms = kGuard.count();
    auto response = client.send(*request, {});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), 200);
  }
}

TEST(BridgeSigning, SignerFailures) {
  {
    TestApp app;
    // With the settings slot poisoned, signing fails with `kRuntimeLockPoisoned` before any URL or
    // random work.
    app.local_api().poison_for_testing(LocalApiRuntime::Slot::Settings);
    EXPECT_EQ(build_bridged_request(*app.app, "GET", "http://127.0.0.1:1/api/x", "", {}),
              std::unexpected(std::string(kRuntimeLockPoisoned)));
  }
  {
    // External settings need no random draw; the nonce does.
    LocalApiSources sources = LocalApiSources::system();
    sources.random_hex = [](std::size_t) -> std::expected<std::string, std::string> {
      return std::unexpected(std::string("injected"));
    };
    TestApp app(sources);
    // These variables take effect after construction because the runtime creates its settings
    // record on first use.
    app.env->set("TALVO_DESKTOP_EXTERNAL_API", "1");
    app.env->set("TALVO_API_PORT", "1");
    app.env->set("TALVO_DESKTOP_BRIDGE_SECRET", std::string(40, 's'));
    app.env->set("TALVO_DESKTOP_BRIDGE_EPOCH", "epoch-0123456789ab");
    // Port 1 is never contacted: the request fails at the nonce draw and returns
    // `kRandomUnavailable` instead of the source's "injected".
    EXPECT_EQ(build_bridged_request(*app.app, "GET", "http://127.0.0.1:1/api/x", "", {}),
              std::unexpected(std::string(kRandomUnavailable)));
  }
}

}  // namespace
}  // namespace talvo::shell
