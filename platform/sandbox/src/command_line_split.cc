/*
 * Splits a command line into words in one left-to-right pass, toggling a quoted flag at each
 * unescaped double quote and taking each run of backslashes as a whole.
 */
#include "platform/sandbox/command_line_split.h"

namespace platform::sandbox {

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n) {
      char c = text[i];
      if (!quoted && blank(c)) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < n && text[i] == '\\') ++run, ++i;
        // Example: inside quotes, three backslashes then a quote give one backslash and a literal
        // quote; two give one backslash and leave the quote to toggle quoting.
        if (quoted && i < n && text[i] == '"') {
          word.append(run / 2, '\\');
          if (run % 2 == 1) {
            word.push_back('"');
            ++i;
          }
          // An even run leaves the quote to close the word below.
        } else {
          word.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      word.push_back(c);
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace platform::sandbox
