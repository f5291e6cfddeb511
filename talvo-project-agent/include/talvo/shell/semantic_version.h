// A semantic version (MAJOR.MINOR.PATCH with an optional "-" pre-release and "+" build part)
// and its strict parser. The parser takes exactly the texts of the Semantic Versioning 2.0.0
// grammar: no "v" prefix, no white space, no missing or empty parts, no leading zeros in the
// numbers or in numeric pre-release identifiers, numbers that fit 64 bits.
//
// Plain value and a pure function: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace talvo::shell {

enum class SemverError {
  InvalidNumber,      // a version number that is empty, not all digits, or has a leading zero
  NumberTooLarge,     // a version number above 2^64 - 1
  MissingPart,        // fewer than three version numbers
  InvalidIdentifier,  // an empty pre-release or build identifier, a character outside
                      // [0-9A-Za-z-], or a numeric pre-release identifier with a leading zero
  TrailingText,       // anything after the version that is neither "-" nor "+"
};
std::string_view semver_error_text(SemverError e);

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the "-"; empty when none
  std::string build;        // without the "+"; empty when none

  bool operator==(const SemanticVersion&) const = default;
  // The version written back in its canonical text.
  std::string text() const;
};

std::expected<SemanticVersion, SemverError> parse_semantic_version(std::string_view text);

}  // namespace talvo::shell
