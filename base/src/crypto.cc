/*
 * Adapters from byte spans to OpenSSL's EVP, HMAC, RAND and SHA256 calls. Sha256 owns an EVP
 * digest context through Impl, and the AES-GCM functions own a cipher context through CipherCtx
 * for the length of one call. Bad input and cipher failures come back as CryptoError values.
 * Failures inside SHA-256 and HMAC call std::abort, because those functions have no error result
 * to return.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>

namespace base {
namespace {

// Owns one cipher context for a single seal or open. ctx is null when allocation failed, and both
// callers check this before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL's cipher and HMAC calls take int lengths, so larger spans are refused before any cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::string_view crypto_error_text(CryptoError e) {
  switch (e) {
    case CryptoError::Internal: return "cryptographic operation failed";
    case CryptoError::InvalidKey: return "invalid key length";
    case CryptoError::InvalidNonce: return "invalid nonce length";
    case CryptoError::Authentication: return "authentication tag mismatch";
    case CryptoError::RandomUnavailable: return "random generator unavailable";
  }
  // Reached only for a value outside the enumerators.
  return "cryptographic operation failed";
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Failure here means libcrypto is unusable (out of memory); nothing sensible remains.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) std::abort();
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &len) != 1 || len != d.size()) std::abort();
  // Re-initialised after finishing, so the same object can hash a new message from the start.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return d;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  // For an empty span, data() may be null while the length is zero.
  SHA256(data.data(), data.size(), d.data());
  return d;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }

std::expected<std::string, std::string> sha256_file_hex(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  Sha256 h;
  // The 64 KiB buffer bounds memory whatever the file's size.
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) h.update(std::span<const std::uint8_t>(buf.data(), n));
    // A short read means end of file or an error; ferror tells them apart.
    if (n < buf.size()) {
      if (std::ferror(f)) {
        // errno is saved before fclose, which may change it.
        int err = errno;
        std::fclose(f);
        return std::unexpected(std::string(std::strerror(err)));
      }
      break;
    }
  }
  std::fclose(f);
  return hex_encode(h.finish());
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  // A non-null pointer is passed even for an empty key, so OpenSSL sees a zero-length key rather
  // than a null one.
  static const std::uint8_t kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : key.data();
  if (!fits_int(key.size()) ||
      HMAC(EVP_sha256(), k, static_cast<int>(key.size()), data.data(), data.size(), d.data(),
           &len) == nullptr) {
    std::abort();
  }
  return d;
}

bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> mac) {
  Digest d = hmac_sha256(key, data);
  // A mac of any other length than 32 bytes simply compares unequal.
  return constant_time_equal(d, mac);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty spans are equal without calling CRYPTO_memcmp, so no pointer from an empty span is
  // passed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Chunks of at most 1 MiB keep each RAND_bytes length within int. For example, 3 MiB takes
    // three calls.
    std::size_t chunk = std::min<std::size_t>(out.size() - done, 1 << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return std::unexpected(CryptoError::RandomUnavailable);
    }
    done += chunk;
  }
  return {};
}

std::expected<Bytes, CryptoError> random_bytes(std::size_t n) {
  Bytes out(n);
  if (auto r = fill_random(out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<Bytes, CryptoError> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad) {
  if (key.size() != kAes256KeySize) return std::unexpected(CryptoError::InvalidKey);
  if (nonce.size() != kGcmNonceSize) return std::unexpected(CryptoError::InvalidNonce);
  if (!fits_int(plaintext.size()) || !fits_int(aad.size())) {
    return std::unexpected(CryptoError::Internal);
  }
  CipherCtx c;
  if (!c.ctx) return std::unexpected(CryptoError::Internal);
  // GCM ciphertext is as long as the plaintext, so plaintext plus the 16-byte tag is enough. For
  // example, 5 bytes in gives 21 bytes out.
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  int total = 0;
  // The cipher is chosen first and the 12-byte IV length set before the key and nonce are loaded,
  // the order OpenSSL's GCM setup needs.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  // Associated data goes in with a null output buffer. It is authenticated but produces no
  // ciphertext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return std::unexpected(CryptoError::Internal);
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + total, &len) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  total += len;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + total) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  // Trims to the bytes actually written, with the tag appended right after the ciphertext.
  out.resize(static_cast<std::size_t>(total) + kGcmTagSize);
  return out;
}

std::expected<Bytes, CryptoError> aes256gcm_open(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> aad) {
  if (key.size() != kAes256KeySize) return std::unexpected(CryptoError::InvalidKey);
  if (nonce.size() != kGcmNonceSize) return std::unexpected(CryptoError::InvalidNonce);
  // Input too short to hold a tag cannot authenticate, so it reports Authentication rather than a
  // length error.
  if (sealed.size() < kGcmTagSize) return std::unexpected(CryptoError::Authentication);
  if (!fits_int(sealed.size()) || !fits_int(aad.size())) {
    return std::unexpected(CryptoError::Internal);
  }
  // The last 16 bytes are the tag and everything before them is ciphertext.
  std::size_t ct_len = sealed.size() - kGcmTagSize;
  CipherCtx c;
  if (!c.ctx) return std::unexpected(CryptoError::Internal);
  // Plaintext bytes are written here before the tag is checked. They are returned only when
  // DecryptFinal succeeds, and otherwise this buffer is dropped.
  Bytes out(ct_len + 16);
  int len = 0;
  int total = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  if (ct_len > 0) {
    if (EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(ct_len)) !=
        1) {
      return std::unexpected(CryptoError::Internal);
    }
    total = len;
  }
  // The tag buffer is not modified by OpenSSL; the cast only satisfies the old C signature.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<std::uint8_t*>(sealed.data() + ct_len)) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  // The tag was set above, so DecryptFinal checks it here. A failure means the key, nonce, data or
  // associated data did not match.
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + total, &len) != 1) {
    return std::unexpected(CryptoError::Authentication);
  }
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace base
