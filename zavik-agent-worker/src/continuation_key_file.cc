#include "zavik/worker/continuation_key_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/uuid.h"
#include "zavik/runtime/store_preflight.h"

namespace zavik::worker {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kKeyMode = 0600;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Wipes a copy of key bytes when it goes out of scope.
class Wiped {
 public:
  explicit Wiped(runtime::ContinuationKey& bytes) : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { ::explicit_bzero(bytes_.data(), bytes_.size()); }

 private:
  runtime::ContinuationKey& bytes_;
};

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string about(const fs::path& path, std::string_view what) {
  return "project continuation key file " + path.string() + " " + std::string(what);
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why a file found at the key's path is not acceptable as the key, or "" when it is.
std::string refusal(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return about(path, "is a symbolic link");
  if (!S_ISREG(st.st_mode)) return about(path, "is not a regular file");
  if ((st.st_mode & 07777) != kKeyMode) {
    return about(path, "must have mode 0600, not " + mode_text(st.st_mode));
  }
  if (st.st_size != static_cast<off_t>(sizeof(runtime::ContinuationKey))) {
    return about(path, "must hold exactly 32 bytes, not " + std::to_string(st.st_size));
  }
  return {};
}

enum class Found { Key, Absent, Refused };

// Reads the key file without following a link and without blocking on a FIFO in its place.
Found read_key(const fs::path& path, runtime::ContinuationKey& key, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    const int err = errno;
    if (err == ENOENT) return Found::Absent;
    // A link (O_NOFOLLOW), a socket or a file we may not open: say which.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) error = refusal(path, st);
    if (error.empty()) error = about(path, "cannot be read: " + os_error(err));
    return Found::Refused;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = about(path, "cannot be read: " + os_error(errno));
    return Found::Refused;
  }
  error = refusal(path, st);
  if (!error.empty()) return Found::Refused;
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::pread(fd.get(), key.data() + got, key.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = about(path, "cannot be read: " + os_error(errno));
      return Found::Refused;
    }
    if (n == 0) {
      error = about(path, "must hold exactly 32 bytes, not " + std::to_string(got));
      return Found::Refused;
    }
    got += static_cast<std::size_t>(n);
  }
  return Found::Key;
}

// Removes temporary files that an interrupted creation left beside the key. Called under the
// start-up lock, so no creation in progress owns any of them.
void remove_leftover_copies(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) fs::remove(it->path(), ec);
  }
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class Created { Key, Exists, Failed };

// Writes a fresh key to a temporary file of its own and links it into place only when it is
// whole and on disk, so a crash never leaves a short key file behind and an existing file is
// never replaced.
Created create_key(const fs::path& path, runtime::ContinuationKey& key, std::string& error) {
  remove_leftover_copies(path);
  fs::path tmp = path;
  tmp += ".tmp-" + base::uuid_v7();
  const auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    error = about(path, "cannot be created: " + os_error(err));
    return Created::Failed;
  };
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyMode));
    if (!fd.ok()) {
      error = about(path, "cannot be created: " + os_error(errno));
      return Created::Failed;
    }
    // The umask may have taken bits away from the mode; the file must be exactly 0600.
    if (::fchmod(fd.get(), kKeyMode) != 0) return fail(errno);
    if (!base::fill_random(key)) {
      ::unlink(tmp.c_str());
      error = about(path, "cannot be created: the system's random generator failed");
      return Created::Failed;
    }
    if (!write_all(fd.get(), key.data(), key.size())) return fail(errno != 0 ? errno : EIO);
    if (::fsync(fd.get()) != 0) return fail(errno);
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return Created::Exists;
    error = about(path, "cannot be created: " + os_error(err));
    return Created::Failed;
  }
  ::unlink(tmp.c_str());
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok() || ::fsync(dir.get()) != 0) {
    error = about(path, "cannot be created: " + os_error(errno));
    return Created::Failed;
  }
  return Created::Key;
}

}  // namespace

fs::path continuation_key_path(const fs::path& store_path) {
  return runtime::path_with_extension(store_path, "continuation.key");
}

std::expected<runtime::ContinuationKey, std::string> provision_continuation_key(const fs::path& store_path) {
  const fs::path path = continuation_key_path(store_path);
  // The lock that serialises the store's start-ups; released when the descriptor closes.
  Fd lock(::open(runtime::preflight_lock_path(store_path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.ok()) return std::unexpected(about(path, "cannot be provisioned: " + os_error(errno)));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(about(path, "cannot be provisioned: " + os_error(errno)));
  }

  runtime::ContinuationKey key{};
  Wiped wiped(key);
  std::string error;
  // Twice at most: a file that appears between the look and the link (made by something that
  // does not take the lock) is then read like any existing one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (read_key(path, key, error)) {
      case Found::Key:
        return key;
      case Found::Refused:
        return std::unexpected(std::move(error));
      case Found::Absent:
        break;
    }
    switch (create_key(path, key, error)) {
      case Created::Key:
        return key;
      case Created::Failed:
        return std::unexpected(std::move(error));
      case Created::Exists:
        break;
    }
  }
  return std::unexpected(about(path, "cannot be created: it appeared and vanished again"));
}

}  // namespace zavik::worker
