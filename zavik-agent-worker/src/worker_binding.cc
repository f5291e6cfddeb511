/*
 * Checks a worker's configuration and brings its paths to one form. validate_worker_binding runs
 * in a fixed order and returns the first failure: non-blank identity fields, then the optional
 * model (limits, prices, endpoint), then the project root, which is made canonical and must hash
 * to the given fingerprint, then the session store path, which must lie outside that root. Only
 * the store path's parent is made canonical, so the store file itself need not exist yet.
 */
#include "zavik/worker/worker_binding.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/crypto.h"
#include "base/url.h"
#include "base/utf8.h"
#include "unicode_text.h"

namespace zavik::worker {
namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Compares whole path components, not characters: root /a/b holds /a/b/s.db but not /a/bc, whose
// component "bc" differs from "b". Both paths must already be in the same form.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

// Drops every extended-length prefix, lower-cases the rest with full Unicode mappings and returns
// its SHA-256 in hex, so roots that differ only in letter case get the same fingerprint.
std::string project_root_fingerprint(const fs::path& canonical_root) {
  std::string text = canonical_root.native();
  // The extended-length prefix of Windows paths is not part of the fingerprinted text.
  static constexpr std::string_view kPrefix = "\\\\?\\";
  for (std::size_t at; (at = text.find(kPrefix)) != std::string::npos;) text.erase(at, kPrefix.size());
  return base::sha256_hex(std::string_view(to_lower_unicode(text)));
}

// Example: "/srv/../data/s.db" splits into "/", "srv", "..", "data", "s.db"; the parent
// /srv/../data must exist and becomes /data, giving /data/s.db. A lone root has fewer than two
// parts and fails.
std::expected<fs::path, WorkerError> resolve_store_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::current_path(ec) / path;
  if (ec) return std::unexpected(WorkerErrorKind::ProjectRootInvalid);
  // Lexical components, with "." and empty ones (a trailing slash) left out.
  std::vector<fs::path> parts;
  for (const auto& part : abs) {
    if (part == "." || part.empty()) continue;
    parts.push_back(part);
  }
  if (parts.size() < 2) return std::unexpected(WorkerErrorKind::ProjectRootInvalid);
  fs::path name = parts.back();
  if (name == ".." || name == abs.root_path() || name == abs.root_directory()) {
    return std::unexpected(WorkerErrorKind::ProjectRootInvalid);
  }
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return std::unexpected(WorkerErrorKind::ProjectRootInvalid);
  return canonical_parent / name;
}

// Only loopback hosts pass for the local provider; every other provider needs https and a domain
// name, so an IP literal or a localhost name fails, and enterprise also needs the origin to equal
// that of one parsed allowed entry.
bool check_model_endpoint(const ModelConfig& model) {
  auto url = base::parse_url(model.base_url);
  if (!url) return false;
  if (url->has_credentials() || url->query || url->fragment) return false;
  std::string host = ascii_lower(url->host);
  if (model.provider == "local") {
    return (url->scheme == "http" || url->scheme == "https") &&
           (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
  }
  if (url->scheme != "https") return false;
  if (host == "localhost" || host.ends_with(".localhost")) return false;
  if (url->host_kind != base::Url::HostKind::Domain) return false;
  if (model.provider == "enterprise") {
    auto origin = url->origin();
    return std::any_of(model.allowed_origins.begin(), model.allowed_origins.end(),
                       [&](const std::string& entry) {
                         auto allowed = base::parse_url(entry);
                         return allowed && allowed->origin() == origin;
                       });
  }
  return true;
}

std::expected<WorkerConfig, WorkerError> validate_worker_binding(WorkerConfig config) {
  for (const std::string* field :
       {&config.tenant_id, &config.user_id, &config.role, &config.membership_version}) {
    if (!base::has_non_space(*field)) return std::unexpected(WorkerErrorKind::ModelConfiguration);
  }
  if (const auto& m = config.model) {
    // NaN and infinities fail isfinite; an absent price passes.
    auto price_ok = [](const std::optional<double>& p) {
      return !p || (std::isfinite(*p) && !(*p < 0));  // negative zero passes
    };
    bool takes_text = std::find(m->capabilities.begin(), m->capabilities.end(),
                                runtime::ModelCapability::Text) != m->capabilities.end();
    // value_or(1) lets an absent limit pass while an explicit 0 fails.
    bool ok = base::has_non_space(m->model_id) && takes_text &&
              m->context_window_tokens.value_or(1) != 0 && m->max_output_tokens.value_or(1) != 0 &&
              m->timeout_ms.value_or(1) != 0 && check_model_endpoint(*m) &&
              price_ok(m->input_usd_per_million_tokens) &&
              price_ok(m->output_usd_per_million_tokens);
    if (!ok) return std::unexpected(WorkerErrorKind::ModelConfiguration);
  }
  std::error_code ec;
  fs::path root = fs::canonical(config.project_root, ec);
  if (ec) return std::unexpected(WorkerErrorKind::ProjectRootInvalid);
  config.project_root = root;
  if (project_root_fingerprint(root) != config.root_fingerprint) {
    return std::unexpected(WorkerErrorKind::RootFingerprintMismatch);
  }
  auto store = resolve_store_path(config.session_store);
  if (!store) return std::unexpected(store.error());
  if (inside(root, *store)) return std::unexpected(WorkerErrorKind::StoreInsideProjectRoot);
  config.session_store = std::move(*store);
  return config;
}

}  // namespace zavik::worker
