// How the main window's requests are answered from the embedded web UI. Every desktop backend
// serves through serve_asset, so the fallbacks for client-side routes, the media types and the
// content security policy of HTML pages are the same everywhere.
//
// Stateless; any thread (the table is constant).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/shell/embedded_assets.h"

namespace talvo::shell {

// Where serve_asset reads files: the embedded table in the shell. Tests put their own source
// in to watch the look-ups or to add pages.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  virtual std::vector<CspHashSource> page_hashes(std::string_view html_path) const = 0;
};

struct ServedAsset {
  std::string path;        // the table path that answered, e.g. "/index.html"
  std::string media_type;  // "text/html", "text/css", "text/javascript", ...
  std::vector<std::uint8_t> body;
  // The Content-Security-Policy header; HTML pages only.
  std::optional<std::string> content_security_policy;
};

// Answers one request path (the URL's path, without query or fragment). The path is
// percent-decoded, loses one trailing "/" and its leading "/" (empty means "index.html"), and
// is tried as it is, with ".html", with "/index.html", and finally "index.html" is served.
// None when even that is missing.
std::optional<ServedAsset> serve_asset(const AssetSource& source, std::string_view request_path);
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table,
                                       std::string_view request_path);

// The policy an HTML page is sent under: the application's policy with the page's hash
// sources as its script sources.
std::string page_content_security_policy(std::span<const CspHashSource> hashes);

}  // namespace talvo::shell
