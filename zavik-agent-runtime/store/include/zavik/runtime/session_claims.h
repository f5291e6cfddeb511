// Which process runs a session, across all worker processes that share one store file.
//
// A session that runs is held through an exclusive lock on one byte of the lock file beside the
// store (the store path with extension "session.lock"), taken with an open-file-description
// lock (F_OFD_SETLK) on a descriptor of its own. The byte's offset is derived from the session
// id (62 bits of its SHA-256), so distinct sessions practically never share one. The kernel
// drops the lock when the holder closes the descriptor and also when the holder dies, so a
// crashed worker never keeps a session: the next start anywhere takes it at once. Nothing is
// ever written to the lock file and it is never removed.
//
// `SessionStore::claim_session_run` takes the hold inside the store's BEGIN IMMEDIATE write
// transaction, which also records the run's input: every claim on a store is serialised by the
// database write lock, so of several starts of one session exactly one wins, and a second start
// with the same run id always finds the first one's input.
//
// Thread-safety: a `SessionHold` is a move-only value owned by one run; the functions are
// reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace zavik::runtime {

// The lock file of the store at `store_path`: sessions.db -> sessions.session.lock.
std::filesystem::path session_lock_path(const std::filesystem::path& store_path);

// The byte of the lock file that stands for `session_id`.
std::uint64_t session_lock_offset(std::string_view session_id);

// The lock of one session, released when destroyed (or when the process ends).
class SessionHold {
 public:
  SessionHold() = default;
  SessionHold(SessionHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SessionHold& operator=(SessionHold&& other) noexcept;
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  ~SessionHold();

  bool held() const { return fd_ >= 0; }

 private:
  friend std::expected<SessionHold, std::error_code> try_hold_session(const std::filesystem::path&, std::string_view);
  explicit SessionHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the session's lock without waiting. An empty (not held) `SessionHold` when another
// descriptor (another process, or another run of this one) holds it; an error when the lock
// file cannot be opened or locked.
std::expected<SessionHold, std::error_code> try_hold_session(const std::filesystem::path& lock_path,
                                                             std::string_view session_id);

// Whether some descriptor holds the session's lock right now (a snapshot).
std::expected<bool, std::error_code> session_is_held(const std::filesystem::path& lock_path,
                                                     std::string_view session_id);

}  // namespace zavik::runtime
