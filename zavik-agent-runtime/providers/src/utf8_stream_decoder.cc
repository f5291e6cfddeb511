#include "zavik/runtime/utf8_stream_decoder.h"

#include <cstring>

namespace zavik::runtime {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the sequence a byte starts, or 0 when it starts none (continuation bytes,
// C0, C1 and F5 to FF).
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Whether `b` may stand at position `k` (1 to 3) of a sequence led by `lead`. The second byte's
// narrower ranges keep out overlong forms, surrogates and code points above U+10FFFF.
bool fits(unsigned char lead, int k, unsigned char b) {
  if (k == 1) {
    switch (lead) {
      case 0xe0: return b >= 0xa0 && b <= 0xbf;
      case 0xed: return b >= 0x80 && b <= 0x9f;
      case 0xf0: return b >= 0x90 && b <= 0xbf;
      case 0xf4: return b >= 0x80 && b <= 0x8f;
      default: break;
    }
  }
  return (b & 0xc0) == 0x80;
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();

  // Complete the sequence the previous piece ended in.
  if (held_len_ > 0) {
    while (held_len_ < held_need_ && p < end) {
      if (!fits(held_[0], held_len_, *p)) break;
      held_[held_len_++] = *p++;
    }
    if (held_len_ == held_need_) {
      out.append(reinterpret_cast<const char*>(held_), held_len_);
      held_len_ = 0;
    } else if (p == end) {
      return;  // still incomplete: wait for the next piece
    } else {
      out += kReplacement;  // the byte at p does not continue it; it is read afresh below
      held_len_ = 0;
    }
  }

  const unsigned char* run = p;  // start of well-formed text not yet copied
  auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n = sequence_length(c);
    if (n == 0) {
      flush(p);
      out += kReplacement;
      run = ++p;
      continue;
    }
    int k = 1;
    while (k < n && p + k < end && fits(c, k, p[k])) ++k;
    if (k == n) {
      p += n;
      continue;
    }
    flush(p);
    if (p + k == end) {
      std::memcpy(held_, p, static_cast<std::size_t>(k));
      held_len_ = static_cast<std::uint8_t>(k);
      held_need_ = static_cast<std::uint8_t>(n);
      return;
    }
    out += kReplacement;
    p += k;
    run = p;
  }
  flush(end);
}

void Utf8StreamDecoder::finish(std::string& out) {
  if (held_len_ > 0) out += kReplacement;
  held_len_ = 0;
}

}  // namespace zavik::runtime
