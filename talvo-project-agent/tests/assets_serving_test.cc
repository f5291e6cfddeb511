// Serving the main window's requests from the embedded UI: which file answers a path, in
// which order the fallbacks are tried, the media types and the policy header of HTML pages.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "assets_support.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "talvo/shell/asset_serving.h"
#include "talvo/shell/embedded_asset_data.h"

namespace talvo::shell {
namespace {

using testing::entry_page_inline_script;
using testing::web_file;

// Table paths of the built stylesheet and main script. The request table expects each to be served
// under its own path, with its own media type and no policy header.
constexpr std::string_view kCss = "/assets/index-3MsfDUGN.css";
constexpr std::string_view kMain = "/assets/index-BkC46xbR.js";

// The application's policy, written out here rather than taken from the code.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src http://127.0.0.1:* vessa:; img-src 'self' asset: data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

// The embedded table, with every look-up written down.
class CountingSource final : public AssetSource {
 public:
  // The table is held by value. Every file look-up goes through get, so the test sees exactly what
  // serve_asset asks the source for.
  explicit CountingSource(EmbeddedAssetTable table) : table_(table) {}
  // Records the requested path before delegating, so lookups ends up with every try in the order
  // serve_asset made it, including tries that missed.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    lookups.emplace_back(path);
    return table_.get(path);
  }
  // Passes hash look-ups straight to the table without recording them, so lookups lists only file
  // requests.
  std::vector<CspHashSource> page_hashes(std::string_view html_path) const override {
    return table_.page_hashes(html_path);
  }
  // Mutable because get is const. A new CountingSource is built for each case, so the list never
  // carries tries over from an earlier request.
  mutable std::vector<std::string> lookups;

 private:
  EmbeddedAssetTable table_;
};

// The hash source the entry page's policy must end with: SHA-256 of the inline script's text,
// base64-encoded and wrapped as 'sha256-…' in single quotes.
std::string own_hash() {
  return "'sha256-" + base::base64_encode(base::sha256(entry_page_inline_script())) + "'";
}

TEST(AssetServing, TableOfRequests) {
  const std::string index = web_file("/index.html");
  // The fixed policy, one space, then the page's own hash. No global sources appear because the
  // built table has none.
  const std::string index_policy = std::string(kPolicy) + " " + own_hash();
  struct Case {
    std::string_view request;
    std::string_view served;  // table path
    std::string_view media_type;
    std::vector<std::string> lookups;
  };
  // Requests that name the entry page outright reach it in a single look-up, with no fallback
  // tried.
  const std::vector<std::string> straight_to_index = {"/index.html"};
  // Between them, the cases show that a trailing slash is dropped, that %2F and %2D are decoded
  // before the look-up, and that case is kept as given. So "/ASSETS/…" misses, runs through the
  // three tries and ends on the entry page.
  const Case cases[] = {
      {"/", "/index.html", "text/html", straight_to_index},
      {"", "/index.html", "text/html", straight_to_index},
      {"/index.html", "/index.html", "text/html", straight_to_index},
      {"/index", "/index.html", "text/html", {"/index", "/index.html"}},
      // A client-side route: the three tries, in order, then the entry page.
      {"/admin/users",
       "/index.html",
       "text/html",
       {"/admin/users", "/admin/users.html", "/admin/users/index.html", "/index.html"}},
      {"/assets/index-3MsfDUGN.css/", kCss, "text/css", {std::string(kCss)}},
      {"/ASSETS/index-3MsfDUGN.css",
       "/index.html",
       "text/html",
       {"/ASSETS/index-3MsfDUGN.css", "/ASSETS/index-3MsfDUGN.css.html",
        "/ASSETS/index-3MsfDUGN.css/index.html", "/index.html"}},
      {"/assets%2Findex%2D3MsfDUGN.css", kCss, "text/css", {std::string(kCss)}},
      {"/assets/index-BkC46xbR.js", kMain, "text/javascript", {std::string(kMain)}},
      // A "%" that starts no escape stays as it is.
      {"/100%zz",
       "/index.html",
       "text/html",
       {"/100%zz", "/100%zz.html", "/100%zz/index.html", "/index.html"}},
  };
  // Each case checks the path that answered, its media type, its body against the file on disk,
  // the exact look-up sequence and the policy header.
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + std::string(c.request) + "\"");
    CountingSource source(embedded_asset_table());
    auto served = serve_asset(source, c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(served->media_type, c.media_type);
    // The decoded table bytes must equal the source file, so a rebuilt UI without a rebuilt table
    // fails here.
    EXPECT_EQ(std::string(served->body.begin(), served->body.end()), web_file(c.served));
    EXPECT_EQ(source.lookups, c.lookups);
    // Only HTML answers carry a policy. Every other media type must have none at all, not an empty
    // one.
    if (c.media_type == "text/html") {
      EXPECT_EQ(served->content_security_policy, index_policy);
    } else {
      EXPECT_EQ(served->content_security_policy, std::nullopt);
    }
  }
  // The table itself serves the same way.
  auto direct = serve_asset(embedded_asset_table(), "/");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(std::string(direct->body.begin(), direct->body.end()), index);
  EXPECT_EQ(direct->content_security_policy, index_policy);
}

