/*
 * Builds artifact errors and renders their text. The io and sqlite factories store the carried
 * error in its field, and text picks by kind: the system error's message, the database error's
 * message, or each other kind's fixed sentence.
 */
#include "zavik/runtime/artifact_error.h"

#include <utility>

namespace zavik::runtime {

ArtifactError ArtifactError::io(std::error_code code) {
  ArtifactError e(ArtifactErrorKind::Io);
  e.io_ = code;
  return e;
}

ArtifactError ArtifactError::sqlite(sqlite::Error error) {
  ArtifactError e(ArtifactErrorKind::Sqlite);
  e.sqlite_ = std::move(error);
  return e;
}

std::string ArtifactError::text() const {
  switch (kind_) {
    case ArtifactErrorKind::Io: return io_.message();
    case ArtifactErrorKind::Sqlite: return sqlite_.message;
    case ArtifactErrorKind::InvalidPath: return std::string(kArtifactInvalidPathText);
    case ArtifactErrorKind::UnknownArtifact: return std::string(kArtifactUnknownText);
    case ArtifactErrorKind::HashMismatch: return std::string(kArtifactHashMismatchText);
    case ArtifactErrorKind::AlreadyAdopted: return std::string(kArtifactAlreadyAdoptedText);
  }
  // Reached only for a kind value outside the listed enumerators, which renders as empty text.
  return {};
}

std::string format_artifact_error(const ArtifactError& error) { return error.text(); }

}  // namespace zavik::runtime
