#include "zavik/runtime/artifact_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "zavik/runtime/store_preflight.h"

namespace zavik::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS artifact_staging (
  artifact_id TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL,
  staged_path TEXT NOT NULL,
  adopted_path TEXT,
  created_at_ms INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStagedSuffix = ".staged";

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A UUID version 7 as 32 lowercase hexadecimal digits.
std::string uuid_hex() {
  std::string id = base::uuid_v7();
  std::erase(id, '-');
  return id;
}

// One name inside a folder: not empty, not "." or "..", and free of anything that could make
// it a path (either separator, NUL, which the system would cut the name at).
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Path as stored text: valid UTF-8 is kept, every invalid sequence becomes U+FFFD.
std::string path_text(const fs::path& path) { return base::to_utf8_lossy(path.native()); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, reporting the close's own failure (a delayed write error shows up here).
  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }

 private:
  int fd_;
};

std::expected<Fd, std::error_code> open_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  return fd;
}

// The components of a folder given relative to the project root, each a plain name; empty
// components (a trailing separator) are skipped. None for an absolute path, "." or "..".
std::optional<std::vector<std::string>> relative_components(const fs::path& folder) {
  if (folder.has_root_path()) return std::nullopt;
  std::vector<std::string> out;
  for (const fs::path& part : folder) {
    if (part.empty()) continue;
    if (!is_plain_name(part.native())) return std::nullopt;
    out.push_back(part.native());
  }
  return out;
}

// Opens (creating it when missing) the folder `name` directly inside `dir`. A link or any other
// non-folder there is refused rather than followed, so the walk can never leave the folder it
// started from.
std::expected<Fd, ArtifactError> enter_folder(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(ArtifactError::io(last_error()));
  }
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(ArtifactError::invalid_path());
    return std::unexpected(ArtifactError::io(last_error()));
  }
  return fd;
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd) {
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

// Reads the regular file `name` in the folder `dir` without following a link.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file_at(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(last_error());
  return read_all(fd.get());
}

// Moves `from` to `to` within `dir` only when nothing exists at `to`.
int rename_no_replace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::linkat(dir, from, dir, to, 0) != 0) return -1;
  ::unlinkat(dir, from, 0);
  return 0;
}

enum class Placed { Written, Exists };

// `place_file` for file systems without unnamed files: the bytes go to a temporary name first,
// flushed to the device, then renamed into place without replacing anything, and the folder
// flushed. On every failure, and when `name` exists already, the temporary file is removed; a
// process killed meanwhile leaves it behind, though.
std::expected<Placed, std::error_code> place_file_renamed(int dir, const std::string& name,
                                                          std::span<const std::uint8_t> bytes) {
  const std::string temp = ".tmp-" + uuid_hex();
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return std::unexpected(last_error());
  std::error_code error = write_all(fd.get(), bytes);
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  if (const std::error_code closed = fd.close(); !error) error = closed;
  if (!error && rename_no_replace(dir, temp.c_str(), name.c_str()) != 0) {
    if (errno == EEXIST) {
      ::unlinkat(dir, temp.c_str(), 0);
      return Placed::Exists;
    }
    error = last_error();
  }
  if (error) {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(error);
  }
  if (::fsync(dir) != 0) {
    const std::error_code sync_error = last_error();
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(sync_error);
  }
  return Placed::Written;
}

// Writes `bytes` to the new file `name` in the folder `dir` so that no name ever shows a file
// that is not complete: the bytes go to an unnamed file in the folder (O_TMPFILE), are flushed
// to the device, and only then is the file linked in under `name` (failing, replacing nothing,
// when the name exists) and the folder flushed. A failure, or a process killed at any point
// before the link, leaves nothing: the system frees an unnamed file with its last descriptor.
std::expected<Placed, std::error_code> place_file(int dir, const std::string& name,
                                                  std::span<const std::uint8_t> bytes) {
  Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return place_file_renamed(dir, name, bytes);
    return std::unexpected(last_error());
  }
  std::error_code error = write_all(fd.get(), bytes);
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  if (error) return std::unexpected(error);
  // Linking through the descriptor's /proc entry needs no privilege (AT_EMPTY_PATH would).
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return Placed::Exists;
    const std::error_code link_error = last_error();
    if (link_error == std::errc::no_such_file_or_directory && ::access("/proc/self/fd", F_OK) != 0) {
      return place_file_renamed(dir, name, bytes);  // no /proc to link through
    }
    return std::unexpected(link_error);
  }
  error = fd.close();
  if (!error && ::fsync(dir) != 0) error = last_error();
  if (error) {
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(error);
  }
  return Placed::Written;
}

