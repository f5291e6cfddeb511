// The stdin line reader: reads a descriptor 8192 bytes at a time and hands out one line at a
// time. A line ends at "\n"; a "\r" right before that "\n" goes with it, any other "\r" stays.
// A last line without "\n" is a line too. A line that is not valid UTF-8 is a read failure. A
// non-blocking descriptor with nothing to read is waited on (poll), as a blocking one would be.
//
// Memory stays bounded whatever the host sends: a line longer than the reader's limit is not
// kept. Once it is known to be too long, the reader reads on to its end, checking its UTF-8 and
// scanning it for its raw request id (RawIdScanner) without storing it, and hands out only
// that id.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace zavik::worker {

enum class LineReadError { Io, InvalidUtf8 };

// A line over the limit: what an error reply needs of it.
struct OversizedLine {
  std::optional<std::string> raw_id;  // as raw_request_id would read it from the whole line
};

using LineItem = std::variant<std::string, OversizedLine>;

class LineReader {
 public:
  static constexpr std::size_t kChunk = 8192;
  // Buffered bytes past which the buffer is given room for a whole line at the limit.
  static constexpr std::size_t kReserveAfter = 64 * 1024;

  // Lines longer than `max_line` bytes (line end not counted) come out as OversizedLine.
  explicit LineReader(int fd, std::size_t max_line = std::numeric_limits<std::size_t>::max())
      : fd_(fd), max_line_(max_line) {}

  // The next line; nullopt at end of input.
  std::expected<std::optional<LineItem>, LineReadError> next_line();

 private:
  // One read of at most `size` bytes, waiting out EINTR and an empty non-blocking descriptor:
  // the count (0 at end of input), or -1 on failure.
  long read_some(char* into, std::size_t size);
  // The rest of a line that is already too long; the bytes of it read so far are buffered.
  std::expected<std::optional<LineItem>, LineReadError> skip_oversized();

  int fd_;
  std::size_t max_line_;
  std::string buffer_;     // bytes read but not handed out
  std::size_t start_ = 0;  // first unconsumed byte of buffer_
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no "\n"
  bool eof_ = false;
};

}  // namespace zavik::worker
