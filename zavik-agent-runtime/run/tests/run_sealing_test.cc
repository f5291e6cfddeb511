// Continuation sealing: AES-256-GCM under the project key with the model id as associated
// data, nonce and ciphertext in unpadded Base64url.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "zavik/runtime/continuation_sealing.h"

namespace zavik::runtime {
namespace {

// Fills byte i with i * 7 + 1, so byte 0 is 1 and byte 1 is 8; the cast keeps every byte within
// uint8_t.
ContinuationKey test_key() {
  ContinuationKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// Reverses the seal: decodes the Base64url nonce and ciphertext and passes the model id bytes as
// associated data. A wrong key or model id then fails with Authentication rather than returning
// other plaintext. A failed decode makes value() throw, which fails the test.
std::expected<base::Bytes, base::CryptoError> open(const ContinuationKey& key, const EncryptedContinuation& sealed,
                                                   std::string_view model_id) {
  return base::aes256gcm_open(key, base::base64url_decode(sealed.nonce).value(),
                              base::base64url_decode(sealed.ciphertext).value(), base::as_bytes(model_id));
}

TEST(SealingTest, WithoutAKeyNothingIsSealed) {
  for (std::string_view continuation : {"", "sig", "0123456789"}) {
    // With no key every continuation is refused with KeyUnavailable, the empty one included, and
    // nothing is encrypted.
    auto sealed = seal_continuation(std::nullopt, "anthropic", "claude", continuation);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), ContinuationErrorKind::KeyUnavailable);
    EXPECT_EQ(format_runtime_error(RuntimeError(sealed.error())), "project continuation key is unavailable");
  }
}

TEST(SealingTest, ASealedContinuationOpensOnlyUnderItsModel) {
  const ContinuationKey key = test_key();
  auto sealed = seal_continuation(key, "anthropic", "claude-x", "0123456789");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->provider_id, "anthropic");
  EXPECT_EQ(sealed->model_id, "claude-x");
  // A 12-byte nonce is 96 bits, which is exactly 16 Base64url characters, so no padding is needed.
  EXPECT_EQ(sealed->nonce.size(), 16u);
  EXPECT_EQ(base::base64url_decode(sealed->nonce)->size(), 12u);
  // 10 plaintext bytes plus the 16-byte GCM tag give 26 bytes.
  EXPECT_EQ(base::base64url_decode(sealed->ciphertext)->size(), 26u);
  for (const std::string& text : {sealed->nonce, sealed->ciphertext}) {
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
  }
  auto opened = open(key, *sealed, "claude-x");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "0123456789");
  // Only the associated data differs here, and that alone is enough to break the tag.
  EXPECT_EQ(open(key, *sealed, "claude-y").error(), base::CryptoError::Authentication);
  ContinuationKey other = key;
  // Flipping a single bit of the key is enough to fail authentication.
  other[0] ^= 1;
  EXPECT_EQ(open(other, *sealed, "claude-x").error(), base::CryptoError::Authentication);
}

TEST(SealingTest, EverySealDrawsAFreshNonce) {
  const ContinuationKey key = test_key();
  auto a = seal_continuation(key, "p", "m", "same");
  auto b = seal_continuation(key, "p", "m", "same");
  ASSERT_TRUE(a && b);
  // Equal inputs still differ in both strings because each seal draws its own nonce.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // An empty continuation is sealed too: only the tag.
  auto empty = seal_continuation(key, "p", "m", "");
  ASSERT_TRUE(empty.has_value());
  // 0 plaintext bytes plus the 16-byte tag give 16 bytes.
  EXPECT_EQ(base::base64url_decode(empty->ciphertext)->size(), 16u);
  EXPECT_TRUE(open(key, *empty, "m").has_value());
}

}  // namespace
}  // namespace zavik::runtime
