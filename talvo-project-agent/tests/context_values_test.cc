// The application context's compiled-in values, and the builds that must fail.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <type_traits>

#include "base/encoding.h"
#include "json/writer.h"
#include "talvo/shell/app_context.h"

namespace talvo::shell {
namespace {

// Puts a comma before every item except the first, so an empty list gives "" and a single item
// stays as it is.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Goes through the JSON writer so the expected text matches what JSON output shows, for example a
// width of 1240 written as "1240.0".
std::string number(double v) {
  std::string out;
  json::write_f64(v, out);
  return out;
}

// An unset optional becomes the word "none", so an absent bound cannot be confused with any
// number.
std::string optional_number(const std::optional<double>& v) { return v ? number(*v) : "none"; }

// The context is built on the first call and kept in a function-local static, so every test in
// this file shares one build. A failed build is reported through EXPECT_TRUE with the error text.
const AppContext& context() {
  static const AppContext ctx = [] {
    auto built = build_app_context(EmbeddedAssetTable{});
    EXPECT_TRUE(built.has_value()) << built.error().text();
    return std::move(built).value();
  }();
  return ctx;
}

// Every value is turned into a string so one table can compare them all. The static_asserts pin
// the field types, so changing them fails at compile time instead of silently changing how the
// numbers are formatted.
TEST(AppContextValues, TableOfValues) {
  const AppContext& ctx = context();
  const AppConfig& config = ctx.config;
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings& w = config.windows[0];
  static_assert(std::is_same_v<decltype(w.width), double>);
  static_assert(std::is_same_v<decltype(w.min_height), std::optional<double>>);
  const SemanticVersion& v = ctx.package_info.version;

  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  // Booleans go through std::to_string, so true shows as "1", and four flags joined together give
  // strings such as "1111".
  const Case cases[] = {
      {"product name", config.identity.product_name, "Zavik"},
      {"version", config.identity.version, "0.1.12"},
      {"identifier", config.identity.identifier, "com.talvo.project-agent"},
      {"package name", config.identity.package_name, "talvo-project-agent"},

      {"window label", w.label, "main"},
      {"window url", w.url, "index.html"},
      {"window title", w.title, "Zavik"},
      {"width", number(w.width), "1240.0"},
      {"height", number(w.height), "860.0"},
      {"min width", optional_number(w.min_width), "960.0"},
      {"min height", optional_number(w.min_height), "700.0"},
      {"max width", optional_number(w.max_width), "none"},
      {"max height", optional_number(w.max_height), "none"},
      {"position", optional_number(w.x) + "," + optional_number(w.y), "none,none"},
      {"visible, focused, resizable, decorated",
       std::to_string(w.visible) + std::to_string(w.focused) + std::to_string(w.resizable) +
           std::to_string(w.decorated),
       "1111"},
      {"centred, fullscreen, maximized, always on top",
       std::to_string(w.centered) + std::to_string(w.fullscreen) + std::to_string(w.maximized) +
           std::to_string(w.always_on_top),
       "0000"},
      {"plain http scheme", std::to_string(w.https_scheme), "0"},

      {"security policy", config.content_security_policy,
       "default-src 'self'; connect-src http://127.0.0.1:* vessa:; img-src 'self' asset: data:; "
       "style-src 'self' 'unsafe-inline'"},
      {"security policy length", std::to_string(config.content_security_policy.size()), "120"},

      {"development URL", config.build.development_url.href(), "http://127.0.0.1:1420/"},
      {"front-end folder", config.build.frontend_dist, "../dist"},
      {"icons", joined(config.packaging.icons), "icons/icon.ico"},
      {"executables, in order", joined(config.packaging.external_binaries),
       "binaries/talvo-api-sidecar,binaries/zavik-agent-worker,binaries/zavik-native-sandbox"},

      {"package display name", ctx.package_info.name, "Zavik"},
      {"version numbers",
       std::to_string(v.major) + "/" + std::to_string(v.minor) + "/" + std::to_string(v.patch),
       "0/1/12"},
      {"no pre-release or build part", v.pre_release + v.build, ""},
      {"authors", ctx.package_info.authors, "Talvo Project Agent"},
      {"description", ctx.package_info.description,
       "Local-first project workflow factory for team-operated AI work."},
      {"package name", ctx.package_info.package_name, "talvo-project-agent"},
  };
  // Each failing row is labelled with its what text, so one run reports every mismatch rather than
  // stopping at the first.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// The plugins object must hold only the updater key, and the updater exactly three members:
// endpoints, pubkey and windows.
TEST(AppContextValues, UpdaterIsTheOnlyPluginWithExactlyThreeKeys) {
  const json::Value& plugins = context().config.plugins;
  ASSERT_TRUE(plugins.is_object());
  ASSERT_EQ(plugins.as_object().size(), 1u);
  const json::Value* updater = plugins.get("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_TRUE(updater->is_object());
  EXPECT_EQ(updater->as_object().size(), 3u) << json::to_string(*updater);

  const json::Value* endpoints = updater->get("endpoints");
  ASSERT_TRUE(endpoints && endpoints->is_array());
  ASSERT_EQ(endpoints->as_array().size(), 1u);
  ASSERT_TRUE(endpoints->as_array()[0].is_string());
  // Only the scheme, the end of the path and the absence of a query are checked, so the host may
  // change without breaking this test.
  auto url = base::parse_url(endpoints->as_array()[0].as_string());
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->path.ends_with("/latest.json")) << url->path;
  EXPECT_FALSE(url->query.has_value());

  const json::Value* pubkey = updater->get("pubkey");
  ASSERT_TRUE(pubkey && pubkey->is_string());
  EXPECT_EQ(pubkey->as_string().size(), 152u);

  const json::Value* windows = updater->get("windows");
  ASSERT_NE(windows, nullptr);
  // The windows member is compared as serialized text, so its spelling and spacing must match
  // exactly.
  EXPECT_EQ(json::to_string(*windows), R"({"installMode":"passive"})");
}

// The key is a minisign public key file, base64 encoded as a whole.
TEST(AppContextValues, UpdaterKeyIsAMinisignEd25519PublicKey) {
  // The pubkey string must decode to text of exactly two newline-ended lines: a comment line, then
  // a base64 key line.
  const json::Value* pubkey = context().config.plugins.get("updater")->get("pubkey");
  auto file = base::base64_decode(pubkey->as_string());
  ASSERT_TRUE(file.has_value());
  std::string text(file->begin(), file->end());

  std::size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  ASSERT_TRUE(text.ends_with('\n'));
  std::string comment = text.substr(0, first_end);
  // The length drops the first line's newline and the final newline. Example: for "c\nK\n", size
  // is 4 and first_end is 1, so substr(2, 1) gives "K".
  std::string key_line = text.substr(first_end + 1, text.size() - first_end - 2);
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << "more than two lines";

  auto key = base::base64_decode(key_line);
  ASSERT_TRUE(key.has_value());
  // 42 bytes are the 2-byte algorithm tag "Ed", an 8-byte key id in bytes 2 to 9, and the
  // remaining 32 bytes of key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');

  // The comment names the key id as the little-endian number in 16 uppercase hex digits.
  std::uint64_t id = 0;
  // The loop walks from byte 9 down to byte 2 and shifts left each time, so byte 2 ends up lowest;
  // this reads the id as little-endian. Example: bytes 2 to 9 of 01 00 00 00 00 00 00 00 give id
  // 1.
  for (int i = 9; i >= 2; --i) id = (id << 8) | (*key)[i];
  char hex[17];
  // %016 with PRIX64 gives 16 uppercase, zero-padded hex digits, so id 1 prints as
  // "0000000000000001". The buffer holds 17 to fit the terminator.
  std::snprintf(hex, sizeof hex, "%016" PRIX64, id);
  EXPECT_EQ(comment, std::string("untrusted comment: minisign public key ") + hex);
}

TEST(AppContextValues, AssetTableIsStoredUnchanged) {
  int marker = 0;
  // The int only supplies a recognisable address. The test checks that data() hands back that same
  // pointer.
  const auto* data = reinterpret_cast<const EmbeddedAssetTable::Data*>(&marker);
  auto built = build_app_context(EmbeddedAssetTable{data});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->assets.data(), data);
}

TEST(AppContextValues, ConstantsThatDoNotParseFailTheBuild) {
  // These arrays have static storage because the case lambdas must be captureless to convert to
  // function pointers, so they cannot capture locals.
  static constexpr std::string_view kOpenClass[] = {"[main"};
  static constexpr std::string_view kUnknownSet[] = {"dialog:default", "core:window:everything"};
  static constexpr std::string_view kNoCatalogue[] = {"default"};
  using Kind = AppContextError::Kind;
  struct Case {
    const char* what;
    void (*brk)(AppContextConstants&);
    Kind kind;
  };
  const Case cases[] = {
      {"version with two numbers", [](AppContextConstants& c) { c.version = "0.1"; },
       Kind::Version},
      {"version with a v", [](AppContextConstants& c) { c.version = "v0.1.12"; }, Kind::Version},
      {"version with a leading zero", [](AppContextConstants& c) { c.version = "0.01.12"; },
       Kind::Version},
      {"development URL without a host",
       [](AppContextConstants& c) { c.development_url = "http://:1420/"; }, Kind::DevelopmentUrl},
      {"development URL that is a path",
       [](AppContextConstants& c) { c.development_url = "../dist"; }, Kind::DevelopmentUrl},
      {"updater endpoint with a bad port",
       [](AppContextConstants& c) { c.updater_endpoint = "https://updates.example:99999/"; },
       Kind::UpdaterEndpoint},
      {"window pattern that does not compile",
       [](AppContextConstants& c) { c.capability_windows = kOpenClass; },
       Kind::CommandAccessPolicy},
      {"permission set that does not exist",
       [](AppContextConstants& c) { c.capability_permissions = kUnknownSet; },
       Kind::CommandAccessPolicy},
      {"permission without a catalogue",
       [](AppContextConstants& c) { c.capability_permissions = kNoCatalogue; },
       Kind::CommandAccessPolicy},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the defaults, so one broken field never carries into
    // the next case.
    AppContextConstants constants = kAppContextConstants;
    c.brk(constants);
    auto built = build_app_context(EmbeddedAssetTable{}, constants);
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_EQ(built.error().kind, c.kind) << c.what << ": " << built.error().text();
  }
}

}  // namespace
}  // namespace talvo::shell
