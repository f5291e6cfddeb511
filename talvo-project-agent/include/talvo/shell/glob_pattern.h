// A compiled glob pattern for window and webview labels: `*` matches any run of characters
// (the empty one too), `?` exactly one character, `[...]` one character from a class of
// characters and ranges (`[a-z0-9_]`), `[!...]` one character outside it. A `]` right after the
// opening `[` (or `[!`) and a `-` at either end of a class are literal. There is no escape
// character; `[*]` matches a literal star. Every other character matches itself, compared
// exactly: case counts and nothing is trimmed. Characters are Unicode code points, so `?`
// matches one character of a non-ASCII label, not one byte.
//
// Immutable once compiled: any thread may match concurrently.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::shell {

enum class GlobError {
  UnclosedClass,  // a `[` without its `]`
  ReversedRange,  // a range whose end comes before its start, like `[z-a]`
  InvalidUtf8,    // the pattern is not UTF-8 text
};
std::string_view glob_error_text(GlobError e);

class GlobPattern {
 public:
  static std::expected<GlobPattern, GlobError> compile(std::string_view pattern);

  // True when the whole of `text` matches. Bytes of `text` that are not UTF-8 each count as one
  // character that only `?`, `*` and a negated class can match.
  bool matches(std::string_view text) const;

  // The pattern as written.
  const std::string& text() const { return text_; }

  // Two patterns are equal when they were written the same.
  bool operator==(const GlobPattern& other) const { return text_ == other.text_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
    bool matches(char32_t c) const;
  };

  GlobPattern() = default;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace talvo::shell
