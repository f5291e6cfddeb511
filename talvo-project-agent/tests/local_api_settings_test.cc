/*
 * Tests how local API settings are created and changed. `create_local_api_settings` takes an
 * external record from four environment variables when the mode variable is accepted; otherwise it
 * builds a managed record from a port source and a random-hex source. `rotate_local_api_port`
 * moves only managed ports. The file also covers `server_api_key`, the system helpers and
 * `LocalApiRuntime`, which keeps one record per empty slot until `stop_local_api_process` clears
 * it. A `Script` feeds scripted answers through `LocalApiSources` and counts calls, so cases can
 * check how many draws each path made and in what order.
 */
#include "talvo/shell/local_api_settings.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "local_support.h"
#include "platform/unique_fd.h"
#include "talvo/shell/local_api_runtime.h"

namespace talvo::shell {
namespace {

using platform::MapEnvironment;

// Ports and random texts on a script: the ports in order (the last one repeats), random texts
// "r1", "r2", ... (as 64 digits) until draw number `random_fails_at`.
struct Script {
  // `ports.front()` answers each port call, but an entry is popped only while more than one
  // remains. So {4000, 4001} yields 4000, then 4001 for every later call, and {4000} yields 4000
  // forever.
  std::deque<std::expected<std::uint16_t, std::string>> ports;
  int random_fails_at = 0;  // 0: never
  // Guards the deque and both counters, because the runtime test reaches these sources from eight
  // threads at once.
  std::mutex mutex;
  int port_calls = 0, random_calls = 0;

