/*
 * Maps a request path to an embedded asset with its media type and, for HTML pages, a content
 * security policy. serve_asset decodes and trims the path, tries candidate paths in a fixed order,
 * and serves the first one the source holds. AssetSource abstracts the lookup, and TableSource
 * adapts an EmbeddedAssetTable to it.
 */
#include "talvo/shell/asset_serving.h"

#include "base/url.h"
#include "talvo/shell/app_context.h"

namespace talvo::shell {
namespace {

// Holds only a reference, so the table must outlive the adapter; here that adapter lives just for
// one serve_asset call.
class TableSource final : public AssetSource {
 public:
  explicit TableSource(const EmbeddedAssetTable& table) : table_(table) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    return table_.get(path);
  }
  std::vector<CspHashSource> page_hashes(std::string_view html_path) const override {
    return table_.page_hashes(html_path);
  }

 private:
  const EmbeddedAssetTable& table_;
};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view media_type_of(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".js")) return "text/javascript";
  // Any other extension, for example .json or .png, is served as application/octet-stream.
  return "application/octet-stream";
}

}  // namespace

// For example, a script hash "'sha256-x'" plus a style hash gives the base policy followed by ";
// script-src 'self' 'sha256-x'".
std::string page_content_security_policy(std::span<const CspHashSource> hashes) {
  std::string policy(kContentSecurityPolicy);
  policy += "; script-src 'self'";
  for (const CspHashSource& h : hashes) {
    // Inline styles are already allowed; a style hash would switch that off, so only script
    // hashes go in.
    if (h.kind != CspHashSource::Kind::Script) continue;
    policy += ' ';
    policy += h.text;
  }
  return policy;
}

std::optional<ServedAsset> serve_asset(const AssetSource& source, std::string_view request_path) {
  // Decoding comes first, so an encoded slash counts as a slash when trimming. Only one leading
  // and one trailing slash are removed.
  std::string path = base::percent_decode(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "docs", the candidates are "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html", so an unknown path gets the index page if one exists.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::vector<std::uint8_t>> body = source.get(candidate);
    if (!body) continue;
    ServedAsset served{candidate, std::string(media_type_of(candidate)), std::move(*body), {}};
    // The page hashes are looked up under the candidate actually served, not under the requested
    // path.
    if (ends_with(candidate, ".html")) {
      served.content_security_policy = page_content_security_policy(source.page_hashes(candidate));
    }
    return served;
  }
  return std::nullopt;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table,
                                       std::string_view request_path) {
  // The temporary TableSource lasts until the end of the full expression, which covers the whole
  // call.
  return serve_asset(TableSource(table), request_path);
}

}  // namespace talvo::shell
