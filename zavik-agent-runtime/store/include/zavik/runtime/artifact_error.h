// The error of artifact staging and adoption. Each kind renders as one fixed sentence; `Io`
// and `Sqlite` render as the text of the error they carry. A plain value: copy it and use it
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "zavik/runtime/sqlite.h"

namespace zavik::runtime {

enum class ArtifactErrorKind : std::uint8_t {
  Io,
  Sqlite,
  InvalidPath,
  UnknownArtifact,
  HashMismatch,
  AlreadyAdopted,
};

inline constexpr std::string_view kArtifactInvalidPathText = "artifact path is invalid";
inline constexpr std::string_view kArtifactUnknownText = "artifact is unknown";
inline constexpr std::string_view kArtifactHashMismatchText = "artifact bytes do not match the staged hash";
inline constexpr std::string_view kArtifactAlreadyAdoptedText = "artifact was already adopted under another path";

class ArtifactError {
 public:
  // The operating system's error; renders as its own text.
  static ArtifactError io(std::error_code code);
  static ArtifactError sqlite(sqlite::Error error);
  // Also the error of a poisoned staging mutex, a clock outside the millisecond range and a
  // sweep cutoff too large to store.
  static ArtifactError invalid_path() { return ArtifactError(ArtifactErrorKind::InvalidPath); }
  static ArtifactError unknown_artifact() { return ArtifactError(ArtifactErrorKind::UnknownArtifact); }
  static ArtifactError hash_mismatch() { return ArtifactError(ArtifactErrorKind::HashMismatch); }
  static ArtifactError already_adopted() { return ArtifactError(ArtifactErrorKind::AlreadyAdopted); }

  ArtifactErrorKind kind() const { return kind_; }
  // The operating system's error; meaningful only for kind `Io`.
  std::error_code io_error() const { return io_; }
  // The database layer's error; meaningful only for kind `Sqlite`.
  const sqlite::Error& sqlite_error() const { return sqlite_; }
  // The display text (see `format_artifact_error`).
  std::string text() const;

 private:
  explicit ArtifactError(ArtifactErrorKind kind) : kind_(kind) {}
  ArtifactErrorKind kind_;
  std::error_code io_;     // kind Io
  sqlite::Error sqlite_;   // kind Sqlite
};

std::string format_artifact_error(const ArtifactError& error);

}  // namespace zavik::runtime
