// Artifact staging: files produced by tools are first staged in a private folder under a
// generated artifact id, with their SHA-256 recorded in that folder's own SQLite database
// ("staging.db"); a staged artifact is later adopted into a destination folder (its bytes
// re-checked against the recorded digest, the final path recorded once, the staged copy
// removed), and staged artifacts that were never adopted are swept.
//
// Files only ever appear complete: every file is written as an unnamed file in its final
// folder, flushed to the device and then linked in under its name without replacing anything,
// so a failing stage or adoption, or a process killed in the middle of one, leaves no partial
// file. (Where the file system has no unnamed files, a temporary name and a rename stand in.) A staged file always lies directly in the
// staging root and an adopted one directly in its destination folder below the project root;
// names that would leave the folder are refused, and so is a link or non-folder anywhere
// between the project root and the destination, so nothing is ever written outside the root.
//
// Thread-safety: one ArtifactStaging is shared (std::shared_ptr) by all runs of a worker. Its
// mutex serialises every database access; adoption and sweep hold it across all their file
// work, so two adoptions of one artifact cannot interleave. `stage_artifact` writes its file
// before taking the mutex. A critical section left by an exception poisons the mutex, and every
// later operation fails with `InvalidPath`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "zavik/runtime/artifact_error.h"
#include "zavik/runtime/sqlite.h"

namespace zavik::runtime {

// What staging returns: the new artifact id ("artifact_" + 32 lowercase hexadecimal digits)
// and the SHA-256 of the bytes as 64 lowercase hexadecimal digits.
struct StagedArtifact {
  std::string artifact_id;
  std::string sha256;
};

class ArtifactStaging {
  struct PassKey {};

 public:
  ArtifactStaging(PassKey, std::filesystem::path root, sqlite::Db db);
  ArtifactStaging(const ArtifactStaging&) = delete;
  ArtifactStaging& operator=(const ArtifactStaging&) = delete;

  // The staging folder, canonical (absolute, links resolved).
  const std::filesystem::path& root() const { return root_; }

  // Stores a copy of `bytes` as a new staged artifact: the file "<id>.staged" in the root,
  // flushed before its row is inserted.
  std::expected<StagedArtifact, ArtifactError> stage_artifact(std::span<const std::uint8_t> bytes);

  // Copies the staged artifact to `file_name` (exactly one plain name) in the folder `folder`
  // below `project_root`, records the adoption and deletes the staged file. Returns the
  // adopted path: the canonical project root joined with `folder` and `file_name`.
  //
  // `folder` is relative (for the run loop "artifacts/agent-kernel"), each of its components a
  // plain name; its missing folders are created. An absolute folder, "." or "..", or a link or
  // non-folder on the way is `InvalidPath`. The project root must exist; links in its own path
  // are followed.
  //
  // An artifact already adopted at that very path returns the recorded path at once; one
  // adopted elsewhere is `AlreadyAdopted`. An existing regular file at the target with the
  // staged bytes counts as the adopted copy; any other existing entry is refused.
  std::expected<std::filesystem::path, ArtifactError> adopt_staged_artifact(
      std::string_view artifact_id, const std::filesystem::path& project_root,
      const std::filesystem::path& folder, std::string_view file_name);

  // Deletes every unadopted artifact created at or before `cutoff_ms` (milliseconds since the
  // Unix epoch), file first, then row. Returns how many were removed.
  std::expected<std::uint64_t, ArtifactError> sweep_unadopted_artifacts(std::uint64_t cutoff_ms);

 private:
  friend std::expected<std::shared_ptr<ArtifactStaging>, ArtifactError> open_artifact_staging(
      const std::filesystem::path& folder);

  const std::filesystem::path root_;
  base::Guarded<sqlite::Db> db_;
};

// Creates `folder` with its missing parents, canonicalises it, opens or creates "staging.db"
// in it and applies the schema.
std::expected<std::shared_ptr<ArtifactStaging>, ArtifactError> open_artifact_staging(
    const std::filesystem::path& folder);

// The staging folder of the session store at `store_path`: the store path with its extension
// replaced by "artifact-staging" (sessions.db -> sessions.artifact-staging).
std::filesystem::path artifact_staging_folder(const std::filesystem::path& store_path);

// Milliseconds in one day: the worker's start-up sweeps unadopted artifacts older than this.
inline constexpr std::uint64_t kArtifactSweepAgeMs = 86400000;

// The start-up sweep's cutoff for the current time `now_ms`: one day earlier, or 0 when the
// clock reads less than a day.
inline std::uint64_t artifact_sweep_cutoff(std::uint64_t now_ms) {
  return now_ms < kArtifactSweepAgeMs ? 0 : now_ms - kArtifactSweepAgeMs;
}

}  // namespace zavik::runtime
