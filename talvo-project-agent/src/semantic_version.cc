/*
 * Parses and prints semantic versions of the form MAJOR.MINOR.PATCH, with an optional "-"
 * pre-release part and an optional "+" build part. parse_semantic_version reads the three numbers
 * with read_number. It then splits the rest at the first "+" and checks each side with
 * valid_identifiers. Every failure is one SemverError, and semver_error_text turns it into a
 * message. SemanticVersion::text rebuilds the string from the parsed fields.
 */
#include "talvo/shell/semantic_version.h"

#include <cstddef>

namespace talvo::shell {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One version number at `i`, up to the next character that is not a digit.
std::expected<std::uint64_t, SemverError> read_number(std::string_view s, std::size_t& i) {
  // i is left just past the digits read, so the caller goes on from there.
  std::size_t start = i;
  std::uint64_t v = 0;
  while (i < s.size() && is_digit(s[i])) {
    std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // Checked before multiplying: v * 10 + d fits in 64 bits only while v <= (UINT64_MAX - d) /
    // 10, so a 21-digit number fails with NumberTooLarge.
    if (v > (UINT64_MAX - d) / 10) return std::unexpected(SemverError::NumberTooLarge);
    v = v * 10 + d;
    ++i;
  }
  if (i == start) return std::unexpected(SemverError::InvalidNumber);
  // "0" alone is allowed but "01" is not. The check comes after reading, so an overlong number
  // with a leading zero reports NumberTooLarge first.
  if (s[start] == '0' && i - start > 1) return std::unexpected(SemverError::InvalidNumber);
  return v;
}

// Dot-separated identifiers, each non-empty and of [0-9A-Za-z-].
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('.', start);
    std::string_view id = s.substr(start, end == std::string_view::npos ? end : end - start);
    // Empty identifiers are refused. This covers "1.0.0-a..b", a trailing dot, "1.0.0-" and a bare
    // "+".
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // Leading zeros are refused only in numeric pre-release identifiers; build identifiers such as
    // "001" pass.
    if (numeric_without_leading_zero && numeric && id.size() > 1 && id[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string_view semver_error_text(SemverError e) {
  switch (e) {
    case SemverError::InvalidNumber:
      return "invalid version number";
    case SemverError::NumberTooLarge:
      return "version number is too large";
    case SemverError::MissingPart:
      return "expected MAJOR.MINOR.PATCH";
    case SemverError::InvalidIdentifier:
      return "invalid pre-release or build identifier";
    case SemverError::TrailingText:
      return "unexpected text after the version";
  }
  // Reached only for a value outside the listed enumerators.
  return "invalid semantic version";
}

std::string SemanticVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemanticVersion, SemverError> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::size_t i = 0;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != '.') return std::unexpected(SemverError::MissingPart);
      ++i;
    }
    auto n = read_number(text, i);
    if (!n) return std::unexpected(n.error());
    *parts[k] = *n;
  }
  std::string_view rest = text.substr(i);
  // Everything after the first "+" is build metadata, so "1.0.0+a-b" has no pre-release, and a
  // second "+" makes the build invalid.
  std::size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  std::string_view build =
      plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
  if (!pre.empty()) {
    // Text after PATCH that starts with neither "-" nor "+", such as "1.0.0x", is TrailingText.
    if (pre[0] != '-') return std::unexpected(SemverError::TrailingText);
    pre.remove_prefix(1);
    if (!valid_identifiers(pre, true)) return std::unexpected(SemverError::InvalidIdentifier);
    v.pre_release = std::string(pre);
  }
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(build, false)) return std::unexpected(SemverError::InvalidIdentifier);
    v.build = std::string(build);
  }
  return v;
}

}  // namespace talvo::shell
