// The health proof and the probe, against the fake sidecar over loopback. The shell runs in
// external mode pointed at the fake, so both hold the same port, secret and epoch.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/fake_http_server.h"
#include "json/parse.h"
#include "local_support.h"
#include "talvo/shell/health_probe.h"
#include "talvo/shell/local_api_client.h"

namespace talvo::shell {

// Readable failures.
void PrintTo(const HealthProbeResult& r, std::ostream* os) {
  *os << "{reachable " << r.reachable << ", healthy " << r.healthy << ", authenticated "
      << r.authenticated << ", version " << r.api_version.value_or("<none>") << ", capabilities [";
  // Capabilities and errors are printed space-separated, so a failed EXPECT_EQ shows both results.
  for (const auto& c : r.capabilities) *os << c << " ";
  *os << "], errors [";
  for (const auto& e : r.errors) *os << e << " ";
  *os << "]}";
}

namespace {

using namespace testing;

// Pinned with openssl and Node: HMAC-SHA256(secret, "health\n" + challenge + "\n" + epoch).
constexpr std::string_view kSecret = "fixed-bridge-secret-0123456789abcdef-ABCDEF";
constexpr std::string_view kEpoch = "fixed-epoch_0123456789";
constexpr std::string_view kChallenge =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherChallenge =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr std::string_view kProof =
    "776d2e50937d71fa19408b369491fb8ee65d4a7e8f47a40dd0576b215a73da6f";
// The proof for kOtherChallenge under the same secret and epoch. Presented with kChallenge, it
// stands for a replayed answer.
constexpr std::string_view kProofOfOther =
    "bb8c0a0b5f6983038f60fde5d7b2982fd0d869172669b79ee3e349ea97011781";

// External mode with the fixed secret and epoch, so the proof vectors above apply. The default
// port is enough for checks that connect to nothing.
void use_fixed_settings(TestApp& app, std::uint16_t port = 1) {
  app.env->set("TALVO_DESKTOP_EXTERNAL_API", "1");
  app.env->set("TALVO_API_PORT", std::to_string(port));
  app.env->set("TALVO_DESKTOP_BRIDGE_SECRET", std::string(kSecret));
  app.env->set("TALVO_DESKTOP_BRIDGE_EPOCH", std::string(kEpoch));
}

// value() throws if the client cannot be built.
base::HttpClient local_client() { return build_local_api_client().value(); }

// Passes each char through unsigned char, since std::toupper is undefined for negative values
// other than EOF.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Runs each vector through verify_health_proof. Only an exact 64-digit lowercase match for the
// same challenge and epoch verifies. Case, length, blanks and foreign digits all yield false, not
// an error.
TEST(HealthProof, FixedVectors) {
  TestApp app;
  use_fixed_settings(app);
  const std::string proof(kProof);
  struct Case {
    const char* name;
    std::string_view challenge;
    std::string_view epoch;
    std::optional<std::string> proof;
    bool verified;
  } cases[] = {
      {"the proof", kChallenge, kEpoch, proof, true},
      {"another challenge's proof (replayed)", kChallenge, kEpoch, std::string(kProofOfOther),
       false},
      {"right proof for that other challenge", kOtherChallenge, kEpoch,
       std::string(kProofOfOther), true},
      {"another epoch", kChallenge, "fixed-epoch_0123456780", proof, false},
      {"uppercase digits", kChallenge, kEpoch, upper(kProof), false},
      {"absent", kChallenge, kEpoch, std::nullopt, false},
      {"empty", kChallenge, kEpoch, std::string(), false},
      {"63 digits", kChallenge, kEpoch, proof.substr(1), false},
      {"65 digits", kChallenge, kEpoch, proof + "0", false},
      {"a non-hex digit", kChallenge, kEpoch, "g" + proof.substr(1), false},
      {"surrounded by blanks", kChallenge, kEpoch, " " + proof.substr(1), false},
  };
  for (const auto& c : cases) {
    // The result carries the verdict as a value. An error is reserved for failures such as the
    // poisoned settings below.
    auto r = verify_health_proof(app.local_api(), c.challenge, c.epoch, c.proof);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.verified) << c.name;
  }
  // Without readable settings there is nothing to verify against: an error, not "false".
  app.local_api().poison_for_testing(LocalApiRuntime::Slot::Settings);
  auto r = verify_health_proof(app.local_api(), kChallenge, kEpoch, proof);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRuntimeLockPoisoned);
}

// The healthy body with `members` replacing its own (FAKE_SIDECAR_HEALTH's "body").
std::string body_with(std::string_view members) {
  // `members` is appended after the healthy members. The later duplicates such as "ok" or
  // "apiVersion" are what the cases expect to take effect.
  return R"({"ok":true,"apiVersion":"0.1.12","capabilities":["health_capabilities",)"
         R"("profile_settings","workbench_chat","kernel_maintenance"])" +
         std::string(members) + "}";
}

