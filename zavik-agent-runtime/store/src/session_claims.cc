/*
 * Guards each session with a one-byte write lock in a shared lock file and uses that lock to claim
 * runs. try_hold_session takes an open-file-description lock on the byte picked by
 * session_lock_offset and wraps the descriptor in a SessionHold, which keeps the lock until the
 * descriptor is closed. session_is_held only asks whether any descriptor holds that byte.
 * claim_session_run joins the lock with the store: inside one transaction it rejects a reused run
 * id, then tries the lock, and only with the lock in hand saves the run input and gives the hold
 * to the caller.
 */
#include "zavik/runtime/session_claims.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "store_internal.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/store_preflight.h"

namespace zavik::runtime {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int open_lock_file(const std::filesystem::path& lock_path) {
  // O_NOFOLLOW refuses a symbolic link as the final path part, O_CLOEXEC keeps the descriptor from
  // surviving exec, and a created file is readable and writable by its owner only.
  return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Describes the single byte of the lock file that stands for this session; two session ids with
// the same offset share that byte.
struct flock byte_of(std::string_view session_id, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(session_lock_offset(session_id));
  range.l_len = 1;
  return range;
}

}  // namespace

std::filesystem::path session_lock_path(const std::filesystem::path& store_path) {
  return path_with_extension(store_path, "session.lock");
}

std::uint64_t session_lock_offset(std::string_view session_id) {
  const auto digest = base::sha256(session_id);
  std::uint64_t value = 0;
  // The first eight digest bytes are read as one big-endian number before the shift.
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return value >> 2;  // below 2^62: the range [offset, offset + 1] always fits a signed offset
}

// Closes any descriptor this hold already owns, releasing its lock, before taking the other's. The
// other is left at -1 so its destructor closes nothing.
SessionHold& SessionHold::operator=(SessionHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor drops its lock.
SessionHold::~SessionHold() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<SessionHold, std::error_code> try_hold_session(const std::filesystem::path& lock_path,
                                                             std::string_view session_id) {
  const int fd = open_lock_file(lock_path);
  if (fd < 0) return std::unexpected(last_error());
  SessionHold hold(fd);
  struct flock range = byte_of(session_id, F_WRLCK);
  // F_OFD_SETLK does not wait: an interrupted call is retried, a lock held elsewhere gives an
  // empty SessionHold, and any other failure gives an error code. Since the lock belongs to this
  // open file description, another open of the same file in this process also conflicts.
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    // Returning here destroys hold, which closes the descriptor opened above.
    if (errno == EAGAIN || errno == EACCES) return SessionHold();
    return std::unexpected(last_error());
  }
  return hold;
}

std::expected<bool, std::error_code> session_is_held(const std::filesystem::path& lock_path,
                                                     std::string_view session_id) {
  const int fd = open_lock_file(lock_path);
  if (fd < 0) return std::unexpected(last_error());
  struct flock range = byte_of(session_id, F_WRLCK);
  int rc = 0;
  // F_OFD_GETLK sets l_type to F_UNLCK when nothing would block the write lock. Because the
  // descriptor is freshly opened, a hold in this same process is reported too.
  while ((rc = ::fcntl(fd, F_OFD_GETLK, &range)) != 0 && errno == EINTR) {
  }
  const std::error_code error = rc != 0 ? last_error() : std::error_code();
  ::close(fd);
  if (rc != 0) return std::unexpected(error);
  return range.l_type != F_UNLCK;
}

std::expected<SessionClaim, StoreError> SessionStore::claim_session_run(const SessionStartInput& input,
                                                                        std::uint64_t now,
                                                                        const std::filesystem::path& lock_path) {
  const std::string text = write_session_start_input(input);
  const auto readable = store_detail::check_readable(text);
  return with_transaction([&](sqlite::Db& db) -> std::expected<SessionClaim, StoreError> {
    if (!readable) return std::unexpected(readable.error());
    auto stored_now = to_stored_int(now);
    if (!stored_now) return std::unexpected(std::move(stored_now.error()));
    // The session row is created under this store's scope id when missing; an existing row keeps
    // its project_id.
    auto row = db.execute(
        "INSERT INTO sessions(session_id, project_id) VALUES(?1, ?2) ON CONFLICT(session_id) DO NOTHING",
        input.session_id, scope_id_);
    if (!row) return std::unexpected(store_error(std::move(row.error())));
    {
      auto used = db.query_row(
          "SELECT EXISTS(SELECT 1 FROM session_run_inputs WHERE session_id = ?1 AND run_id = ?2)", input.session_id,
          input.run_id);
      if (!used) return std::unexpected(store_error(std::move(used.error())));
      auto value = used->integer(0);
      if (!value) return std::unexpected(store_error(std::move(value.error())));
      // A run id already saved for this session is reported before the lock is tried, so RunIdUsed
      // wins over SessionActive.
      if (*value != 0) return SessionClaim{SessionClaim::Outcome::RunIdUsed, {}};
    }
    auto hold = try_hold_session(lock_path, input.session_id);
    if (!hold) {
      sqlite::Error error;
      // A lock-file failure surfaces as a cannot-open store error carrying the path and the system
      // message.
      error.code = 14;  // SQLITE_CANTOPEN
      error.message = "session lock file " + lock_path.string() + " cannot be used: " + hold.error().message();
      return std::unexpected(store_error(std::move(error)));
    }
    // Another descriptor holds the byte; the empty hold owns no descriptor.
    if (!hold->held()) return SessionClaim{SessionClaim::Outcome::SessionActive, {}};
    // A plain insert, not an upsert, since this transaction has just found the run id unused.
    auto saved = db.execute(
        "INSERT INTO session_run_inputs(session_id, run_id, input_json, state, created_at_ms, updated_at_ms) "
        "VALUES(?1, ?2, ?3, 'active', ?4, ?4)",
        input.session_id, input.run_id, text, *stored_now);
    if (!saved) return std::unexpected(store_error(std::move(saved.error())));
    // The hold moves into the claim, so the session stays locked for as long as the caller keeps
    // it.
    return SessionClaim{SessionClaim::Outcome::Claimed, std::move(*hold)};
  });
}

}  // namespace zavik::runtime
