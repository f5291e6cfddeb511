// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), lossy
// conversion, and Unicode White_Space trimming over UTF-8 text. Stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view text);

// Where the first invalid or unfinished sequence starts; nothing for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
// The decoder's message for invalid text, naming the offset of the first bad byte:
// "invalid UTF-8 sequence at offset 3 (byte 0xC3)", the byte being the sequence's first, or
// "incomplete UTF-8 sequence at offset 7" when the text ends inside a sequence that was valid so
// far; nothing for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD (a maximal invalid prefix is one
// replacement), for showing bytes that are usually but not always UTF-8, such as paths.
std::string to_utf8_lossy(std::string_view bytes);

// Unicode White_Space (the byte-order mark U+FEFF is not white space).
bool is_unicode_space(char32_t c);
// Removes leading and trailing Unicode white space. An invalid sequence is not white space, so
// trimming stops at it.
std::string_view trim_unicode(std::string_view s);
// Removes leading Unicode white space only.
std::string_view trim_unicode_start(std::string_view s);
// True when `s` holds a character (or an invalid sequence) that is not Unicode white space.
bool has_non_space(std::string_view s);

}  // namespace base
