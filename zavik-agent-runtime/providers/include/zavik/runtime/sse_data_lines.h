// SseDataLines: the line layer of a server-sent-event body. Bytes are decoded as one continuous
// UTF-8 text (Utf8StreamDecoder); lines end at LF only (a lone CR ends nothing), are trimmed of
// Unicode white space (so the CR of CRLF goes; U+FEFF stays), and only a line beginning with
// exactly "data:" counts: its payload is the rest, trimmed again. Empty, comment, "event:",
// "id:", "retry:" and every other line are skipped; data lines are never joined; text after the
// last LF is never handed out.
//
// Lines are cut in place in the piece just appended, without copying; only the text after a
// piece's last LF is kept, in a buffer that grows until its line ends, so a long line that
// arrives in many pieces costs linear time and each byte is searched for LF once. A line of any
// kind longer than kMaxLineBytes is never kept whole: the lines stop there (overlong()), and the
// stream fails as malformed. The limit takes a 20 MiB text piece with room for its JSON.
//
// Thread-safety: none; one per stream, one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zavik/runtime/utf8_stream_decoder.h"

namespace zavik::runtime {

// The longest line of a stream, in bytes of decoded text.
inline constexpr std::size_t kMaxLineBytes = std::size_t{24} << 20;

class SseDataLines {
 public:
  // Takes the next piece of the body. Call next_payload until it answers std::nullopt before the
  // next append or finish; until then `bytes` must stay alive. Returns the piece's decoded text,
  // valid as long.
  DecodedText append(std::string_view bytes);
  // The body has ended: an unfinished UTF-8 sequence becomes U+FFFD, which is returned like the
  // text of `append`. No further line is cut.
  DecodedText finish();
  // The payload of the next complete data line, skipping every other line; std::nullopt when
  // no complete line is left. The view is valid until the next call of any member.
  std::optional<std::string_view> next_payload();
  // A line passed kMaxLineBytes: no payload is handed out any more.
  bool overlong() const { return overlong_; }

 private:
  // Empties partial_ once the line it held has been handed out.
  void drop_used_line();

  Utf8StreamDecoder decoder_;
  std::string_view piece_;  // decoded text of the current piece not yet cut
  std::string partial_;     // text after the last LF, waiting for its line to end
  bool partial_used_ = false;  // partial_ holds a line already handed out
  bool overlong_ = false;
};

}  // namespace zavik::runtime
