#include "talvo/shell/glob_pattern.h"

#include <cstddef>
#include <cstdint>

#include "base/utf8.h"

namespace talvo::shell {

namespace {

// Characters that cannot be code points stand for the bytes of invalid input, so they never
// equal a pattern's literal.
constexpr char32_t kInvalidByteBase = 0x110000;

// Decodes one character at `i` and advances past it. Assumes nothing about validity: a byte
// that does not start a well-formed sequence becomes one invalid-byte character.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n != 0 && i + n <= s.size() && base::is_valid_utf8(s.substr(i, n))) {
    char32_t cp = c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3f);
    i += n;
    return cp;
  }
  ++i;
  return kInvalidByteBase + c;
}

}  // namespace

std::string_view glob_error_text(GlobError e) {
  switch (e) {
    case GlobError::UnclosedClass:
      return "character class is not closed";
    case GlobError::ReversedRange:
      return "character range is reversed";
    case GlobError::InvalidUtf8:
      return "pattern is not valid UTF-8";
  }
  return "invalid glob pattern";
}

bool GlobPattern::Token::matches(char32_t c) const {
  switch (kind) {
    case Kind::Literal:
      return c == literal;
    case Kind::AnyOne:
      return true;
    case Kind::AnyRun:
      return false;  // handled by the matcher
    case Kind::Class: {
      bool in = false;
      for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) {
          in = true;
          break;
        }
      }
      return in != negated;
    }
  }
  return false;
}

std::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  if (!base::is_valid_utf8(pattern)) return std::unexpected(GlobError::InvalidUtf8);
  GlobPattern out;
  out.text_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    char32_t c = next_char(pattern, i);
    Token t{};
    if (c == U'*') {
      // A run of stars matches what one star matches.
      if (!out.tokens_.empty() && out.tokens_.back().kind == Token::Kind::AnyRun) continue;
      t.kind = Token::Kind::AnyRun;
    } else if (c == U'?') {
      t.kind = Token::Kind::AnyOne;
    } else if (c == U'[') {
      t.kind = Token::Kind::Class;
      std::size_t j = i;
      if (j < pattern.size() && pattern[j] == '!') {
        t.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        if (pattern[j] == ']' && !first) {
          ++j;
          closed = true;
          break;
        }
        first = false;
        char32_t lo = next_char(pattern, j);
        char32_t hi = lo;
        // "a-z" is a range unless the "-" is the class's last character.
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          ++j;
          hi = next_char(pattern, j);
          if (hi < lo) return std::unexpected(GlobError::ReversedRange);
        }
        t.ranges.push_back({lo, hi});
      }
      if (!closed) return std::unexpected(GlobError::UnclosedClass);
      i = j;
    } else {
      t.kind = Token::Kind::Literal;
      t.literal = c;
    }
    out.tokens_.push_back(std::move(t));
  }
  return out;
}

bool GlobPattern::matches(std::string_view text) const {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) chars.push_back(next_char(text, i));

  // Greedy matching that returns to the latest star on a mismatch; a later star makes every
  // earlier one final, so one saved position is enough and the work stays O(n * m).
  const std::size_t n = chars.size();
  const std::size_t m = tokens_.size();
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = m;  // none
  std::size_t mark = 0;
  while (t < n) {
    if (p < m && tokens_[p].kind == Token::Kind::AnyRun) {
      star = p++;
      mark = t;
    } else if (p < m && tokens_[p].matches(chars[t])) {
      ++p;
      ++t;
    } else if (star != m) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < m && tokens_[p].kind == Token::Kind::AnyRun) ++p;
  return p == m;
}

}  // namespace talvo::shell
