// Byte-to-text codecs: lowercase hexadecimal, Base64 with the standard alphabet and "="
// padding (RFC 4648 section 4), and Base64url without padding (RFC 4648 section 5).
//
// Decoders are strict: they accept exactly the texts the matching encoder can produce (apart
// from hexadecimal, which also accepts uppercase digits) and refuse everything else, including
// white space, missing or extra padding and non-zero unused bits. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;

enum class DecodeError { InvalidCharacter, InvalidLength, InvalidPadding };
std::string_view decode_error_text(DecodeError e);

// A byte view of a text (no copy).
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex_encode(std::span<const std::uint8_t> data);
inline std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }
std::expected<Bytes, DecodeError> hex_decode(std::string_view text);
// True when `text` is only hexadecimal digits (either case) and has an even length.
bool is_hex(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> data);
inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }
std::expected<Bytes, DecodeError> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> data);
inline std::string base64url_encode(std::string_view data) {
  return base64url_encode(as_bytes(data));
}
std::expected<Bytes, DecodeError> base64url_decode(std::string_view text);

}  // namespace base
