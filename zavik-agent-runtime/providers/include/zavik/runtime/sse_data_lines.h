// SseDataLines: the line layer of a server-sent-event body. Bytes are decoded as one continuous
// UTF-8 text (Utf8StreamDecoder) into a line buffer; lines end at LF only (a lone CR ends
// nothing), are trimmed of Unicode white space (so the CR of CRLF goes; U+FEFF stays), and only
// a line beginning with exactly "data:" counts: its payload is the rest, trimmed again. Empty,
// comment, "event:", "id:", "retry:" and every other line are skipped; data lines are never
// joined; text after the last LF is never handed out.
//
// Lines are cut at an offset into the buffer; consumed text is dropped only once it is at least
// half the buffer, and the search for LF resumes where it stopped, so a long line that arrives
// in many pieces costs linear time.
//
// Thread-safety: none; one per stream, one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zavik/runtime/utf8_stream_decoder.h"

namespace zavik::runtime {

class SseDataLines {
 public:
  // Decodes and buffers `bytes`; returns the decoded text, valid until the next call.
  std::string_view append(std::string_view bytes);
  // The body has ended: an unfinished UTF-8 sequence becomes U+FFFD, which is returned like
  // the text of `append`. No further line is cut.
  std::string_view finish();
  // The payload of the next complete data line, skipping every other line; std::nullopt when
  // no complete line is left. The view is valid until the next call of any member.
  std::optional<std::string_view> next_payload();

 private:
  Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet cut into a line
  std::size_t scanned_ = 0;  // no LF in [start_, scanned_)
};

}  // namespace zavik::runtime