const std::vector<std::string> kAllCapabilities = {"health_capabilities", "profile_settings",
                                                   "workbench_chat", "kernel_maintenance"};

// Reachable and authenticated but not healthy, with no version or capabilities.
HealthProbeResult proven(std::vector<std::string> errors = {}) {
  HealthProbeResult r;
  r.reachable = r.authenticated = true;
  r.errors = std::move(errors);
  return r;
}

// A proven result that is also healthy, with the given version and capabilities.
HealthProbeResult healthy(std::string version, std::vector<std::string> capabilities) {
  HealthProbeResult r = proven();
  r.healthy = true;
  r.api_version = std::move(version);
  r.capabilities = std::move(capabilities);
  return r;
}

// Reachable but not authenticated, with exactly one error.
HealthProbeResult refused(std::string error) {
  HealthProbeResult r;
  r.reachable = true;
  r.errors = {std::move(error)};
  return r;
}

TEST(HealthProbe, AnswersOfTheFake) {
  const std::string unproven(kHealthUnproven);
  const std::string too_large(kHealthTooLarge);
  const std::string not_ok(kHealthNotOk);
  // 64 << 20 is 67108864 bytes, i.e. 64 MiB.
  const std::string big = std::to_string(64 << 20);
  struct Case {
    const char* name;
    std::string script;  // FAKE_SIDECAR_HEALTH
    HealthProbeResult expected;
    bool ready;
    // Probes sent first on the same fake. The "replay" script answers the last probe with an
    // earlier challenge's proof.
    int earlier_probes;
    std::optional<bool> finished;  // whether the fake got its whole body out
  } cases[] = {
      {"ready", "{}", healthy("0.1.12", kAllCapabilities), true, 0, true},
      // A 64 MiB body never fits the socket buffers: the fake cannot finish unless it is read.
      {"valid body but no proof: not read", R"({"proof":"none","size":)" + big + "}",
       refused(unproven), false, 0, false},
      {"uppercase proof", R"({"proof":"upper"})", refused(unproven), false, 0, {}},
      {"proof replayed from an earlier challenge", R"({"proof":"replay"})", refused(unproven),
       false, 1, {}},
      {"302", R"({"status":302,"headers":{"location":"/api/health"}})",
       refused("内核健康检查拒绝重定向响应：HTTP 302 Found"), false, 0, {}},
      {"404", R"({"status":404})", refused("内核健康检查失败：HTTP 404 Not Found"), false, 0, {}},
      {"a code without a standard phrase", R"({"status":599})",
       refused("内核健康检查失败：HTTP 599 <unknown status code>"), false, 0, {}},
      {"body of 65536 bytes", R"({"size":65536})", healthy("0.1.12", kAllCapabilities), true, 0,
       true},
      {"body of 65537 bytes", R"({"size":65537})", proven({too_large}), false, 0, {}},
      {"body of 65537 bytes, chunked", R"({"size":65537,"chunked":true})", proven({too_large}),
       false, 0, {}},
      {"ok as the string true", R"({"body":)" + body_with(R"(,"ok":"true")") + "}",
       [&] {
         // A healthy result whose ok was not the boolean true: it keeps version and capabilities
         // but is not healthy.
         HealthProbeResult r = healthy("0.1.12", kAllCapabilities);
         r.healthy = false;
         r.errors = {not_ok};
         return r;
       }(),
       false, 0, {}},
      {"version with a trailing blank",
       R"({"body":)" + body_with(R"(,"apiVersion":"0.1.12 ")") + "}",
       healthy("0.1.12 ", kAllCapabilities), false, 0, {}},
      {"three of the four capabilities",
       R"({"body":{"ok":true,"apiVersion":"0.1.12","capabilities":["health_capabilities",)"
       R"("profile_settings","workbench_chat"]}})",
       healthy("0.1.12", {"health_capabilities", "profile_settings", "workbench_chat"}), false, 0,
       {}},
      {"all four in another order, extras and a non-text",
       R"({"body":{"ok":true,"apiVersion":"0.1.12","capabilities":["kernel_maintenance","x",)"
       R"(7,"workbench_chat","profile_settings",null,"health_capabilities"]}})",
       healthy("0.1.12", {"kernel_maintenance", "x", "workbench_chat", "profile_settings",
                          "health_capabilities"}),
       true, 0, {}},
      {"a JSON array", R"({"body":[true]})", proven({not_ok}), false, 0, {}},
      {"not JSON", R"({"body":"{\"ok\":true"})",
       proven({std::string(kHealthNotJson) + json::parse(R"({"ok":true)").error().render()}),
       false, 0, {}},
  };
  auto client = local_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake with its script and a TestApp in external mode aimed at it.
    FakeSidecar fake("healthy", {{"FAKE_SIDECAR_HEALTH", c.script}});
    ASSERT_TRUE(fake.ready);
    TestApp app;
    fake.serve_as_external(app);
    // Earlier probes must still authenticate, so a rejection in the last probe comes from its own
    // answer.
    for (int i = 0; i < c.earlier_probes; ++i) {
      EXPECT_TRUE(probe_local_api_health(client, app.local_api(), {}).authenticated);
    }
    const HealthProbeResult got = probe_local_api_health(client, app.local_api(), {});
    // On failure, the first error is shown besides PrintTo's output.
    EXPECT_EQ(got, c.expected) << (got.errors.empty() ? "" : got.errors[0]);
    // Readiness needs more than health. For example, the trailing-blank version and the
    // three-capability list are healthy but not ready, while extras in another order are ready.
    EXPECT_EQ(local_api_ready(got), c.ready);

    // What reached the fake: one GET per probe (the redirect was not followed), with a fresh
    // lowercase challenge and the epoch, and nothing else of ours.
    ASSERT_TRUE(wait_for_event(fake.log(), "request", c.earlier_probes));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.earlier_probes + 1));
    const json::Value& last = requests.back();
    EXPECT_EQ(text_of(last, "method"), "GET");
    EXPECT_EQ(text_of(last, "target"), "/api/health");
    std::vector<std::string> ours;
    // Only "x-" headers count, so the transport's own headers do not affect the check.
    for (const auto& name : logged_header_names(last)) {
      if (name.starts_with("x-")) ours.push_back(name);
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"x-zavik-desktop-challenge", "x-zavik-desktop-epoch"}));
    const std::string challenge = logged_header(last, "x-zavik-desktop-challenge").value_or("");
    // A challenge is 64 lowercase hex digits.
    EXPECT_EQ(challenge.size(), 64u);
    EXPECT_TRUE(std::all_of(challenge.begin(), challenge.end(), [](char d) {
      return (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f');
    })) << challenge;
    EXPECT_EQ(logged_header(last, "x-zavik-desktop-epoch"), fake.epoch);
    if (c.earlier_probes > 0) {
      // The earlier probe's challenge must differ, showing a fresh challenge per probe.
      EXPECT_NE(logged_header(requests[0], "x-zavik-desktop-challenge"), challenge);
    }
    // Only cases with a `finished` value check it. The 64 MiB case expects false, showing that the
    // unproven body was not read.
    if (c.finished) {
      const json::Value* finished = last.get("finished");
      ASSERT_NE(finished, nullptr);
      EXPECT_EQ(finished->as_bool(), *c.finished);
    }
  }
}

