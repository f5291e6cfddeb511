// Thin wrappers over OpenSSL's libcrypto: SHA-256, HMAC-SHA256, AES-256-GCM, the system's
// random generator and constant-time comparison. Keys and data are byte spans; results are
// values, failures are CryptoError values (never exceptions).
//
// Thread-safety: every free function may be called from any thread. A Sha256 object is used by
// one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace base {

enum class CryptoError {
  Internal,          // libcrypto reported a failure
  InvalidKey,        // wrong key length
  InvalidNonce,      // wrong nonce length
  Authentication,    // AES-GCM tag did not verify (wrong key, nonce, data or associated data)
  RandomUnavailable, // the system's random generator failed
};
std::string_view crypto_error_text(CryptoError e);

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using Digest = std::array<std::uint8_t, kSha256Size>;

Digest sha256(std::span<const std::uint8_t> data);
inline Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
inline std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

// Incremental SHA-256 (for files read piece by piece).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of a whole file's bytes, as 64 lowercase hexadecimal digits; the error is the
// system's text when the file cannot be read.
std::expected<std::string, std::string> sha256_file_hex(const std::string& path);

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
inline Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}
// Recomputes the MAC and compares it with `mac` in constant time.
bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> mac);

// Equal length and equal bytes; the time taken depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

// Fills `out` from the operating system's generator.
std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);
std::expected<Bytes, CryptoError> random_bytes(std::size_t n);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. seal returns ciphertext followed by the
// tag; open takes that form back and fails with Authentication when anything was altered.
std::expected<Bytes, CryptoError> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad = {});
std::expected<Bytes, CryptoError> aes256gcm_open(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> aad = {});

}  // namespace base
