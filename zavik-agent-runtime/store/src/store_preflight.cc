#include "zavik/runtime/store_preflight.h"

#include <system_error>
#include <utility>

namespace zavik::runtime {
namespace {

std::filesystem::path temporary_backup_path(const std::filesystem::path& backup) {
  std::filesystem::path tmp = backup;
  tmp += ".tmp";
  return tmp;
}

StorePreflightError store_failure(StoreError error) {
  return StorePreflightError{StorePreflightError::Kind::Store, std::move(error)};
}

StorePreflightError not_replaceable() {
  return StorePreflightError{StorePreflightError::Kind::BackupNotReplaceable, StoreError::binding_mismatch()};
}

// Removes the temporary copy when the start-up does not get as far as installing it.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::filesystem::path path_with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path result = path;
  result.replace_extension(std::filesystem::path(std::string(extension)));
  return result;
}

std::filesystem::path preflight_backup_path(const std::filesystem::path& store_path) {
  return path_with_extension(store_path, "preflight.bak");
}

std::expected<std::shared_ptr<SessionStore>, StorePreflightError> preflight_session_store(
    const std::filesystem::path& store_path, std::string_view project_id, std::string_view root_fingerprint,
    std::string_view worker_id) {
  const std::filesystem::path backup = preflight_backup_path(store_path);
  std::error_code ec;

  // A copy left by an interrupted start would make VACUUM INTO refuse its target.
  const std::filesystem::path tmp_path = temporary_backup_path(backup);
  std::filesystem::remove(tmp_path, ec);
  if (ec) return std::unexpected(not_replaceable());
  TemporaryFile tmp(tmp_path);

  // A path that cannot even be looked at is left to the open, which reports the database
  // layer's error for it.
  const bool existed = std::filesystem::exists(store_path, ec) && !ec;
  if (existed) {
    // Copied before the open, so the backup shows the store as it was before any migration.
    if (auto r = backup_store_file(store_path, tmp.path()); !r) return std::unexpected(store_failure(std::move(r.error())));
  }

  auto store = open_session_store(store_path, project_id, root_fingerprint, worker_id);
  if (!store) return std::unexpected(store_failure(std::move(store.error())));
  if (auto r = (*store)->check_store_integrity(); !r) return std::unexpected(store_failure(std::move(r.error())));
  if (!existed) {
    if (auto r = (*store)->backup_open_store(tmp.path()); !r) return std::unexpected(store_failure(std::move(r.error())));
  }

  std::filesystem::rename(tmp.path(), backup, ec);
  if (ec) return std::unexpected(not_replaceable());
  tmp.release();
  return std::move(*store);
}

}  // namespace zavik::runtime