// Quality 5, window 22. The buffer starts at the encoder's worst-case size plus slack and is cut
// down to the bytes actually written. EXPECT_TRUE flags a failed compression without stopping the
// test.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Pages beyond the entry page, global hash sources, a damaged stream and an empty table, on a
// table built here.
TEST(AssetServing, HashesDamagedStreamsAndMissingEntryPage) {
  // Kept static so that everything the table reaches through &data lives as long as the test.
  static const std::vector<std::uint8_t> index = brotli("<p>index</p>");
  static const std::vector<std::uint8_t> help = brotli("<p>help</p>");
  // Bytes that do not decode as Brotli. The table treats "/guide" as missing, so the ".html" try
  // is reached.
  static const std::vector<std::uint8_t> damaged = {0xff, 0xff, 0xff};
  static const std::vector<std::uint8_t> guide = brotli("<p>guide</p>");
  static const EmbeddedFile files[] = {
      {"/index.html", index}, {"/help.html", help}, {"/guide", damaged}, {"/guide.html", guide}};
  // Global sources come first in every page's policy, whether or not the page has its own entry.
  static constexpr CspHashSource kGlobal[] = {{CspHashSource::Kind::Script, "'sha256-g1'"},
                                              {CspHashSource::Kind::Script, "'sha256-g2'"}};
  // The Style-kind source never appears in the expected policy. Only script sources are appended
  // after script-src.
  static constexpr CspHashSource kOwn[] = {{CspHashSource::Kind::Script, "'sha256-own'"},
                                           {CspHashSource::Kind::Style, "'sha256-style'"}};
  // Only "/index.html" has its own sources, so "/help.html" and "/guide.html" get the globals
  // alone.
  static constexpr PageHashSources kPages[] = {{"/index.html", kOwn}};
  static const EmbeddedAssetTable::Data data{files, kGlobal, kPages};
  EmbeddedAssetTable table(&data);

  struct Case {
    std::string_view request;
    std::string_view served;
    std::string_view script_sources;
  };
  // The expected policy is the fixed text followed by each script source with a leading space. For
  // example, "/" adds g1, g2 and then own.
  for (const Case& c : {
           Case{"/", "/index.html", " 'sha256-g1' 'sha256-g2' 'sha256-own'"},
           Case{"/help", "/help.html", " 'sha256-g1' 'sha256-g2'"},
           Case{"/help.html", "/help.html", " 'sha256-g1' 'sha256-g2'"},
           // The stream under "/guide" does not decode, so the next try answers.
           Case{"/guide", "/guide.html", " 'sha256-g1' 'sha256-g2'"},
       }) {
    SCOPED_TRACE(std::string(c.request));
    auto served = serve_asset(table, c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(served->content_security_policy,
              std::string(kPolicy) + std::string(c.script_sources));
  }

  // This table has no "/index.html". A request that misses all three tries has no entry page to
  // fall back on, so nothing is served.
  static const EmbeddedFile no_index[] = {{"/help.html", help}};
  static const EmbeddedAssetTable::Data no_index_data{no_index, {}, {}};
  EXPECT_EQ(serve_asset(EmbeddedAssetTable(&no_index_data), "/missing"), std::nullopt);
  // A default-constructed table serves nothing, not even "/".
  EXPECT_EQ(serve_asset(EmbeddedAssetTable(), "/"), std::nullopt);
}

}  // namespace
}  // namespace talvo::shell
