/*
 * Keeps the spent approval nonces in one guarded set and, when a path is set, persists each nonce
 * as an appended, fsynced line before adding it to that set. load_approval_replay_state reads the
 * file once into the set. check_approval_replay then looks the nonce up, appends it through
 * Impl::append and records it, all while holding one lock. Small POSIX helpers own descriptors,
 * retry writes and reads on EINTR, detect a line that was cut short, and fsync folders so that a
 * newly created file and its new folders survive a crash. The fault hook fires between append's
 * steps so that tests can throw at each point.
 */
#include "zavik/tools/approval_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/utf8.h"

namespace zavik::tools {

namespace {

constexpr std::string_view kReplayed = "approval token was replayed";
constexpr std::string_view kUnavailable = "approval replay state unavailable";

std::string errno_text(int error) { return std::generic_category().message(error); }

// Owns one descriptor and closes it on scope exit; a negative value (a failed open) is held but
// never closed, so callers test get() before using it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the file for appending, creating it when absent; `created` says whether it was made
// now (its folder entry then needs flushing too).
int open_for_append(const std::filesystem::path& path, bool& created) {
  created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // An existing file opens here; any error other than ENOENT is returned as is, leaving errno for
  // the caller's message.
  if (fd >= 0 || errno != ENOENT) return fd;
  // O_EXCL makes creation exclusive, so `created` is true only for the call that actually made the
  // file; mode 0600 limits it to the owner.
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  // Another process created it between the two calls.
  if (errno == EEXIST) return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  return fd;
}

// Whether the file's last byte is something other than "\n" (a line cut short earlier).
std::expected<bool, int> ends_inside_a_line(const std::filesystem::path& path, int append_fd) {
  struct stat st {};
  // The size comes from the append descriptor itself, and an empty file needs no separating
  // newline.
  if (::fstat(append_fd, &st) != 0) return std::unexpected(errno);
  if (st.st_size == 0) return false;
  // The append descriptor cannot read; a second, read-only one looks at the last byte.
  Fd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (reader.get() < 0) return std::unexpected(errno);
  char last = '\n';
  ssize_t n;
  do {
    // Reads the single byte at offset size minus one; for example, a 10-byte file is read at
    // offset 9.
    n = ::pread(reader.get(), &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  // A read of zero bytes (the file shrank meanwhile) counts as not cut short.
  return n == 1 && last != '\n';
}

// Loops because write may take fewer bytes than asked; an interrupted write is retried and any
// other error stops at once.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads in 64 KiB chunks until end of file; a read error other than EINTR ends it with that
// error's text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, int> sync_folder(const std::filesystem::path& folder) {
  // An empty folder stands for the current directory, which holds a bare file name; fsync on the
  // directory flushes its entries.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

struct ApprovalReplayState::Impl {
  std::optional<std::filesystem::path> path;
  // Mutable, so that the const check can lock the set and insert into it.
  mutable base::Guarded<std::unordered_set<std::string>> used;
  std::function<void(Step)> fault_hook;

  void step(Step s) const {
    if (fault_hook) fault_hook(s);
  }

  // Appends and flushes one nonce line. Runs under the lock.
  std::expected<void, std::string> append(std::string_view nonce) const {
    const std::filesystem::path folder = path->parent_path();
    // The folders made here, outermost first, so that their entries can be flushed as well.
    std::vector<std::filesystem::path> made;
    std::error_code ec;
    // Walks up from the folder, collecting ancestors that do not exist yet, and stops at the first
    // one that exists, at the root, or when existence cannot be checked; for a/b/c.log with only a
    // present, made is {a/b}.
    for (std::filesystem::path p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      if (std::filesystem::exists(p, ec) || ec) break;
      made.insert(made.begin(), p);
    }
    if (!folder.empty()) {
      std::filesystem::create_directories(folder, ec);
      if (ec) return std::unexpected(ec.message());
    }
    step(Step::FolderReady);

    bool created = false;
    Fd fd(open_for_append(*path, created));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    step(Step::FileOpen);

    auto cut_short = ends_inside_a_line(*path, fd.get());
    if (!cut_short) return std::unexpected(errno_text(cut_short.error()));
    std::string line;
    line.reserve(nonce.size() + 2);
    // A leftover partial line is ended first: a file ending in "ab" receives "\nnonce\n", so "ab"
    // stays a line of its own.
    if (*cut_short) line += '\n';
    line += nonce;
    line += '\n';
    if (auto written = write_all(fd.get(), line); !written) return std::unexpected(errno_text(written.error()));
    step(Step::LineWritten);

    if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
    // Only a newly made file needs its folder's entry flushed; each new folder's parent is flushed
    // too, so for made {a/b} folder a is synced after a/b.
    if (created) {
      if (auto synced = sync_folder(folder); !synced) return std::unexpected(errno_text(synced.error()));
      for (const std::filesystem::path& p : made) {
        if (auto synced = sync_folder(p.parent_path()); !synced) return std::unexpected(errno_text(synced.error()));
      }
    }
    step(Step::LineSynced);
    return {};
  }
};

ApprovalReplayState::ApprovalReplayState() : impl_(std::make_unique<Impl>()) {}
ApprovalReplayState::~ApprovalReplayState() = default;
ApprovalReplayState::ApprovalReplayState(ApprovalReplayState&&) noexcept = default;
ApprovalReplayState& ApprovalReplayState::operator=(ApprovalReplayState&&) noexcept = default;

const std::optional<std::filesystem::path>& ApprovalReplayState::path() const { return impl_->path; }

void ApprovalReplayState::set_fault_hook_for_testing(std::function<void(Step)> hook) {
  impl_->fault_hook = std::move(hook);
}

std::expected<ApprovalReplayState, std::string> load_approval_replay_state(const std::filesystem::path& path) {
  ApprovalReplayState state;
  state.impl_->path = path;
  struct stat st {};
  // Any stat failure yields an empty set that keeps the path, so the first check creates the file.
  if (::stat(path.c_str(), &st) != 0) return state;  // absent or unreachable: nothing spent yet

  auto text = read_whole_file(path);
  if (!text) return std::unexpected(path.string() + ": " + text.error());
  if (!base::is_valid_utf8(*text)) return std::unexpected(path.string() + ": file is not valid UTF-8");

  auto lock = state.impl_->used.lock();
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A final line without "\n" is taken whole and keeps a trailing "\r": "n1\r\nn2\r" loads n1
    // and "n2\r".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Blank and all-space lines are skipped; others are stored verbatim, surrounding spaces
    // included.
    if (base::has_non_space(line)) (*lock)->emplace(line);
  }
  return state;
}

std::expected<void, runtime::ToolError> check_approval_replay(const ApprovalReplayState& state,
                                                              std::string_view nonce) {
  const auto& impl = *state.impl_;
  try {
    auto lock = impl.used.lock();
    if (!lock) return std::unexpected(runtime::ToolError::authorization(std::string(kUnavailable)));
    auto& used = **lock;
    // A spent nonce is refused before any file work, so a replay leaves the file untouched.
    if (used.contains(std::string(nonce))) {
      return std::unexpected(runtime::ToolError::authorization(std::string(kReplayed)));
    }
    if (impl.path) {
      // File first, set second: a failed append returns before emplace, so the nonce stays unspent
      // and may be retried.
      if (auto appended = impl.append(nonce); !appended) {
        return std::unexpected(runtime::ToolError::authorization(std::move(appended.error())));
      }
    }
    used.emplace(nonce);
    return {};
  } catch (...) {
    // The lock was left by the fault and is poisoned now; this check fails like every later one.
    return std::unexpected(runtime::ToolError::authorization(std::string(kUnavailable)));
  }
}

}  // namespace zavik::tools