  LocalApiSources sources() {
    // Both lambdas capture `this`, so the `Script` must outlive every `LocalApiSources` it
    // returns.
    return {[this]() -> std::expected<std::uint16_t, std::string> {
              std::lock_guard lock(mutex);
              ++port_calls;
              auto p = ports.front();
              if (ports.size() > 1) ports.pop_front();
              return p;
            },
            [this](std::size_t n) -> std::expected<std::string, std::string> {
              std::lock_guard lock(mutex);
              // Counting starts at 1, and the failing draw is counted too. With `random_fails_at`
              // = 2, the first draw succeeds and the second returns "no randomness".
              if (++random_calls == random_fails_at) return std::unexpected("no randomness");
              std::string s = std::to_string(random_calls);
              // Left-pads the draw number to 2*n characters. For n = 32, draw 1 gives 63 zeros
              // then "1", which is 64 characters of valid lower hex.
              return std::string(2 * n - s.size(), '0') + s;
            }};
  }
};

// Checks the shape that 32 random bytes take in hex: exactly 64 characters, all digits or a–f.
bool lower_hex_64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A valid external-mode environment, then the case's changes ("" value with erase removes).
MapEnvironment external_env(const std::map<std::string, std::optional<std::string>>& changes) {
  // Each of these four values passes every check, so a case can change one variable and see only
  // that change's effect.
  MapEnvironment env{{"TALVO_DESKTOP_EXTERNAL_API", "1"},
                     {"TALVO_API_PORT", "8123"},
                     {"TALVO_DESKTOP_BRIDGE_SECRET", std::string(40, 's')},
                     {"TALVO_DESKTOP_BRIDGE_EPOCH", "epoch-0123456789_AB"}};
  // An optional holding any value, even an empty one, sets the variable; only `std::nullopt`
  // unsets it.
  for (const auto& [k, v] : changes) {
    if (v) {
      env.set(k, *v);
    } else {
      env.unset(k);
    }
  }
  return env;
}

TEST(LocalApiSettings, ModeAndExternalValuesFromTheEnvironment) {
  const std::string port_text(kExternalPortInvalid), missing(kExternalSecretMissing),
      length(kExternalSecretLength), epoch_text(kExternalEpochInvalid);
  const std::string s32(32, 'k'), s512(512, 'k');
  std::string e16;  // sixteen two-byte letters: 32 bytes
  // Sixteen characters but 32 bytes. The "secret counts bytes" case passes only if the 32-byte
  // lower bound is measured in bytes.
  for (int i = 0; i < 16; ++i) e16 += "\xc3\xa9";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> changes;
    std::string error;          // empty: succeeds
    std::uint16_t port = 8123;  // when it succeeds in external mode
    std::string secret = std::string(40, 's');
    std::string epoch = "epoch-0123456789_AB";
  } cases[] = {
      {"valid", {}, ""},
      {"true with blanks", {{"TALVO_DESKTOP_EXTERNAL_API", " \ttrue \n"}}, ""},
      {"TRUE", {{"TALVO_DESKTOP_EXTERNAL_API", "TRUE"}}, ""},
      {"plus sign", {{"TALVO_API_PORT", "+9000"}}, "", 9000},
      {"leading zeros", {{"TALVO_API_PORT", "00080"}}, "", 80},
      {"highest port", {{"TALVO_API_PORT", "65535"}}, "", 65535},
      {"port absent", {{"TALVO_API_PORT", std::nullopt}}, port_text},
      {"port blank", {{"TALVO_API_PORT", "  "}}, port_text},
      {"port leading blank", {{"TALVO_API_PORT", " 9000"}}, port_text},
      {"port trailing blank", {{"TALVO_API_PORT", "9000 "}}, port_text},
      {"port zero", {{"TALVO_API_PORT", "0"}}, port_text},
      {"port too large", {{"TALVO_API_PORT", "65536"}}, port_text},
      {"port negative", {{"TALVO_API_PORT", "-1"}}, port_text},
      {"port minus zero", {{"TALVO_API_PORT", "-0"}}, port_text},
      {"port plus alone", {{"TALVO_API_PORT", "+"}}, port_text},
      {"port not UTF-8", {{"TALVO_API_PORT", "80\xff"}}, port_text},
      {"port checked first",
       {{"TALVO_API_PORT", "x"}, {"TALVO_DESKTOP_BRIDGE_SECRET", "short"}},
       port_text},
      {"secret 32 bytes", {{"TALVO_DESKTOP_BRIDGE_SECRET", s32}}, "", 8123, s32},
      {"secret 512 bytes", {{"TALVO_DESKTOP_BRIDGE_SECRET", s512}}, "", 8123, s512},
      {"secret trimmed",
       {{"TALVO_DESKTOP_BRIDGE_SECRET", "\xe3\x80\x80" + s32 + " "}},
       "",
       8123,
       s32},
      {"secret counts bytes", {{"TALVO_DESKTOP_BRIDGE_SECRET", e16}}, "", 8123, e16},
      {"secret 31 bytes", {{"TALVO_DESKTOP_BRIDGE_SECRET", std::string(31, 'k')}}, length},
      {"secret 513 bytes", {{"TALVO_DESKTOP_BRIDGE_SECRET", std::string(513, 'k')}}, length},
      {"secret blanks only", {{"TALVO_DESKTOP_BRIDGE_SECRET", "   \t "}}, missing},
      {"secret absent", {{"TALVO_DESKTOP_BRIDGE_SECRET", std::nullopt}}, missing},
      {"secret not UTF-8", {{"TALVO_DESKTOP_BRIDGE_SECRET", std::string(40, '\xff')}}, missing},
      {"epoch 16",
       {{"TALVO_DESKTOP_BRIDGE_EPOCH", std::string(16, 'e')}},
       "",
       8123,
       std::string(40, 's'),
       std::string(16, 'e')},
      {"epoch 256",
       {{"TALVO_DESKTOP_BRIDGE_EPOCH", std::string(256, 'e')}},
       "",
       8123,
       std::string(40, 's'),
       std::string(256, 'e')},
      {"epoch trimmed",
       {{"TALVO_DESKTOP_BRIDGE_EPOCH", " " + std::string(16, 'e') + "\n"}},
       "",
       8123,
       std::string(40, 's'),
       std::string(16, 'e')},
      {"epoch 15", {{"TALVO_DESKTOP_BRIDGE_EPOCH", std::string(15, 'e')}}, epoch_text},
      {"epoch 257", {{"TALVO_DESKTOP_BRIDGE_EPOCH", std::string(257, 'e')}}, epoch_text},
      {"epoch full stop", {{"TALVO_DESKTOP_BRIDGE_EPOCH", "epoch.0123456789AB"}}, epoch_text},
      {"epoch equals sign", {{"TALVO_DESKTOP_BRIDGE_EPOCH", "epoch=0123456789AB"}}, epoch_text},
      {"epoch absent", {{"TALVO_DESKTOP_BRIDGE_EPOCH", std::nullopt}}, epoch_text},
  };
  // External success must match the expected record exactly and touch neither source. Failure must
  // return exactly the expected error text, with the first failing check winning (port before
  // secret).
  for (const auto& c : cases) {
    auto env = external_env(c.changes);
    Script script;
    script.ports = {4000};
    auto s = create_local_api_settings(env, script.sources());
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    // The three flags follow the field order used throughout: `explicit_external` set,
    // `desktop_managed` clear, `fresh_credentials` clear for an external record.
    EXPECT_EQ(*s, (LocalApiSettings{c.secret, c.epoch, c.port, true, false, false})) << c.name;
    EXPECT_EQ(script.port_calls + script.random_calls, 0) << c.name;
  }
}

// A port of "0" would fail external validation. Success with the scripted port 4000 therefore
// proves that `TALVO_API_PORT` was never read for these mode words.
TEST(LocalApiSettings, AnythingButOneTrueOrTRUEIsManagedAndReadsNoExternalVariable) {
  for (const char* word : {"True", "yes", "0", "", "1 1", "\xff"}) {
    MapEnvironment env{{"TALVO_DESKTOP_EXTERNAL_API", word}, {"TALVO_API_PORT", "0"}};
    Script script;
    script.ports = {4000};
    auto s = create_local_api_settings(env, script.sources());
    ASSERT_TRUE(s) << word;
    EXPECT_TRUE(s->desktop_managed) << word;
    EXPECT_FALSE(s->explicit_external) << word;
    EXPECT_EQ(s->port, 4000) << word;
  }
}

// Uses the real sources. Secrets and epochs differ across records, and the secret differs from the
// epoch within one record, so each comes from its own draw.
TEST(LocalApiSettings, ManagedRecordsAreFreshAndDiffer) {
  MapEnvironment env;
  auto a = create_local_api_settings(env, LocalApiSources::system());
  auto b = create_local_api_settings(env, LocalApiSources::system());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  for (const auto* s : {&*a, &*b}) {
    EXPECT_TRUE(lower_hex_64(s->bridge_secret)) << s->bridge_secret;
    EXPECT_TRUE(lower_hex_64(s->bridge_epoch)) << s->bridge_epoch;
    EXPECT_NE(s->port, 0);
    EXPECT_TRUE(s->desktop_managed);
    EXPECT_FALSE(s->explicit_external);
    // Creation leaves `fresh_credentials` clear; only a successful rotation sets it.
    EXPECT_FALSE(s->fresh_credentials);
  }
  EXPECT_NE(a->bridge_secret, b->bridge_secret);
  EXPECT_NE(a->bridge_epoch, b->bridge_epoch);
  EXPECT_NE(a->bridge_secret, a->bridge_epoch);
}

TEST(LocalApiSettings, ManagedCreationStopsAtTheFirstFailure) {
  MapEnvironment env;
  Script no_port;
  no_port.ports = {std::unexpected("Unable to reserve a random local API port: boom")};
  EXPECT_EQ(create_local_api_settings(env, no_port.sources()).error(),
            "Unable to reserve a random local API port: boom");
  // A failed port reservation ends creation before any random draw.
  EXPECT_EQ(no_port.random_calls, 0);
  Script no_epoch;
  no_epoch.ports = {4000};
  no_epoch.random_fails_at = 2;
  // The second random draw fails, and its text comes back unchanged from creation.
  EXPECT_EQ(create_local_api_settings(env, no_epoch.sources()).error(), "no randomness");
}

TEST(LocalApiSettings, RotationMovesTheManagedPortAndRefusesExternalOnes) {
  const LocalApiSettings managed{
      std::string(64, 'a'), std::string(64, 'b'), 4000, false, true, false};
  // In the first case, draws give 4000 and 4000 (equal to the old port), then 4001, which is
  // taken; 4002 is never drawn. Random draws 1 and 2 then become the new secret ("0…01") and epoch
  // ("0…02"), and `fresh_credentials` is set. When a random draw fails after a new port, the port
  // stays moved but the error becomes `kRandomUnavailable`, not the source's own text. Records
  // that are external or not desktop-managed are refused and left untouched.
  struct Case {
    const char* name;
    LocalApiSettings before;
    std::deque<std::expected<std::uint16_t, std::string>> ports;
    int random_fails_at;
    std::string error;  // empty: rotates
    LocalApiSettings after;
  } cases[] = {
      {"first different port taken",
       managed,
       {4000, 4000, 4001, 4002},
       0,
       "",
       {std::string(63, '0') + "1", std::string(63, '0') + "2", 4001, false, true, true}},
      {"nine times the same port", managed, {4000}, 0, std::string(kNoDifferentPort), managed},
      {"reserve error",
       managed,
       {4000, std::unexpected("reserve failed")},
       0,
       "reserve failed",
       managed},
      {"random failure keeps the new port",
       managed,
       {4001},
       1,
       std::string(kRandomUnavailable),
       {std::string(64, 'a'), std::string(64, 'b'), 4001, false, true, false}},
      {"explicit external",
       {std::string(40, 's'), std::string(16, 'e'), 4000, true, false, false},
       {4001},
       0,
       std::string(kExternalNotRotatable),
       {std::string(40, 's'), std::string(16, 'e'), 4000, true, false, false}},
      {"not desktop managed",
       {std::string(40, 's'), std::string(16, 'e'), 4000, false, false, false},
       {4001},
       0,
       std::string(kExternalNotRotatable),
       {std::string(40, 's'), std::string(16, 'e'), 4000, false, false, false}},
  };
  for (auto& c : cases) {
    Script script;
    script.ports = c.ports;
    script.random_fails_at = c.random_fails_at;
    // Rotates a copy so `c.before` still holds the old port for the `PortChange` check.
    LocalApiSettings s = c.before;
    auto r = rotate_local_api_port(s, script.sources());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, PortChange(c.before.port, c.after.port)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Checked on failure too, so each error case pins exactly which fields were already changed.
    EXPECT_EQ(s, c.after) << c.name;
  }
}

TEST(LocalApiSettings, RotationWithTheSystemAlwaysGivesANewPort) {
  LocalApiSettings s{std::string(64, 'a'), std::string(64, 'b'), 0, false, true, false};
  // Starts from a real reserved port, so every rotation must move away from a port the system
  // actually handed out.
  s.port = reserve_random_port().value();
  for (int i = 0; i < 20; ++i) {
    const std::uint16_t old = s.port;
    auto r = rotate_local_api_port(s, LocalApiSources::system());
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(s.port, old);
    EXPECT_EQ(r->second, s.port);
    EXPECT_TRUE(s.fresh_credentials);
  }
}

// Surrounding blanks are trimmed, including U+3000 (the "\xe3\x80\x80" bytes), while inner blanks
// stay. A result that is empty, blank or not valid UTF-8 counts as no key.
TEST(LocalApiSettings, ServerApiKeyIsTrimmedAndNeverBlank) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> key;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"  k e y\t", "k e y"},    {" \t\xe3\x80\x80", std::nullopt},
      {"", std::nullopt},           {"key\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    if (c.value) env.set("TALVO_SERVER_API_KEY", *c.value);
    EXPECT_EQ(server_api_key(env), c.key) << c.value.value_or("<absent>");
  }
}

