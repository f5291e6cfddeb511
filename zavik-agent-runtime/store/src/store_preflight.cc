#include "zavik/runtime/store_preflight.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/uuid.h"

namespace zavik::runtime {
namespace {

namespace fs = std::filesystem;

StorePreflightError store_failure(StoreError error) {
  return StorePreflightError{StorePreflightError::Kind::Store, std::move(error), {}};
}

StorePreflightError not_replaceable() {
  return StorePreflightError{StorePreflightError::Kind::BackupNotReplaceable, StoreError::binding_mismatch(), {}};
}

// A new file that could not be made in the store's folder: a folder that refuses writes is
// named as such; anything else stays the backup's configuration failure.
StorePreflightError not_created(const std::error_code& ec, const fs::path& folder) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system) {
    return StorePreflightError{StorePreflightError::Kind::FolderNotWritable, StoreError::binding_mismatch(), folder};
  }
  return not_replaceable();
}

// The exclusive lock on the lock file beside the store, released when the descriptor closes
// (also when the process dies, so a crashed start never blocks the next one).
class PreflightLock {
 public:
  static std::expected<PreflightLock, std::error_code> acquire(const fs::path& path) {
    PreflightLock lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd_ < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    while (::flock(lock.fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return lock;
  }
  PreflightLock(PreflightLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PreflightLock& operator=(PreflightLock&&) = delete;
  ~PreflightLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit PreflightLock(int fd) : fd_(fd) {}
  int fd_;
};

// This start's own temporary copy: created empty and exclusively under a fresh name (VACUUM
// INTO accepts an empty file), and removed unless it was installed as the backup.
class TemporaryBackup {
 public:
  static std::expected<TemporaryBackup, std::error_code> create(const fs::path& backup) {
    fs::path path = backup;
    path += ".tmp-" + base::uuid_v7();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    ::close(fd);
    return TemporaryBackup(std::move(path));
  }
  TemporaryBackup(TemporaryBackup&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryBackup& operator=(TemporaryBackup&&) = delete;
  ~TemporaryBackup() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  explicit TemporaryBackup(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Removes the temporary copies that interrupted starts left beside the backup. Called with the
// preflight lock held, so no start that is still running owns any of them.
std::expected<void, std::error_code> remove_leftover_copies(const fs::path& backup) {
  const std::string prefix = backup.filename().string() + ".tmp";
  std::error_code ec;
  for (fs::directory_iterator it(backup.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (name != prefix && name.rfind(prefix + "-", 0) != 0) continue;
    fs::remove(it->path(), ec);
    if (ec) return std::unexpected(ec);
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

fs::path path_with_extension(const fs::path& path, std::string_view extension) {
  fs::path result = path;
  result.replace_extension(fs::path(std::string(extension)));
  return result;
}

fs::path preflight_backup_path(const fs::path& store_path) { return path_with_extension(store_path, "preflight.bak"); }

fs::path preflight_lock_path(const fs::path& store_path) { return path_with_extension(store_path, "preflight.lock"); }

std::expected<std::shared_ptr<SessionStore>, StorePreflightError> preflight_session_store(
    const fs::path& store_path, std::string_view project_id, std::string_view root_fingerprint,
    std::string_view worker_id) {
  const fs::path backup = preflight_backup_path(store_path);
  std::error_code ec;

  // The lock file needs the store's folder; a folder that cannot be made (or a non-folder in
  // its place) is the store open's own failure.
  if (store_path.has_parent_path()) {
    fs::create_directories(store_path.parent_path(), ec);
    if (ec || !fs::is_directory(store_path.parent_path(), ec)) {
      return std::unexpected(store_failure(StoreError::binding_mismatch()));
    }
  }
  // A second start on the same store waits here until the first has opened, checked and
  // backed up the store, so two starts never copy, create or migrate it at the same time.
  const fs::path folder = store_path.parent_path();
  auto lock = PreflightLock::acquire(preflight_lock_path(store_path));
  if (!lock) return std::unexpected(not_created(lock.error(), folder));

  if (!remove_leftover_copies(backup)) return std::unexpected(not_replaceable());
  auto tmp = TemporaryBackup::create(backup);
  if (!tmp) return std::unexpected(not_created(tmp.error(), folder));

  // A path that cannot even be looked at is left to the open, which reports the database
  // layer's error for it.
  const bool existed = fs::exists(store_path, ec) && !ec;
  if (existed) {
    // Copied before the open, so the backup shows the store as it was before any migration.
    if (auto r = backup_store_file(store_path, tmp->path()); !r) return std::unexpected(store_failure(std::move(r.error())));
  }

  auto store = open_session_store(store_path, project_id, root_fingerprint, worker_id);
  if (!store) return std::unexpected(store_failure(std::move(store.error())));
  if (auto r = (*store)->check_store_integrity(); !r) return std::unexpected(store_failure(std::move(r.error())));
  if (!existed) {
    if (auto r = (*store)->backup_open_store(tmp->path()); !r) return std::unexpected(store_failure(std::move(r.error())));
  }

  fs::rename(tmp->path(), backup, ec);
  if (ec) return std::unexpected(not_replaceable());
  tmp->release();
  return std::move(*store);
}

}  // namespace zavik::runtime