// Milliseconds since the Unix epoch as stored; none before the epoch.
std::optional<std::int64_t> clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (since.count() < 0 || ms < 0) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::string staged_name(std::string_view artifact_id) {
  std::string name(artifact_id);
  name += kStagedSuffix;
  return name;
}

ArtifactError sql_error(sqlite::Error error) { return ArtifactError::sqlite(std::move(error)); }

}  // namespace

fs::path artifact_staging_folder(const fs::path& store_path) {
  return path_with_extension(store_path, "artifact-staging");
}

ArtifactStaging::ArtifactStaging(PassKey, fs::path root, sqlite::Db db)
    : root_(std::move(root)), db_(std::move(db)) {}

std::expected<std::shared_ptr<ArtifactStaging>, ArtifactError> open_artifact_staging(
    const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ArtifactError::io(ec));
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ArtifactError::io(ec));
  auto db = sqlite::Db::open(root / "staging.db");
  if (!db) return std::unexpected(sql_error(std::move(db.error())));
  if (auto schema = db->execute_schema_batch(kSchema); !schema) {
    return std::unexpected(sql_error(std::move(schema.error())));
  }
  return std::make_shared<ArtifactStaging>(ArtifactStaging::PassKey{}, std::move(root), std::move(*db));
}

std::expected<StagedArtifact, ArtifactError> ArtifactStaging::stage_artifact(
    std::span<const std::uint8_t> bytes) {
  StagedArtifact staged{"artifact_" + uuid_hex(), base::sha256_hex(bytes)};
  const std::string name = staged_name(staged.artifact_id);

  auto dir = open_folder(root_);
  if (!dir) return std::unexpected(ArtifactError::io(dir.error()));
  auto placed = place_file(dir->get(), name, bytes);
  if (!placed) return std::unexpected(ArtifactError::io(placed.error()));
  if (*placed == Placed::Exists) {
    return std::unexpected(ArtifactError::io(std::make_error_code(std::errc::file_exists)));
  }

  // From here a failure removes the file again: no row will ever name it.
  auto recorded = [&]() -> std::expected<void, ArtifactError> {
    auto db = db_.lock();
    if (!db) return std::unexpected(ArtifactError::invalid_path());
    const std::optional<std::int64_t> now = clock_ms();
    if (!now) return std::unexpected(ArtifactError::invalid_path());
    auto inserted = (*db)->execute(
        "INSERT INTO artifact_staging(artifact_id, sha256, staged_path, created_at_ms) VALUES(?1, ?2, ?3, ?4)",
        staged.artifact_id, staged.sha256, path_text(root_ / name), *now);
    if (!inserted) return std::unexpected(sql_error(std::move(inserted.error())));
    return {};
  }();
  if (!recorded) {
    ::unlinkat(dir->get(), name.c_str(), 0);
    return std::unexpected(std::move(recorded.error()));
  }
  return staged;
}

