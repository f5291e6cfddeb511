/*
 * Locates the local API sidecar, opens a private log for its output and builds the environment the
 * child starts with. find_local_api_sidecar tries TALVO_API_SIDECAR, then the resource folder,
 * then the executable's folder, and skips the last two when is_dev_build marks the path as a debug
 * build. open_sidecar_log makes its folder through create_private_folder. Both narrow group and
 * other permission bits on entries the effective user owns.
 */
#include "talvo/shell/local_api_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/utf8.h"
#include "platform/system_error.h"

namespace talvo::shell {
namespace fs = std::filesystem;

std::string log_folder_failed(const fs::path& folder, std::string_view error) {
  return "无法创建 sidecar 日志目录 " + display_path(folder) + "：" + std::string(error);
}

std::string log_file_failed(const fs::path& file, std::string_view error) {
  return "无法打开 sidecar 日志 " + display_path(file) + "：" + std::string(error);
}

// Answers from the first component after a "target" that is not empty, "." or another "target":
// "/w/target/debug/app" gives true, "/w/target/release/app" gives false, and a path with nothing
// after "target" gives false.
bool is_dev_build(const fs::path& path) {
  bool after_target = false;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;  // "a//b" and "a/./b" name the same folders
    if (name == "target") {
      after_target = true;
    } else if (after_target) {
      return name == "debug";
    }
  }
  return false;
}

std::string display_path(const fs::path& path) { return base::to_utf8_lossy(path.native()); }

std::expected<fs::path, std::string> repository_root(const platform::Environment& env,
                                                     const platform::PathService& paths) {
  if (auto root = env.non_blank("TALVO_REPO_ROOT")) return fs::path(*root);
  auto cwd = paths.current_dir();
  if (!cwd) return std::unexpected(std::string(kRepositoryRootUnresolved) + cwd.error().message);
  return *cwd;
}

// Tries mkdir with mode 0700 on each prefix in turn, so "/a/b" tries "/", "/a" and "/a/b"; folders
// that already exist keep their modes, and any error other than EEXIST stops the walk.
std::error_code create_private_folder(const fs::path& folder) {
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::error_code(errno, std::generic_category());
    }
  }
  struct stat st;
  // EEXIST also covers a file in the way, so this stat, which follows symlinks, checks that the
  // result really is a folder.
  if (::stat(folder.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // Only a folder of ours is narrowed; a failure leaves it as it was.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), 0700);
  return {};
}

std::expected<platform::UniqueFd, std::string> open_sidecar_log(const fs::path& file) {
  const fs::path folder = file.parent_path();
  // A bare file name has no parent, so no folder is made.
  if (!folder.empty()) {
    if (std::error_code ec = create_private_folder(folder)) {
      return std::unexpected(
          log_folder_failed(folder, platform::SystemError::from_errno(ec.value()).message));
    }
  }
  // Appending descriptors let start_sidecar open this path twice, once for stdout and once for
  // stderr, and write both into one file; mode 0600 applies only when the file is new.
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(log_file_failed(file, platform::SystemError::from_errno(errno).message));
  }
  // A log an earlier run created readable by others is narrowed too.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    (void)::fchmod(fd.get(), 0600);
  }
  return fd;
}

namespace {

// A regular file, symlinks followed (a folder or a dangling link is not one).
bool is_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Only a TALVO_API_SIDECAR that is set but wrong is an error; nullopt means no sidecar was found,
// and the runtime then falls back to the Node server.
std::expected<std::optional<SidecarChoice>, std::string> find_local_api_sidecar(
    const platform::Environment& env, const platform::PathService& paths) {
  if (auto named = env.non_blank("TALVO_API_SIDECAR")) {
    fs::path path(*named);
    if (!is_file(path)) return std::unexpected(std::string(kSidecarNotAFile) + *named);
    if (!path.has_filename()) return std::unexpected(std::string(kSidecarNoParent) + *named);
    // A bare file name lives in the current folder.
    fs::path root = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return SidecarChoice{runtime_source::kEnv, path, root};
  }
  if (auto resources = paths.resource_dir(); resources && !is_dev_build(*resources)) {
    // kSidecarTargetName is tried first, and the resource folder becomes the root.
    for (std::string_view name : {kSidecarTargetName, kSidecarName}) {
      fs::path candidate = *resources / name;
      if (is_file(candidate))
        return SidecarChoice{runtime_source::kResourceDir, candidate, *resources};
    }
  }
  if (auto exe = paths.current_exe(); exe && !is_dev_build(*exe) && exe->has_parent_path()) {
    fs::path candidate = exe->parent_path() / kSidecarName;
    if (is_file(candidate)) {
      return SidecarChoice{runtime_source::kInstalledApp, candidate, exe->parent_path()};
    }
  }
  return std::nullopt;
}

platform::EnvVariables local_api_child_environment(const platform::Environment& env,
                                                   const LocalApiSettings& settings,
                                                   const SidecarChoice* sidecar,
                                                   std::string_view vault_key) {
  const std::string port = std::to_string(settings.port);
  platform::EnvVariables vars;
  // The sidecar's folder is passed as repository root only when the parent environment does not
  // already carry TALVO_REPO_ROOT.
  if (sidecar != nullptr && !env.text("TALVO_REPO_ROOT")) {
    vars.emplace_back("TALVO_REPO_ROOT", sidecar->root.native());
  }
  // One port text goes out under both names: port 43127 gives PORT=43127 and TALVO_API_PORT=43127.
  vars.emplace_back("PORT", port);
  vars.emplace_back("TALVO_API_PORT", port);
  if (sidecar != nullptr) vars.emplace_back("TALVO_SECRET_STORE_KEY", std::string(vault_key));
  vars.emplace_back("TALVO_DESKTOP_BRIDGE_SECRET", settings.bridge_secret);
  vars.emplace_back("TALVO_DESKTOP_BRIDGE_EPOCH", settings.bridge_epoch);
  return vars;
}

}  // namespace talvo::shell
