// The worker's whole configuration, read once at start-up from the ZAVIK_WORKER_ environment
// variables, the auth-token file and, optionally, the model configuration document.
//
// Plain values; load_worker_config reads the process environment and is called once, before
// any other thread exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavik/runtime/permission_grant.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/runtime/tool_enums.h"

namespace zavik::worker {

// The model configuration document (the file named by ZAVIK_WORKER_MODEL_CONFIG).
struct ModelConfig {
  std::string provider;
  std::string base_url;
  std::string model_id;
  // The tools offered to the model and registered for execution, in document order.
  std::vector<runtime::ToolDescriptor> tools;
  std::optional<double> input_usd_per_million_tokens;
  std::optional<double> output_usd_per_million_tokens;
  std::optional<std::uint64_t> context_window_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> timeout_ms;
  std::vector<std::string> allowed_origins;
  // What the model accepts and can do, in document order; absent gives {Text}.
  std::vector<runtime::ModelCapability> capabilities = {runtime::ModelCapability::Text};
  // The worker's own signed permission grant (well formed only: signature, expiry and scope
  // are checked by the tool runtime).
  runtime::PermissionGrant permission_grant;
};

struct WorkerConfig {
  std::optional<ModelConfig> model;
  std::string worker_id;
  std::string tenant_id;
  std::string user_id;
  std::string role;
  std::string membership_version;
  std::string project_id;
  std::filesystem::path project_root;
  std::string root_fingerprint;
  std::filesystem::path session_store;
  std::string auth_token;
  std::optional<std::string> team_id;
};

// The whole configuration, or the error text that follows "worker configuration failed: ".
std::expected<WorkerConfig, std::string> load_worker_config();
// A variable's value unchanged; "missing NAME" when unset or not valid UTF-8.
std::expected<std::string, std::string> required_env_var(const char* name);
// nullopt when ZAVIK_WORKER_MODEL_CONFIG is unset or not valid UTF-8.
std::expected<std::optional<ModelConfig>, std::string> load_model_config();
// Reads a model configuration document (the bytes of the file).
std::expected<ModelConfig, std::string> read_model_config(std::string_view document);

}  // namespace zavik::worker
