// The pieces of starting the local API child: where its executable is found, which variables
// it gets, where its output goes, and the texts of every failure on the way.
//
// Search order for the packaged sidecar:
//   1. TALVO_API_SIDECAR (UTF-8 and not blank; used untrimmed): must name an existing file,
//      else the start fails and no other place is tried;
//   2. the resource folder: "talvo-api-sidecar-x86_64-unknown-linux-gnu", then
//      "talvo-api-sidecar";
//   3. "talvo-api-sidecar" beside the shell's executable.
// Places 2 and 3 are skipped for a development build. With no sidecar the development Node
// server runs ("npm run server" through /bin/sh in the repository root), but only for a
// development build or with TALVO_REPO_ROOT set: a packaged shell never runs npm in whatever
// folder it happened to start in.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/environment.h"
#include "platform/path_service.h"
#include "platform/unique_fd.h"
#include "talvo/shell/local_api_settings.h"
#include "talvo/shell/local_api_startup_diagnostic.h"

namespace talvo::shell {

inline constexpr std::string_view kSidecarTargetName = "talvo-api-sidecar-x86_64-unknown-linux-gnu";
inline constexpr std::string_view kSidecarName = "talvo-api-sidecar";
inline constexpr std::string_view kSidecarLogName = "talvo-api-sidecar.log";
// Log folder inside the temporary folder when neither application folder resolves.
inline constexpr std::string_view kFallbackLogFolder = "Talvo Project Agent";

// Texts of the start, the checks and the stop.
inline constexpr std::string_view kProcessLockPoisoned = "Local API process lock was poisoned";
inline constexpr std::string_view kUnableToInspect = "Unable to inspect local API process: ";
inline constexpr std::string_view kExitedBeforeHealthy =
    "Local API process exited before becoming healthy: ";
inline constexpr std::string_view kSidecarNotAFile =
    "TALVO_API_SIDECAR does not point to an executable file: ";
inline constexpr std::string_view kSidecarNoParent =
    "TALVO_API_SIDECAR parent directory cannot be resolved: ";
inline constexpr std::string_view kSidecarStartFailed = "Failed to start packaged API sidecar: ";
inline constexpr std::string_view kRepositoryRootUnresolved =
    "Unable to resolve repository root for local API startup: ";
inline constexpr std::string_view kNodeStartFailed =
    "Failed to start local Node API with `npm run server`: ";
inline constexpr std::string_view kNoPackagedSidecar =
    "No packaged API sidecar was found; set TALVO_API_SIDECAR, or TALVO_REPO_ROOT for a "
    "development API";
// Log folder and log file failures: folder or file, then the system's error.
std::string log_folder_failed(const std::filesystem::path& folder, std::string_view error);
std::string log_file_failed(const std::filesystem::path& file, std::string_view error);

// Diagnostic messages of a start.
inline constexpr std::string_view kWaitingForExternal =
    "等待显式配置的开发期外部内核完成 HMAC 身份校验。";
inline constexpr std::string_view kPreparingSidecar = "准备启动 packaged API sidecar。";
inline constexpr std::string_view kPreparingNode = "准备启动开发期 Node API：npm run server。";

// True for a path inside a development build's output: after a "target" component, the first
// component that is not "target" is exactly "debug".
bool is_dev_build(const std::filesystem::path& path);

// A path as the shell shows it (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

// TALVO_REPO_ROOT (UTF-8, not blank; used untrimmed), else the current folder.
std::expected<std::filesystem::path, std::string> repository_root(
    const platform::Environment& env, const platform::PathService& paths);

// Creates the folder and its missing ancestors, each only for this user (0700), and makes the
// folder itself 0700 should an earlier run have left it open to others. What the shell keeps
// there (the sidecar's log, the vault key's lock, the pages' data) is this user's alone.
std::error_code create_private_folder(const std::filesystem::path& folder);

// Creates the file's folder (create_private_folder), then opens the file for appending, for
// this user alone (0600, also when an earlier run left it readable by others).
std::expected<platform::UniqueFd, std::string> open_sidecar_log(const std::filesystem::path& file);

struct SidecarChoice {
  std::string_view source;     // a runtime_source word
  std::filesystem::path path;  // the executable
  std::filesystem::path root;  // the folder that goes with it
};

// The packaged sidecar in search order; nothing when there is none; an error when
// TALVO_API_SIDECAR names no file.
std::expected<std::optional<SidecarChoice>, std::string> find_local_api_sidecar(
    const platform::Environment& env, const platform::PathService& paths);

// The variables a child gets on top of the shell's: the sidecar's (with the secret-vault key,
// and TALVO_REPO_ROOT unless the shell has a UTF-8 one), or the Node server's (`sidecar` null).
platform::EnvVariables local_api_child_environment(const platform::Environment& env,
                                                   const LocalApiSettings& settings,
                                                   const SidecarChoice* sidecar,
                                                   std::string_view vault_key);

}  // namespace talvo::shell
