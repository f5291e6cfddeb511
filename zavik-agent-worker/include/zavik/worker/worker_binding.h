// The binding checks that run first when the worker state is built: identity fields not blank,
// the model configuration's values and endpoint, the project root canonicalised and matched
// against its fingerprint, the session store path resolved and kept outside the root.
//
// Pure functions over their arguments and the file system: any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "zavik/worker/worker_config.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {

// The configuration with the project root canonicalised and the store path resolved, or the
// first failed check.
std::expected<WorkerConfig, WorkerError> validate_worker_binding(WorkerConfig config);

// SHA-256 (64 lowercase hexadecimal digits) of the canonical root's text with every "\\?\"
// removed and the whole text lowercased with the full Unicode mapping.
std::string project_root_fingerprint(const std::filesystem::path& canonical_root);

// A relative path joined onto the working folder; its parent must exist and is canonicalised;
// its last component must be a file name.
std::expected<std::filesystem::path, WorkerError> resolve_store_path(
    const std::filesystem::path& path);

// True when the model configuration's base URL is acceptable for its provider id.
bool check_model_endpoint(const ModelConfig& model);

}  // namespace zavik::worker
