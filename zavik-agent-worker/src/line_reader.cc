#include "zavik/worker/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace zavik::worker {

std::expected<std::optional<std::string>, LineReadError> LineReader::next_line() {
  for (;;) {
    const char* base = buffer_.data() + start_;
    std::size_t avail = buffer_.size() - start_;
    if (const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      std::size_t keep = (len > 0 && base[len - 1] == '\r') ? len - 1 : len;
      std::string line(base, keep);
      start_ += len + 1;
      scanned_ = 0;
      // Compact once the consumed prefix dominates, so long inputs do not grow the buffer.
      if (start_ > kChunk && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      if (!base::is_valid_utf8(line)) return std::unexpected(LineReadError::InvalidUtf8);
      return line;
    }
    scanned_ = avail;
    if (eof_) {
      if (avail == 0) return std::optional<std::string>();
      std::string line(base, avail);
      buffer_.clear();
      start_ = scanned_ = 0;
      if (!base::is_valid_utf8(line)) return std::unexpected(LineReadError::InvalidUtf8);
      return line;
    }
    std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    ssize_t n;
    for (;;) {
      n = ::read(fd_, buffer_.data() + old, kChunk);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      // A host may hand over a non-blocking stdin: no input yet is a pause, not an end.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
    }
    if (n < 0) {
      buffer_.resize(old);
      return std::unexpected(LineReadError::Io);
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
}

}  // namespace zavik::worker
