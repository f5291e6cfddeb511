// The worker's start-up of its session store: preflight backup, open (with the binding check
// and migrations), integrity check, and the backup of a newly created store.
//
// The backup beside the store (the store path with extension "preflight.bak") is replaced only
// once the store has opened and passed its integrity check: the new copy is first written to a
// temporary file of this start's own next to it, so a start that fails never destroys the last
// good backup.
//
// Starts on one store are serialised by an advisory lock (flock) on the file with extension
// "preflight.lock" beside the store, held for the whole preflight: a second worker starting on
// the same store waits until the first has opened, checked and backed it up.
//
// Thread-safety: stateless; call once at start-up, before the store is shared. Concurrent calls
// on one store path, from threads or processes, wait for each other.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "zavik/runtime/session_store.h"
#include "zavik/runtime/store_error.h"

namespace zavik::runtime {

// `path` with the extension of its file name replaced by `extension` (no leading dot), or with a
// dot and `extension` appended when the name has none: sessions.db -> sessions.preflight.bak.
std::filesystem::path path_with_extension(const std::filesystem::path& path, std::string_view extension);

// The preflight backup file of the store at `store_path`.
std::filesystem::path preflight_backup_path(const std::filesystem::path& store_path);

// The lock file that serialises preflights of the store at `store_path`. It stays in place.
std::filesystem::path preflight_lock_path(const std::filesystem::path& store_path);

struct StorePreflightError {
  enum class Kind {
    // The old backup (or a leftover temporary copy beside it) could not be removed or
    // replaced, or the lock file or this start's temporary copy could not be created for a
    // reason other than the folder refusing writes; the worker reports it as a configuration
    // error.
    BackupNotReplaceable,
    // A backup, open or integrity failure; `store` holds the store's error and its text.
    Store,
    // The store's folder refuses new files (permissions, a read-only mount, an immutable
    // folder): the lock file or this start's temporary copy could not be created. `folder`
    // names it.
    FolderNotWritable,
  };
  Kind kind = Kind::Store;
  StoreError store = StoreError::binding_mismatch();
  std::filesystem::path folder;  // for FolderNotWritable
};

// The text of a `FolderNotWritable` failure, followed by the folder's path.
inline constexpr std::string_view kStoreFolderNotWritablePrefix = "session store folder is not writable: ";

// Steps, in order: create the store's folder; take the preflight lock; remove temporary copies
// left by interrupted starts; create this start's own temporary file; when a file exists at
// `store_path`, copy it (closed) to the temporary file; open the store; check its integrity;
// when no file existed, copy the new store through its connection; finally move the temporary
// copy over the backup and release the lock. On failure the temporary copy is removed, the old
// backup is left as it was, and whatever was opened is closed. `store_path` is the resolved
// (absolute) store path.
std::expected<std::shared_ptr<SessionStore>, StorePreflightError> preflight_session_store(
    const std::filesystem::path& store_path, std::string_view project_id, std::string_view root_fingerprint,
    std::string_view worker_id);

}  // namespace zavik::runtime
