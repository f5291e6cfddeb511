// Unicode helpers over UTF-8 text for the worker's configuration checks. Internal.
#pragma once

#include <string>
#include <string_view>

namespace zavik::worker {

// Unicode White_Space (the byte-order mark is not white space).
bool is_unicode_space(char32_t c);
// Removes leading and trailing Unicode white space. `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);
// True when `s` holds a character that is not Unicode white space.
bool has_non_space(std::string_view s);
// Full Unicode lowercase mapping; invalid UTF-8 sequences become U+FFFD first.
std::string to_lower_unicode(std::string_view s);

}  // namespace zavik::worker
