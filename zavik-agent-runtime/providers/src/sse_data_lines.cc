#include "zavik/runtime/sse_data_lines.h"

#include <cstring>

#include "base/utf8.h"

namespace zavik::runtime {
namespace {

constexpr std::string_view kDataPrefix = "data:";

}  // namespace

std::string_view SseDataLines::append(std::string_view bytes) {
  std::size_t before = buffer_.size();
  decoder_.decode(bytes, buffer_);
  return std::string_view(buffer_).substr(before);
}

std::string_view SseDataLines::finish() {
  std::size_t before = buffer_.size();
  decoder_.finish(buffer_);
  return std::string_view(buffer_).substr(before);
}

std::optional<std::string_view> SseDataLines::next_payload() {
  for (;;) {
    const char* text = buffer_.data();
    const void* lf = std::memchr(text + scanned_, '\n', buffer_.size() - scanned_);
    if (lf == nullptr) {
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = scanned_ = 0;
      } else if (start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
        scanned_ = buffer_.size();
      } else {
        scanned_ = buffer_.size();
      }
      return std::nullopt;
    }
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - text);
    std::string_view line = base::trim_unicode(std::string_view(text + start_, at - start_));
    start_ = scanned_ = at + 1;
    if (line.starts_with(kDataPrefix)) return base::trim_unicode(line.substr(kDataPrefix.size()));
  }
}

}  // namespace zavik::runtime
