// The fake sidecar stands in for the real one in every local API test; these pin what it
// promises: its health modes and its check of signed requests.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "json/parse.h"
#include "local_support.h"
#include "platform/unique_fd.h"

namespace talvo::shell {
namespace {

using namespace testing;

// Starts each mode fresh and probes it once with a random challenge. It compares any proof with an
// HMAC-SHA256 computed from the fake's own secret and epoch, then checks ok, apiVersion and the
// capability list against `all` by index.
TEST(FakeSidecar, HealthModes) {
  const std::vector<std::string> all = {"health_capabilities", "profile_settings", "workbench_chat",
                                        "kernel_maintenance"};
  struct Case {
    const char* mode;
    // "none" means no proof header, "wrong" means a header that differs from the valid proof, and
    // "valid" means an exact match.
    const char* proof;  // "valid", "wrong", "none"
    bool ok;
    const char* version;
    // Because capabilities are compared by index with `all`, a shorter list must be a prefix of
    // it. For example, missing_capability's 3 must be the first three.
    std::size_t capabilities;
  } cases[] = {
      {"healthy", "valid", true, "0.1.12", 4},
      {"no_proof", "none", true, "0.1.12", 4},
      {"stale_secret", "wrong", true, "0.1.12", 4},
      {"wrong_version", "valid", true, "0.1.11", 4},
      {"missing_capability", "valid", true, "0.1.12", 3},
      {"never_healthy", "valid", false, "0.1.12", 4},
  };
  for (const auto& c : cases) {
    FakeSidecar fake(c.mode);
    ASSERT_TRUE(fake.ready) << c.mode;
    const std::string challenge = os_random_hex(32).value();
    auto reply = http_exchange(
        fake.port, "GET", "/api/health",
        {{"x-zavik-desktop-challenge", challenge}, {"x-zavik-desktop-epoch", fake.epoch}});
    ASSERT_TRUE(reply) << c.mode;
    EXPECT_EQ(reply->status, 200) << c.mode;
    // The reference proof is the lowercase hex of HMAC-SHA256 over "health", the challenge and the
    // epoch, joined by newlines.
    const std::string valid = base::hex_encode(
        base::hmac_sha256(fake.secret, "health\n" + challenge + "\n" + fake.epoch));
    auto proof = reply->header("x-zavik-desktop-proof");
    if (std::string_view(c.proof) == "none") {
      EXPECT_EQ(proof, std::nullopt) << c.mode;
    } else {
      ASSERT_TRUE(proof) << c.mode;
      // True only for "valid". For "wrong", a proof is present but must not match.
      EXPECT_EQ(*proof == valid, std::string_view(c.proof) == "valid") << c.mode;
    }
    auto body = json::parse(reply->body).value();
    EXPECT_EQ(body.get("ok")->as_bool(), c.ok) << c.mode;
    EXPECT_EQ(body.get("apiVersion")->as_string(), c.version) << c.mode;
    const auto& caps = body.get("capabilities")->as_array();
    ASSERT_EQ(caps.size(), c.capabilities) << c.mode;
    for (std::size_t i = 0; i < caps.size(); ++i) EXPECT_EQ(caps[i].as_string(), all[i]);
  }
}

// Signs a request the way the shell's bridge does (v2 form).
std::vector<std::pair<std::string, std::string>> signed_headers(
    const FakeSidecar& fake, std::string_view method, std::string_view target,
    std::string_view body, std::int64_t timestamp, const std::string& nonce,
    std::string_view session = {}) {
  const std::string ts = std::to_string(timestamp);
  // The signed message joins, with newlines, the "v2" tag, method, target, the fake's epoch,
  // timestamp and nonce, then SHA-256 hex of the body, of the session and of an empty string. Any
  // change to the body or target alters the signature.
  std::string message = "v2\n" + std::string(method) + "\n" + std::string(target) + "\n" +
                        fake.epoch + "\n" + ts + "\n" + nonce + "\n" + base::sha256_hex(body) +
                        "\n" + base::sha256_hex(session) + "\n" + base::sha256_hex("");
  std::vector<std::pair<std::string, std::string>> h = {
      {"x-zavik-desktop-epoch", fake.epoch},
      {"x-zavik-desktop-timestamp", ts},
      {"x-zavik-desktop-nonce", nonce},
      {"x-zavik-desktop-signature", base::hex_encode(base::hmac_sha256(fake.secret, message))}};
  // The session header is sent only when non-empty, but the session's hash is always part of the
  // message.
  if (!session.empty()) h.emplace_back("x-zavik-session", std::string(session));
  return h;
}

// All cases share one fake and run in order. The repeated-nonce case depends on n1 having been
// accepted first.
TEST(FakeSidecar, ChecksSignedRequests) {
  FakeSidecar fake("healthy");
  ASSERT_TRUE(fake.ready);
  // Seconds since the Unix epoch. The stale and ahead cases offset this by 301 and 200 seconds.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string body = R"({"a":1})";
  // One fresh nonce per case, except the second case, which reuses n1.
  const std::string n1 = os_random_hex(32).value(), n2 = os_random_hex(32).value(),
                    n3 = os_random_hex(32).value(), n4 = os_random_hex(32).value();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    // The verdict the fake is expected to write into its log line for this request.
    const char* verdict;
  } cases[] = {
      {"valid", signed_headers(fake, "POST", "/api/x?q=1", body, now, n1, "tok"), body, 200, "ok"},
      {"repeated nonce", signed_headers(fake, "POST", "/api/x?q=1", body, now, n1, "tok"), body,
       401, "repeated_nonce"},
      {"body changed", signed_headers(fake, "POST", "/api/x?q=1", body, now, n2), "{}", 401,
       "bad_signature"},
      {"timestamp 301 s old", signed_headers(fake, "POST", "/api/x?q=1", body, now - 301, n3), body,
       401, "stale_timestamp"},
      {"timestamp 200 s ahead", signed_headers(fake, "POST", "/api/x?q=1", body, now + 200, n4),
       body, 200, "ok"},
  };
  for (const auto& c : cases) {
    // Sends c.body, which for "body changed" differs from the body that was signed.
    auto reply = http_exchange(fake.port, "POST", "/api/x?q=1", c.headers, c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
  }
  // One log line per request, headers in the order sent, with the verdict.
  std::vector<json::Value> requests;
  for (auto& e : fake.events()) {
    if (e.get("event")->as_string() == "request") requests.push_back(e);
  }
  // One logged request per case, so rejected requests are logged too, in send order.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].get("verdict")->as_string(), cases[i].verdict) << cases[i].name;
    EXPECT_EQ(requests[i].get("target")->as_string(), "/api/x?q=1");
    EXPECT_EQ(requests[i].get("bodySha256")->as_string(), base::sha256_hex(cases[i].body));
    const auto& headers = requests[i].get("headers")->as_array();
    // Headers are logged as [name, value] pairs in send order. One header comes before those of
    // signed_headers, so the epoch sits at index 1 and the signature at index 4.
    ASSERT_GE(headers.size(), 5u);
    EXPECT_EQ(headers[1].as_array()[0].as_string(), "x-zavik-desktop-epoch");
    EXPECT_EQ(headers[4].as_array()[0].as_string(), "x-zavik-desktop-signature");
  }
}

}  // namespace
}  // namespace talvo::shell
