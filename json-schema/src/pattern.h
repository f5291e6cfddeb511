// A compiled ECMA-262 regular expression (the dialect of "pattern" and "patternProperties",
// with the "u" flag's syntax) searched for anywhere in a UTF-8 string.
//
// Patterns without lookaround or back-references (nearly all schema patterns) run on our own
// set-based NFA simulation: time grows linearly with the string, memory with the pattern, and
// nothing recurses, so a 1,000,000-character string against ^(a|b)*$ is an ordinary match. The
// rest (lookaround, back-references, script properties) go to PCRE2, compiled to machine code
// where the system allows, under limits on the work and the memory of one search (not on the
// string's length); a limit hit is reported as such, never as a match or a crash.
//
// A Pattern is immutable after compile: any number of threads may search with it at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace json::schema {

enum class MatchResult : std::uint8_t { Match, NoMatch, LimitExceeded };

class Pattern {
 public:
  // The reason is a short lower-case phrase, e.g. "unterminated group at offset 3".
  static std::expected<Pattern, std::string> compile(std::string_view source);

  // Searches for the pattern anywhere in `text` (invalid UTF-8 bytes read as U+FFFD).
  MatchResult search(std::string_view text) const;

  const std::string& source() const;
  // True when the pattern needed the PCRE2 fallback (tests look at this).
  bool uses_backtracking() const;

  struct Impl;

 private:
  explicit Pattern(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace json::schema
