#include "talvo/shell/stream_frames.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace talvo::shell {
namespace {

struct Separator {
  std::size_t at = 0;      // where it starts
  std::size_t length = 0;  // 2 or 4
};

// The first separator at or after `from` (the earlier-starting one when both kinds occur):
// every separator holds a line feed, so only line feeds are looked at, one memchr apart.
std::optional<Separator> find_separator(std::string_view s, std::size_t begin, std::size_t from) {
  const char* d = s.data();
  const std::size_t n = s.size();
  for (std::size_t i = from; i < n;) {
    const void* hit = std::memchr(d + i, '\n', n - i);
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - d);
    // "\r\n\r\n" around this line feed starts one byte before it, so before "\n\n" at it.
    if (at > begin && d[at - 1] == '\r' && at + 2 < n && d[at + 1] == '\r' && d[at + 2] == '\n') {
      return Separator{at - 1, 4};
    }
    if (at + 1 < n && d[at + 1] == '\n') return Separator{at, 2};
    i = at + 1;
  }
  return std::nullopt;
}

// How many of the last bytes could still be the start of a separator.
std::size_t open_separator_tail(std::string_view s) {
  if (s.ends_with("\r\n\r")) return 3;
  if (s.ends_with("\r\n")) return 2;
  if (s.ends_with('\n') || s.ends_with('\r')) return 1;
  return 0;
}

bool only_stream_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

}  // namespace

std::string stream_frame_too_long_text() {
  return "Local API stream frame exceeded " + std::to_string(kStreamFrameLimit) + " bytes";
}

std::expected<void, std::string> check_unterminated_frame(std::string_view unterminated,
                                                          bool body_ended) {
  std::size_t least = unterminated.size();
  if (!body_ended) least -= open_separator_tail(unterminated);
  if (least > kStreamFrameLimit) return std::unexpected(stream_frame_too_long_text());
  return {};
}

std::expected<void, std::string> StreamFrames::feed(std::string_view chunk,
                                                    const FrameHandler& on_frame) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  received_ = chunk.size() > kMax - received_ ? kMax : received_ + chunk.size();
  if (received_ > kStreamBodyLimit) {
    return std::unexpected("Local API stream exceeded " + std::to_string(kStreamBodyLimit) +
                           " bytes");
  }
  // Frames are cut from `begin` on. With nothing pending they are cut from the chunk itself and
  // only its unterminated tail is kept; otherwise the chunk joins the pending bytes and the
  // consumed prefix is dropped once, so a chunk of many frames costs no more than its length.
  const bool in_place = buffer_.empty();
  if (!in_place) buffer_.append(chunk);
  const std::string_view data = in_place ? chunk : std::string_view(buffer_);
  std::size_t begin = 0;
  std::expected<void, std::string> outcome;
  for (;;) {
    const auto separator = find_separator(data, begin, search_from_);
    if (!separator) {
      // The last three bytes may be the start of a separator that the next chunk completes.
      search_from_ = std::max(begin, data.size() >= 3 ? data.size() - 3 : 0);
      break;
    }
    const std::string_view frame = data.substr(begin, separator->at - begin);
    if (frame.size() > kStreamFrameLimit) {
      outcome = std::unexpected(stream_frame_too_long_text());
      break;
    }
    begin = separator->at + separator->length;
    search_from_ = begin;
    if (outcome = on_frame(frame); !outcome) break;
  }
  if (in_place) {
    buffer_.assign(data.substr(std::min(begin, data.size())));
  } else {
    buffer_.erase(0, begin);
  }
  search_from_ -= std::min(search_from_, begin);
  if (!outcome) return outcome;
  return check_unterminated_frame(buffer_, false);
}

std::expected<void, std::string> StreamFrames::finish(const FrameHandler& on_frame) {
  if (auto checked = check_unterminated_frame(buffer_, true); !checked) return checked;
  std::string rest = std::move(buffer_);
  buffer_.clear();
  search_from_ = 0;
  if (only_stream_space(rest)) return {};
  return on_frame(rest);
}

}  // namespace talvo::shell
