// Utf8StreamDecoder: decodes a byte stream that arrives in pieces as one continuous UTF-8 text.
// A sequence cut by a piece boundary is held back and completed by the next piece; every
// maximal invalid subpart (the longest start of a well-formed sequence that cannot go on, or a
// byte that starts none) becomes one U+FFFD, so the text is always valid UTF-8 and the same
// whatever the cuts.
//
// Well-formed input is not copied: the text of a piece is a view into the piece itself, found
// with a scan that skips ASCII 16 bytes at a time. Only a piece that needs a replacement is
// decoded into a buffer of the decoder's own.
//
// Thread-safety: none; one decoder per stream, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zavik::runtime {

// The text of one piece: `lead` completes (or replaces) the sequence the previous piece ended
// in and comes first; `text` is the rest. Both views stay valid until the next call and, when
// `text` points into the piece, as long as the piece's bytes.
struct DecodedText {
  std::string_view lead;
  std::string_view text;
};

class Utf8StreamDecoder {
 public:
  DecodedText decode(std::string_view bytes);
  // End of the stream: a sequence still held back becomes one U+FFFD (returned as `lead`).
  DecodedText finish();

  // The same two, appending the text to `out`.
  void decode(std::string_view bytes, std::string& out);
  void finish(std::string& out);

 private:
  unsigned char held_[4] = {};
  std::uint8_t held_len_ = 0;   // bytes of an unfinished sequence, all well-formed so far
  std::uint8_t held_need_ = 0;  // the length that sequence will have
  char lead_[4] = {};
  std::string scratch_;         // the decoded text of a piece that needed replacements
};

}  // namespace zavik::runtime
