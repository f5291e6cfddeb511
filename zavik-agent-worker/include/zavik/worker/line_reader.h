// The stdin line reader: reads a descriptor 8192 bytes at a time and hands out one line at a
// time, whatever its length. A line ends at "\n"; a "\r" right before that "\n" goes with it,
// any other "\r" stays. A last line without "\n" is a line too. A line that is not valid UTF-8
// is a read failure. A non-blocking descriptor with nothing to read is waited on (poll), as a
// blocking one would be.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace zavik::worker {

enum class LineReadError { Io, InvalidUtf8 };

class LineReader {
 public:
  static constexpr std::size_t kChunk = 8192;

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; nullopt at end of input.
  std::expected<std::optional<std::string>, LineReadError> next_line();

 private:
  int fd_;
  std::string buffer_;     // bytes read but not handed out
  std::size_t start_ = 0;  // first unconsumed byte of buffer_
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no "\n"
  bool eof_ = false;
};

}  // namespace zavik::worker