TEST(HealthProbe, FailuresBeforeAnyAnswer) {
  auto client = local_client();
  {
    // Nothing listens on the port.
    TestApp app;
    // Points the shell at a reserved port where nothing listens.
    use_fixed_settings(app, reserve_random_port().value());
    const HealthProbeResult got = probe_local_api_health(client, app.local_api(), {});
    EXPECT_FALSE(got.reachable || got.healthy || got.authenticated);
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_TRUE(got.errors[0].starts_with(kHealthConnectFailed)) << got.errors[0];
    // Strictly longer than the prefix, because the client's error text is appended.
    EXPECT_GT(got.errors[0].size(), kHealthConnectFailed.size());
  }
  {
    // No settings and no random challenge: nothing is sent, and the reason is the failure's.
    base::testing::FakeHttpServer server;
    // The port comes from a local server, but the random source always fails, so the probe cannot
    // make a challenge.
    LocalApiSources sources{[&]() -> std::expected<std::uint16_t, std::string> {
                              return server.port();
                            },
                            [](std::size_t) -> std::expected<std::string, std::string> {
                              return std::unexpected(std::string(kRandomUnavailable));
                            }};
    TestApp app(sources);
    const HealthProbeResult got = probe_local_api_health(client, app.local_api(), {});
    HealthProbeResult expected;
    // A default result carrying only the random source's error: not even reachable.
    expected.errors = {std::string(kRandomUnavailable)};
    EXPECT_EQ(got, expected);
    // No request reached the server.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// The local client takes no proxy from the environment and follows no redirect.
TEST(LocalApiClient, NoProxyNoRedirect) {
  base::testing::FakeHttpServer proxy;
  base::testing::FakeHttpServer api;
  // The API answers with a 302 pointing to another path on itself.
  api.push(base::testing::FakeReply::text(302, "").header("Location", api.url("/elsewhere")));
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // Every proxy variable points at the second server, and no_proxy is cleared so nothing exempts
  // loopback.
  for (const char* n : names) ::setenv(n, proxy.url("/").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto client = build_local_api_client();
  ASSERT_TRUE(client) << client.error();
  base::HttpRequest request;
  request.url = api.url("/api/health");
  request.timeout_ms = kGuard.count();
  auto response = client->send(request, {});
  // Unset before the asserts below, so a failure cannot leave proxies set for later tests.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(response) << response.error().text;
  // The 302 comes back as is. With exactly one request at the API and none at the proxy, no
  // redirect was followed and no proxy was used.
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(api.request_count(), 1u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

}  // namespace
}  // namespace talvo::shell