TEST(LocalApiSettings, SystemHelpers) {
  auto a = os_random_hex(32), b = os_random_hex(32);
  ASSERT_TRUE(a);
  EXPECT_TRUE(lower_hex_64(*a));
  EXPECT_NE(a, b);

  // The port is free once reserved: this process can listen on it.
  auto port = reserve_random_port();
  ASSERT_TRUE(port) << port.error();
  // Binding on loopback succeeds only if the reservation released the port; `UniqueFd` closes the
  // socket when the test ends.
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Allows two seconds of drift so a second boundary between the two clock reads cannot fail the
  // test.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string stamp = unix_timestamp_text();
  ASSERT_TRUE(stamp.starts_with("unix:"));
  // Five characters skip the "unix:" prefix; only digits may follow.
  EXPECT_EQ(stamp.find_first_not_of("0123456789", 5), std::string::npos);
  EXPECT_LE(std::abs(std::stoll(stamp.substr(5)) - now), 2);
}

TEST(LocalApiRuntimeSettings, OneRecordPerEmptySlotWhateverTheConcurrency) {
  MapEnvironment env;
  Script script;
  // The first port call fails and 4100 answers every later call. `port_calls` = 2 therefore means
  // exactly one successful creation after the failure.
  script.ports = {std::unexpected("first reservation fails"), 4100};
  LocalApiRuntime runtime(env, script.sources());
  // A failed creation is not remembered.
  EXPECT_EQ(runtime.local_api_settings().error(), "first reservation fails");

  std::vector<std::thread> threads;
  std::vector<std::expected<LocalApiSettings, std::string>> seen(8);
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value, so each thread writes only its own element of `seen`.
    threads.emplace_back([&, i] { seen[i] = runtime.local_api_settings(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, *seen[0]);
  }
  EXPECT_EQ(script.port_calls, 2);
  EXPECT_EQ(seen[0]->port, 4100);
  EXPECT_EQ(runtime.local_api_port_text(), "4100");
  EXPECT_EQ(runtime.local_api_url("/api/health", ""), "http://127.0.0.1:4100/api/health");
  EXPECT_EQ(runtime.local_api_url("/api/x", "?a=b"), "http://127.0.0.1:4100/api/x?a=b");

  // A stop empties the slot even without a child: the next read makes a new record.
  runtime.stop_local_api_process();
  // The first record used random draws 1 and 2 (secret "…01"), so the fresh one uses draws 3 and
  // 4, and its secret ("…03") must differ.
  auto fresh = runtime.local_api_settings();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->bridge_secret, seen[0]->bridge_secret);
}

TEST(LocalApiRuntimeSettings, ExternalSettingsFollowTheEnvironmentAfterAStop) {
  auto env = external_env({});
  LocalApiRuntime runtime(env);
  EXPECT_EQ(runtime.local_api_settings()->port, 8123);
  env.set("TALVO_API_PORT", "8124");
  // The runtime reads the same environment object on a later creation, so the changed port shows
  // up only once a stop has emptied the slot.
  EXPECT_EQ(runtime.local_api_settings()->port, 8123);  // the record is kept, not re-read
  runtime.stop_local_api_process();
  EXPECT_EQ(runtime.local_api_settings()->port, 8124);
}

}  // namespace
}  // namespace talvo::shell
