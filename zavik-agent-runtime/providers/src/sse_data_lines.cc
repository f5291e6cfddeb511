#include "zavik/runtime/sse_data_lines.h"

#include <cstring>

#include "base/utf8.h"

namespace zavik::runtime {
namespace {

constexpr std::string_view kDataPrefix = "data:";

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white-space trimming with a shortcut for the usual line, whose ends are ASCII: ASCII
// white space is exactly 09-0D and 20, and any other ASCII byte stops the trimming, so only a
// line that still has a non-ASCII byte at an end needs the full rule.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return base::trim_unicode(s);
}

}  // namespace

void SseDataLines::drop_used_line() {
  if (partial_used_) {
    partial_.clear();
    partial_used_ = false;
  }
}

DecodedText SseDataLines::append(std::string_view bytes) {
  drop_used_line();
  if (overlong_) return {};
  piece_ = {};  // empty unless the last piece was not read out; its bytes may be gone
  DecodedText text = decoder_.decode(bytes);
  // A completed sequence held from the last piece lies after that piece's last LF.
  partial_ += text.lead;
  piece_ = text.text;
  return text;
}

DecodedText SseDataLines::finish() {
  drop_used_line();
  if (overlong_) return {};
  piece_ = {};
  DecodedText text = decoder_.finish();
  partial_ += text.lead;
  return text;
}

std::optional<std::string_view> SseDataLines::next_payload() {
  drop_used_line();
  for (;;) {
    if (overlong_) {
      piece_ = {};
      return std::nullopt;
    }
    const void* lf = piece_.empty() ? nullptr : std::memchr(piece_.data(), '\n', piece_.size());
    const std::size_t at =
        lf == nullptr ? piece_.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - piece_.data());
    if (partial_.size() + at > kMaxLineBytes) {
      overlong_ = true;
      std::string().swap(partial_);
      continue;
    }
    if (lf == nullptr) {
      partial_ += piece_;
      piece_ = {};
      return std::nullopt;
    }
    std::string_view line = piece_.substr(0, at);
    piece_.remove_prefix(at + 1);
    if (!partial_.empty()) {
      partial_ += line;
      line = partial_;
      partial_used_ = true;
    }
    line = trim(line);
    if (line.starts_with(kDataPrefix)) return trim(line.substr(kDataPrefix.size()));
    drop_used_line();
  }
}

}  // namespace zavik::runtime
