// Shared helpers for the session store tests: unique temporary folders, raw access to a store
// file beside the store's own connection, and builders for stores written by older versions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scratch_folder.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/sqlite.h"

namespace zavik::runtime::test {

inline constexpr std::string_view kProject = "project_alpha";
inline constexpr std::string_view kFingerprint = "5f1c0e2b9a7d4c3e8f6a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566";
inline constexpr std::string_view kWorker = "worker_one";

// A fresh folder under the system temp folder, removed with everything in it on destruction.
using TempDir = testing::ScratchFolder;

// Opens the store with the default project, fingerprint and worker; fails the test on error.
std::shared_ptr<SessionStore> open_store(const std::filesystem::path& path);

// A second, raw connection to a store file (for checking what is on disk).
sqlite::Db raw_db(const std::filesystem::path& path);
// First column of the first row as text / integer; nullopt for NULL or no row.
std::optional<std::string> query_text(sqlite::Db& db, std::string_view sql);
std::optional<std::int64_t> query_int(sqlite::Db& db, std::string_view sql);
// Runs fixed SQL, failing the test on error.
void exec(sqlite::Db& db, std::string_view sql);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A store file as an older version left it: the binding row at `version` and a
// `runtime_events` table whose columns depend on the version (see store_support.cc), with a few
// events in two sessions.
void write_legacy_store(const std::filesystem::path& path, std::string_view version);

}  // namespace zavik::runtime::test