std::expected<fs::path, ArtifactError> ArtifactStaging::adopt_staged_artifact(
    std::string_view artifact_id, const fs::path& project_root, const fs::path& folder,
    std::string_view file_name) {
  if (!is_plain_name(file_name)) return std::unexpected(ArtifactError::invalid_path());
  const auto components = relative_components(folder);
  if (!components) return std::unexpected(ArtifactError::invalid_path());

  // The root is the one place links are followed: it is the project the worker was given. From
  // there the destination is walked one component at a time, and every later file operation
  // goes through the descriptor of the last folder, so a link planted anywhere below the root
  // (by a cloned repository, or swapped in meanwhile) cannot redirect the write.
  std::error_code ec;
  fs::path target = fs::canonical(project_root, ec);
  if (ec) return std::unexpected(ArtifactError::io(ec));
  auto dir = open_folder(target);
  if (!dir) return std::unexpected(ArtifactError::io(dir.error()));
  for (const std::string& component : *components) {
    auto next = enter_folder(dir->get(), component);
    if (!next) return std::unexpected(std::move(next.error()));
    *dir = std::move(*next);
    target /= component;
  }
  target /= std::string(file_name);

  auto db = db_.lock();
  if (!db) return std::unexpected(ArtifactError::invalid_path());

  // The row's statement is finished before the write transaction below begins: a connection
  // still reading cannot wait for the write lock, and SQLite would answer BEGIN IMMEDIATE with
  // SQLITE_BUSY at once instead of waiting out another connection's lock.
  std::expected<std::string, sqlite::Error> sha256;
  std::expected<std::optional<std::string>, sqlite::Error> adopted;
  {
    auto row = (*db)->query_row(
        "SELECT sha256, staged_path, adopted_path FROM artifact_staging WHERE artifact_id = ?1",
        artifact_id);
    if (!row) {
      if (row.error().kind == sqlite::Error::Kind::NoRows) {
        return std::unexpected(ArtifactError::unknown_artifact());
      }
      return std::unexpected(sql_error(std::move(row.error())));
    }
    sha256 = row->text(0);
    adopted = row->optional_text(2);
  }
  if (!sha256) return std::unexpected(sql_error(std::move(sha256.error())));
  if (!adopted) return std::unexpected(sql_error(std::move(adopted.error())));
  if (*adopted) {
    // The row holds the path as text, with invalid UTF-8 replaced, so the target is compared
    // in the same form. The answer is the real path, which the text cannot always give back.
    if (fs::path(**adopted) == fs::path(path_text(target))) return target;
    return std::unexpected(ArtifactError::already_adopted());
  }

  // The staged file is always "<id>.staged" directly in the root, whatever text the row
  // carries, so a row can never point adoption at a file elsewhere.
  if (!is_plain_name(artifact_id)) return std::unexpected(ArtifactError::invalid_path());
  const std::string staged = staged_name(artifact_id);
  auto root = open_folder(root_);
  if (!root) return std::unexpected(ArtifactError::io(root.error()));
  auto bytes = read_file_at(root->get(), staged.c_str());
  if (!bytes) return std::unexpected(ArtifactError::io(bytes.error()));
  if (base::sha256_hex(*bytes) != *sha256) return std::unexpected(ArtifactError::hash_mismatch());

  const std::string name(file_name);
  auto placed = place_file(dir->get(), name, *bytes);
  if (!placed) return std::unexpected(ArtifactError::io(placed.error()));
  if (*placed == Placed::Exists) {
    // Only a regular file holding exactly the staged bytes counts as the adopted copy.
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(ArtifactError::io(last_error()));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(ArtifactError::invalid_path());
    auto existing = read_file_at(dir->get(), name.c_str());
    if (!existing) return std::unexpected(ArtifactError::io(existing.error()));
    if (base::sha256_hex(*existing) != *sha256) {
      return std::unexpected(ArtifactError::hash_mismatch());
    }
  }

  auto tx = sqlite::Transaction::begin_immediate(**db);
  if (!tx) return std::unexpected(sql_error(std::move(tx.error())));
  auto updated = (*db)->execute(
      "UPDATE artifact_staging SET adopted_path = ?1 WHERE artifact_id = ?2 AND adopted_path IS NULL",
      path_text(target), artifact_id);
  if (!updated) return std::unexpected(sql_error(std::move(updated.error())));
  if (auto done = tx->commit(); !done) return std::unexpected(sql_error(std::move(done.error())));

  if (::unlinkat(root->get(), staged.c_str(), 0) != 0) {
    return std::unexpected(ArtifactError::io(last_error()));
  }
  return target;
}

std::expected<std::uint64_t, ArtifactError> ArtifactStaging::sweep_unadopted_artifacts(
    std::uint64_t cutoff_ms) {
  auto db = db_.lock();
  if (!db) return std::unexpected(ArtifactError::invalid_path());
  if (cutoff_ms > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(ArtifactError::invalid_path());
  }

  std::vector<std::string> ids;
  {
    auto query = (*db)->prepare(
        "SELECT artifact_id, staged_path FROM artifact_staging WHERE adopted_path IS NULL AND created_at_ms <= ?1");
    if (!query) return std::unexpected(sql_error(std::move(query.error())));
    query->bind(1, static_cast<std::int64_t>(cutoff_ms));
    for (;;) {
      auto more = query->step();
      if (!more) return std::unexpected(sql_error(std::move(more.error())));
      if (!*more) break;
      auto id = query->text(0);
      if (!id) return std::unexpected(sql_error(std::move(id.error())));
      ids.push_back(std::move(*id));
    }
  }

  auto root = open_folder(root_);
  if (!root) return std::unexpected(ArtifactError::io(root.error()));
  auto tx = sqlite::Transaction::begin_immediate(**db);
  if (!tx) return std::unexpected(sql_error(std::move(tx.error())));
  for (const std::string& id : ids) {
    // Only "<id>.staged" in the root is ever deleted; a row whose id is no plain name has no
    // file of ours and just goes.
    if (is_plain_name(id) && ::unlinkat(root->get(), staged_name(id).c_str(), 0) != 0 &&
        errno != ENOENT) {
      return std::unexpected(ArtifactError::io(last_error()));
    }
    auto deleted = (*db)->execute("DELETE FROM artifact_staging WHERE artifact_id = ?1", id);
    if (!deleted) return std::unexpected(sql_error(std::move(deleted.error())));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(sql_error(std::move(done.error())));
  return ids.size();
}

}  // namespace zavik::runtime
