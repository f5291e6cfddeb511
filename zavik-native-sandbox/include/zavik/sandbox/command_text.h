// Command-line text: Windows quoting of one argument and the whole command line, the profile
// name rule, and the UTF-8 and white-space tests they rest on. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zavik::sandbox {

bool is_valid_utf8(std::string_view text);
// Unicode White_Space.
bool is_unicode_space(char32_t c);

// The text as one command-line word: unchanged when it is not empty and holds no white space
// and no double quote; otherwise in double quotes, backslashes doubled where they precede a
// quote or the closing quote.
std::string quote_windows_argument(std::string_view text);
// The quoted program and arguments joined with one space.
std::string build_command_line(std::string_view program, const std::vector<std::string>& arguments);

// At most 64 bytes of ASCII letters, digits, "-", "_", "." and spaces (empty passes).
bool validate_profile_name(std::string_view name);

}  // namespace zavik::sandbox
