// Utf8StreamDecoder: decodes a byte stream that arrives in pieces as one continuous UTF-8 text.
// A sequence cut by a piece boundary is held back and completed by the next piece; every
// maximal invalid subpart (the longest start of a well-formed sequence that cannot go on, or a
// byte that starts none) becomes one U+FFFD, so the output is always valid UTF-8 and the same
// whatever the cuts. Runs of ASCII are copied eight bytes at a time.
//
// Thread-safety: none; one decoder per stream, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zavik::runtime {

class Utf8StreamDecoder {
 public:
  // Appends the text of `bytes` to `out`; an incomplete sequence at the end is held back.
  void decode(std::string_view bytes, std::string& out);
  // End of the stream: a sequence still held back becomes one U+FFFD.
  void finish(std::string& out);

 private:
  unsigned char held_[4] = {};
  std::uint8_t held_len_ = 0;   // bytes of an unfinished sequence, all well-formed so far
  std::uint8_t held_need_ = 0;  // the length that sequence will have
};

}  // namespace zavik::runtime
