/*
 * Builds the worker's configuration from environment variables and files, returning the first
 * failure as text. load_worker_config reads the token file named by ZAVIK_WORKER_AUTH_FILE first,
 * then the required identity and project variables in a fixed order, the optional team id, and
 * last the optional model file, whose JSON read_model_config turns into a ModelConfig. Paths and
 * values are stored as given; nothing here makes them canonical or checks the fingerprint.
 */
#include "zavik/worker/worker_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "json/parse.h"

namespace zavik::worker {
namespace {

// The text an operating-system failure shows: its description and its number.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Reads the whole file in 64 KiB chunks, retrying reads a signal interrupted; once opened, the
// descriptor is closed on every path, and a failure becomes os_error_text.
std::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 look the same, so required_env_var reports
  // both as "missing NAME".
  if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Any JSON number becomes a double; a string such as "1.5" counts as absent, and integers above
// 2^53 lose precision.
std::optional<double> number_of(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  if (v->is_f64()) return v->as_f64();
  return std::nullopt;
}

// Only a non-negative integer literal counts; anything else is as if absent.
std::optional<std::uint64_t> unsigned_of(const json::Value* v) {
  if (v != nullptr && v->is_u64()) return v->as_u64();
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> required_env_var(const char* name) {
  if (auto v = env_text(name)) return *v;
  return std::unexpected("missing " + std::string(name));
}

std::expected<ModelConfig, std::string> read_model_config(std::string_view document) {
  // An empty file is reported as having no value where its first character should be.
  if (document.empty()) return std::unexpected("expected value at line 1 column 1");
  auto parsed = json::parse(document);
  if (!parsed) return std::unexpected(parsed.error().render());
  // The record readers consume their values, so they are moved out of the parsed document.
  json::Value& doc = *parsed;
  ModelConfig m;
  auto text = [&](std::string_view key, std::string& out) -> bool {
    const json::Value* v = doc.get(key);
    if (v == nullptr || !v->is_string()) return false;
    out = v->as_string();
    return true;
  };
  // A present value that is not a string reports the same "missing" text as an absent one.
  if (!text("provider", m.provider)) return std::unexpected("missing provider");
  if (!text("baseUrl", m.base_url)) return std::unexpected("missing baseUrl");
  if (!text("modelId", m.model_id)) return std::unexpected("missing modelId");
  // Any present value, whatever its type, goes to the reader, whose error is rendered as the
  // result.
  if (json::Value* tools = doc.get("tools")) {
    auto list = runtime::read_tool_descriptor_list(std::move(*tools));
    if (!list) return std::unexpected(list.error().render());
    m.tools = std::move(*list);
  }
  m.input_usd_per_million_tokens = number_of(doc.get("inputUsdPerMillionTokens"));
  m.output_usd_per_million_tokens = number_of(doc.get("outputUsdPerMillionTokens"));
  m.context_window_tokens = unsigned_of(doc.get("contextWindowTokens"));
  m.max_output_tokens = unsigned_of(doc.get("maxOutputTokens"));
  m.timeout_ms = unsigned_of(doc.get("timeoutMs"));
  // A non-array value is ignored and non-string entries are dropped without error.
  if (const json::Value* origins = doc.get("allowedOrigins"); origins && origins->is_array()) {
    for (const auto& o : origins->as_array()) {
      if (o.is_string()) m.allowed_origins.push_back(o.as_string());
    }
  }
  if (json::Value* caps = doc.get("capabilities")) {
    auto list = runtime::read_model_capability_list(std::move(*caps));
    if (!list) return std::unexpected(list.error().render());
    m.capabilities = std::move(*list);
  }
  json::Value* grant = doc.get("permissionGrant");
  if (grant == nullptr) return std::unexpected("missing permissionGrant");
  auto read_grant = runtime::read_permission_grant(std::move(*grant));
  if (!read_grant) return std::unexpected(read_grant.error().render());
  m.permission_grant = std::move(*read_grant);
  return m;
}

std::expected<std::optional<ModelConfig>, std::string> load_model_config() {
  auto path = env_text("ZAVIK_WORKER_MODEL_CONFIG");
  // No path variable (or a non-UTF-8 one) means no model config, not an error; a path that is set
  // but unreadable or malformed is an error.
  if (!path) return std::optional<ModelConfig>();
  auto bytes = read_file_bytes(*path);
  if (!bytes) return std::unexpected(bytes.error());
  auto m = read_model_config(*bytes);
  if (!m) return std::unexpected(m.error());
  return std::optional<ModelConfig>(std::move(*m));
}

std::expected<WorkerConfig, std::string> load_worker_config() {
  WorkerConfig c;
  auto auth_file = required_env_var("ZAVIK_WORKER_AUTH_FILE");
  if (!auth_file) return std::unexpected(auth_file.error());
  auto auth_text = read_file_bytes(*auth_file);
  if (!auth_text) return std::unexpected(auth_text.error());
  // The whole file is checked before trimming, so invalid bytes anywhere fail, not only inside the
  // token.
  if (!base::is_valid_utf8(*auth_text)) {
    return std::unexpected("stream did not contain valid UTF-8");
  }

  struct Required {
    const char* name;
    std::string* out;
  };
  // Each Required is copied by the binding, but its out pointer still writes into c or the locals.
  for (auto [name, out] : {Required{"ZAVIK_WORKER_ID", &c.worker_id},
                           Required{"ZAVIK_WORKER_TENANT_ID", &c.tenant_id},
                           Required{"ZAVIK_WORKER_USER_ID", &c.user_id}}) {
    auto v = required_env_var(name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // A blank or whitespace-only team id is treated as unset.
  if (auto team = env_text("ZAVIK_WORKER_TEAM_ID"); team && base::has_non_space(*team)) {
    c.team_id = std::move(*team);
  }
  std::string project_root, session_store;
  for (auto [name, out] : {Required{"ZAVIK_WORKER_ROLE", &c.role},
                           Required{"ZAVIK_WORKER_MEMBERSHIP_VERSION", &c.membership_version},
                           Required{"ZAVIK_WORKER_PROJECT_ID", &c.project_id},
                           Required{"ZAVIK_WORKER_PROJECT_ROOT", &project_root},
                           Required{"ZAVIK_WORKER_ROOT_FINGERPRINT", &c.root_fingerprint},
                           Required{"ZAVIK_WORKER_SESSION_STORE", &session_store}}) {
    auto v = required_env_var(name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  c.project_root = project_root;
  c.session_store = session_store;

  // Surrounding whitespace such as a trailing newline is not part of the token; a file of only
  // whitespace leaves it empty and fails below.
  c.auth_token = std::string(base::trim_unicode(*auth_text));
  // An empty token would let any caller in and would make the grant key derivable by anyone.
  if (c.auth_token.empty()) return std::unexpected("auth token is empty");

  auto model = load_model_config();
  if (!model) return std::unexpected(model.error());
  c.model = std::move(*model);
  return c;
}

}  // namespace zavik::worker
