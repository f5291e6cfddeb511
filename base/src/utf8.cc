/*
 * Checks UTF-8 against the well-formed rules (no overlong forms, surrogates or code points above
 * U+10FFFF), repairs it with U+FFFD, and trims Unicode white space. find_utf8_fault is the
 * validator behind is_valid_utf8, first_invalid_utf8 and utf8_error; to_utf8_lossy applies the
 * same byte ranges in its own loop. The trim functions match white-space characters by their exact
 * encoded bytes through space_len_at and space_len_before, using is_unicode_space as the list of
 * code points.
 */
#include "base/utf8.h"

#include <cstdint>
#include <optional>
#include <string>

namespace base {

namespace {

struct Utf8Fault {
  std::size_t offset = 0;   // where the bad sequence starts
  bool incomplete = false;  // the text ends inside a sequence that was valid so far
};

// Returns the first fault, or nullopt for valid (including empty) text.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  const auto fault = [&](bool incomplete) {
    return Utf8Fault{static_cast<std::size_t>(p - begin), incomplete};
  };
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      // memcpy avoids an unaligned read. The mask tests the high bit of all eight bytes; on a hit,
      // the byte path below handles one sequence and the outer loop then returns to this fast
      // path.
      __builtin_memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    // Only the second byte gets a narrowed range: E0 80 80 fails because 0x80 is below 0xA0.
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // 0xC0 and 0xC1 (overlong two-byte leads), stray continuation bytes 0x80 to 0xBF, and 0xF5 to
    // 0xFF all fall to the final else and fault at the lead byte.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return fault(false);
    }
    // A sequence cut off by the end with every byte so far valid is incomplete: "E2 82" at the end
    // reports incomplete at the E2, while "E2 41" is invalid.
    const auto have = end - p - 1;  // continuation bytes present
    for (int k = 1; k <= n; ++k) {
      if (k > have) return fault(true);
      const unsigned char b = p[k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xc0) == 0x80;
      if (!ok) return fault(false);
    }
    // Skip the lead byte and its n continuation bytes.
    p += n + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text).has_value(); }

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  auto f = find_utf8_fault(text);
  if (!f) return std::nullopt;
  return f->offset;
}

std::optional<std::string> utf8_error(std::string_view text) {
  auto f = find_utf8_fault(text);
  if (!f) return std::nullopt;
  // The offset and byte named are those of the sequence's lead byte, even when a later
  // continuation byte is the bad one, e.g. "(byte 0xE2)".
  if (f->incomplete) return "incomplete UTF-8 sequence at offset " + std::to_string(f->offset);
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(text[f->offset]);
  std::string out = "invalid UTF-8 sequence at offset " + std::to_string(f->offset) + " (byte 0x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
  out += ')';
  return out;
}

// len stays 0 for a byte that cannot start a sequence.
std::string to_utf8_lossy(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
  std::size_t i = 0;
  while (i < raw.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // valid counts the bytes matched so far, lead byte included; it is 0 for a bad lead byte.
    std::size_t valid = len == 0 ? 0 : 1;
    while (valid > 0 && valid < len && i + valid < raw.size()) {
      const unsigned char b = byte(i + valid);
      const bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (len != 0 && valid == len) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // "E2 82 41" gives one U+FFFD for "E2 82", then "A" is copied; a lone 0xFF advances one
      // byte; a sequence truncated at the end also becomes one replacement.
      i += valid == 0 ? 1 : valid;  // a maximal invalid prefix is one replacement
    }
  }
  return out;
}

namespace {

// The white-space characters are all at most three bytes long; reading one means matching its
// exact bytes, so invalid input never reads as white space.
std::size_t space_len_at(std::string_view s, std::size_t i) {
  // Requires i < s.size(); bytes past the first are read only after left shows they exist.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c < 0x80) return (c >= 0x09 && c <= 0x0d) || c == 0x20 ? 1 : 0;
  // C2 85 is U+0085 and C2 A0 is U+00A0.
  if (c == 0xc2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
  if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && left >= 3) {
    if ((b(1) & 0xc0) != 0x80 || (b(2) & 0xc0) != 0x80) return 0;
    // Leads E1 to E3 cover U+1000 to U+3FFF, which holds every three-byte character in
    // is_unicode_space; E3 80 80 decodes to 0x3000.
    char32_t cp = (char32_t(c & 0x0f) << 12) | (char32_t(b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character ending at `end`, or 0.
std::size_t space_len_before(std::string_view s, std::size_t end) {
  // Tries lengths 1, 2 and 3 ending at end: for a trailing C2 A0, length 1 starts at A0 and fails,
  // and length 2 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_len_at(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

// Code points only; the byte-level matching above decides what counts in encoded text.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t front = 0;
  while (front < s.size()) {
    std::size_t n = space_len_at(s, front);
    if (n == 0) break;
    front += n;
  }
  std::size_t back = s.size();
  while (back > front) {
    std::size_t n = space_len_before(s, back);
    // Keeps back from crossing front, so the substr length below cannot underflow; all-space input
    // yields an empty view.
    if (n == 0 || back - n < front) break;
    back -= n;
  }
  return s.substr(front, back - front);
}

std::string_view trim_unicode_start(std::string_view s) {
  std::size_t front = 0;
  while (front < s.size()) {
    std::size_t n = space_len_at(s, front);
    if (n == 0) break;
    front += n;
  }
  return s.substr(front);
}

// False for empty or all-space text.
bool has_non_space(std::string_view s) { return !trim_unicode(s).empty(); }

}  // namespace base
