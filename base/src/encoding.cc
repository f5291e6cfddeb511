/*
 * Converts bytes to and from lowercase hex, standard Base64 with "=" padding and URL-safe Base64
 * without it. Both Base64 encoders share encode64, which turns each three input bytes into four
 * 6-bit symbols of a given alphabet. The decoders check length and "=" placement first, then share
 * decode64, which looks each symbol up in a 256-entry reverse table built at compile time and
 * rebuilds bytes in a bit accumulator. Failures come back as DecodeError values, which
 * decode_error_text turns into short messages.
 */
#include "base/encoding.h"

#include <array>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts either case; -1 marks a non-hex character, which the callers test for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps each byte value to its index in the 64-symbol alphabet, and every other byte, "=" included,
// to -1.
constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdRev = reverse_table(kStd);
constexpr auto kUrlRev = reverse_table(kUrl);

std::string encode64(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Padded length, e.g. four bytes give (4 + 2) / 3 * 4 = 8; the unpadded form never needs more.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes become 24 bits cut into four 6-bit indices: "Man" is 0x4D616E, indices 19, 22,
    // 5, 46, giving "TWFu".
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One leftover byte is 8 bits, so two symbols, the second with four zero low bits; two leftover
  // bytes are 16 bits, so three symbols.
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; `text` holds no "=".
std::expected<Bytes, DecodeError> decode64(std::string_view text,
                                           const std::array<std::int8_t, 256>& rev) {
  // Lengths of 2 or 3 modulo 4 end in one or two bytes, but a lone last symbol holds only 6 bits,
  // less than a byte.
  if (text.size() % 4 == 1) return std::unexpected(DecodeError::InvalidLength);
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::unexpected(DecodeError::InvalidCharacter);
    // Bits drops below 8 each time a byte is taken, so acc stays within 14 bits. "TQ": 19, then 19
    // << 6 | 16 = 1232 with 12 bits, emit 1232 >> 4 = 77 ("M"), keep 1232 & 15 = 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or the text is not what an encoder writes.
  if (acc != 0) return std::unexpected(DecodeError::InvalidPadding);
  return out;
}

}  // namespace

std::string_view decode_error_text(DecodeError e) {
  switch (e) {
    case DecodeError::InvalidCharacter: return "invalid character";
    case DecodeError::InvalidLength: return "invalid length";
    case DecodeError::InvalidPadding: return "invalid padding";
  }
  return "invalid encoding";
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

bool is_hex(std::string_view text) {
  // Same rules as hex_decode, so true means hex_decode will succeed; the empty string gives true.
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::expected<Bytes, DecodeError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(DecodeError::InvalidLength);
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(DecodeError::InvalidCharacter);
    // For example "Ff" gives 15 << 4 | 15 = 255.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  return encode64(data, kStd, true);
}

std::expected<Bytes, DecodeError> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError::InvalidLength);
  // At most two trailing "=" are stripped and any other "=" is refused, so "Q===" leaves the body
  // "Q=" and fails with InvalidPadding. An empty text passes and decodes to no bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.find('=') != std::string_view::npos) {
    return std::unexpected(DecodeError::InvalidPadding);
  }
  return decode64(body, kStdRev);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
  return encode64(data, kUrl, false);
}

std::expected<Bytes, DecodeError> base64url_decode(std::string_view text) {
  // No padding may appear at all; decode64 then refuses only lengths of 1 modulo 4.
  if (text.find('=') != std::string_view::npos) {
    return std::unexpected(DecodeError::InvalidPadding);
  }
  return decode64(text, kUrlRev);
}

}  // namespace base
