#include "zavik/worker/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/utf8.h"
#include "zavik/worker/raw_id_scanner.h"

namespace zavik::worker {
namespace {

// The UTF-8 check of base::is_valid_utf8 over text that arrives in pieces: a sequence may be
// split between two pieces.
class Utf8Stream {
 public:
  bool feed(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
      if (need_ == 0) {
        while (end - p >= 8) {
          std::uint64_t chunk;
          std::memcpy(&chunk, p, 8);
          if (chunk & 0x8080808080808080ull) break;
          p += 8;
        }
        if (p >= end) break;
        const unsigned char c = *p++;
        if (c < 0x80) continue;
        lo_ = 0x80;
        hi_ = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
          need_ = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
          need_ = 2;
          if (c == 0xe0) lo_ = 0xa0;  // overlong
          if (c == 0xed) hi_ = 0x9f;  // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
          need_ = 3;
          if (c == 0xf0) lo_ = 0x90;  // overlong
          if (c == 0xf4) hi_ = 0x8f;  // above U+10FFFF
        } else {
          return false;
        }
        continue;
      }
      const unsigned char c = *p++;
      if (c < lo_ || c > hi_) return false;
      lo_ = 0x80;
      hi_ = 0xbf;
      --need_;
    }
    return true;
  }
  bool finish() const { return need_ == 0; }

 private:
  int need_ = 0;  // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xbf;  // range of the next one
};

}  // namespace

long LineReader::read_some(char* into, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, into, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A host may hand over a non-blocking stdin: no input yet is a pause, not an end.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

std::expected<std::optional<LineItem>, LineReadError> LineReader::next_line() {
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
      return LineItem(std::move(line));
    }
    scanned_ = avail;
    // Without a line end in sight, more than the limit plus a "\r" is a line too long whatever
    // follows.
    if (max_line_ != std::numeric_limits<std::size_t>::max() && avail > max_line_ + 1) {
      return skip_oversized();
    }
    if (eof_) {
      if (avail == 0) return std::optional<LineItem>();
      std::string line(base, avail);
      buffer_.clear();
      start_ = scanned_ = 0;
      if (!base::is_valid_utf8(line)) return std::unexpected(LineReadError::InvalidUtf8);
      return LineItem(std::move(line));
    }
    std::size_t old = buffer_.size();
    // A line that outgrows a few chunks gets room up to the limit at once: growing by doubling
    // would copy it at every step, and past the limit hold two copies of it at the last one.
    if (max_line_ != std::numeric_limits<std::size_t>::max() && old + kChunk > buffer_.capacity() &&
        old >= kReserveAfter && buffer_.capacity() < max_line_ + 2 + kChunk) {
      buffer_.reserve(max_line_ + 2 + kChunk);
    }
    buffer_.resize(old + kChunk);
    long n = read_some(buffer_.data() + old, kChunk);
    if (n < 0) {
      buffer_.resize(old);
      return std::unexpected(LineReadError::Io);
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
}

std::expected<std::optional<LineItem>, LineReadError> LineReader::skip_oversized() {
  RawIdScanner scanner(max_line_);
  Utf8Stream utf8;
  // What is buffered holds no line end: all of it belongs to the line. It goes through the
  // checks and is dropped, buffer and all.
  const std::string_view head(buffer_.data() + start_, buffer_.size() - start_);
  if (!utf8.feed(head)) return std::unexpected(LineReadError::InvalidUtf8);
  scanner.feed(head);
  std::string().swap(buffer_);
  start_ = scanned_ = 0;

  char chunk[kChunk];
  for (;;) {
    if (eof_) break;
    long n = read_some(chunk, sizeof chunk);
    if (n < 0) return std::unexpected(LineReadError::Io);
    if (n == 0) {
      eof_ = true;
      break;
    }
    const std::string_view piece(chunk, static_cast<std::size_t>(n));
    const std::size_t nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    if (!utf8.feed(part)) return std::unexpected(LineReadError::InvalidUtf8);
    scanner.feed(part);
    if (nl != std::string_view::npos) {
      buffer_.assign(piece.substr(nl + 1));
      break;
    }
  }
  if (!utf8.finish()) return std::unexpected(LineReadError::InvalidUtf8);
  return LineItem(OversizedLine{scanner.finish()});
}

}  // namespace zavik::worker
