#include "zavik/runtime/utf8_stream_decoder.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first byte at or after `p` that is not ASCII, or `end`.
const unsigned char* skip_ascii(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
#endif
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

DecodedText Utf8StreamDecoder::decode(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  DecodedText out;

  // Complete the sequence the previous piece ended in.
  if (held_len_ > 0) {
    while (held_len_ < held_need_ && p < end && fits(held_[0], held_len_, *p)) held_[held_len_++] = *p++;
    if (held_len_ == held_need_) {
      std::memcpy(lead_, held_, held_len_);
      out.lead = std::string_view(lead_, held_len_);
      held_len_ = 0;
    } else if (p == end) {
      return out;  // still incomplete: wait for the next piece
    } else {
      out.lead = kReplacement;  // the byte at p does not continue it; it is read afresh below
      held_len_ = 0;
    }
  }

  const unsigned char* begin = p;
  const unsigned char* run = p;  // with `copying`: start of well-formed text not yet copied
  bool copying = false;
  auto flush = [&](const unsigned char* upto) {
    scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  auto replace = [&](const unsigned char* at, const unsigned char* next) {
    if (!copying) {
      scratch_.clear();
      copying = true;
    }
    flush(at);
    scratch_ += kReplacement;
    run = next;
  };
  const unsigned char* stop = end;  // end of the text; an unfinished sequence after it is held
  while (p < end) {
    p = skip_ascii(p, end);
    if (p == end) break;
    unsigned char c = *p;
    int n = sequence_length(c);
    if (n == 0) {
      replace(p, p + 1);
      ++p;
      continue;
    }
    int k = 1;
    while (k < n && p + k < end && fits(c, k, p[k])) ++k;
    if (k == n) {
      p += n;
      continue;
    }
    if (p + k == end) {
      std::memcpy(held_, p, static_cast<std::size_t>(k));
      held_len_ = static_cast<std::uint8_t>(k);
      held_need_ = static_cast<std::uint8_t>(n);
      stop = p;
      break;
    }
    replace(p, p + k);
    p += k;
  }
  if (copying) {
    flush(stop);
    out.text = scratch_;
  } else {
    out.text = std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(stop - begin));
  }
  return out;
}

DecodedText Utf8StreamDecoder::finish() {
  DecodedText out;
  if (held_len_ > 0) out.lead = kReplacement;
  held_len_ = 0;
  return out;
}

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
  DecodedText text = decode(bytes);
  out += text.lead;
  out += text.text;
}

void Utf8StreamDecoder::finish(std::string& out) { out += finish().lead; }

}  // namespace zavik::runtime
