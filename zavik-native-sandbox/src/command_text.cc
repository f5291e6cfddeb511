/*
 * Decodes UTF-8 one character at a time and builds the other checks on that decoder: the validity
 * test, the white-space test that decides whether an argument needs quotes, quoting of one
 * argument, joining arguments into a command line, and the byte-wise profile name check. Nothing
 * is shared between calls.
 */
#include "zavik/sandbox/command_text.h"

namespace zavik::sandbox {
namespace {

// Decodes one UTF-8 character at `i`; an invalid sequence yields U+FFFD for one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4,
  // so 0xE2 gives 3. A continuation byte or any byte from 0xF8 up gives 0 and is rejected.
  int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // This keeps only the payload bits of the lead byte. For len 3 the mask is 0x7F >> 3 = 0x0F, so
  // 0xE2 contributes 0x2.
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + static_cast<std::size_t>(k));
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, which is below kMin[2] = 0x80), values above
  // U+10FFFF, and surrogate halves.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_char(text, i);
    // A real U+FFFD takes three bytes; the error marker advances by one.
    if (c == 0xFFFD && i - start != 3) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string quote_windows_argument(std::string_view text) {
  // Empty text is never plain, so it becomes "" and the argument keeps its place on the command
  // line.
  bool plain = !text.empty();
  for (std::size_t i = 0; plain && i < text.size();) {
    char32_t c = next_char(text, i);
    if (c == '"' || is_unicode_space(c)) plain = false;
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  std::size_t backslashes = 0;
  // The loop walks bytes and counts a run of backslashes until the next byte shows whether the run
  // precedes a quote. For a\"b the run of 1 becomes 3 backslashes before the quote, giving
  // "a\\\"b".
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string build_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = quote_windows_argument(program);
  for (const std::string& a : arguments) {
    line.push_back(' ');
    line += quote_windows_argument(a);
  }
  return line;
}

// Each byte is tested on its own, so every byte of a multi-byte UTF-8 character fails.
bool validate_profile_name(std::string_view name) {
  if (name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zavik::sandbox
