// How a started program's command line becomes its argument vector: the exact inverse of the
// launcher's Windows argument quoting. Words are separated by blanks; a word that begins with
// a double quote runs to its closing quote, where a run of n backslashes before a quote stands
// for n/2 backslashes (and, n odd, a literal quote); backslashes anywhere else are literal.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace platform::sandbox
