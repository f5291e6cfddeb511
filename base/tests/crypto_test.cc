#include "base/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/uuid.h"

namespace base {
namespace {


TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(hex_encode(h.finish()), sha256_hex(std::string_view("abc")));
}

TEST(Crypto, Sha256OfAFile) {
  auto path = std::filesystem::temp_directory_path() / ("base_sha_" + uuid_v7());
  std::string content(200000, 'x');
  content += "tail";
  { std::ofstream(path, std::ios::binary) << content; }
  EXPECT_EQ(sha256_file_hex(path.string()).value(), sha256_hex(std::string_view(content)));
  std::filesystem::remove(path);
  EXPECT_FALSE(sha256_file_hex(path.string()).has_value());
}

TEST(Crypto, HmacSha256Rfc4231) {
  EXPECT_EQ(hex_encode(hmac_sha256(std::string_view("Jefe"),
                                   std::string_view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Bytes key(20, 0x0b);
  auto mac = hmac_sha256(key, as_bytes("Hi There"));
  EXPECT_EQ(hex_encode(mac), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_TRUE(hmac_sha256_verify(key, as_bytes("Hi There"), mac));
  mac[31] ^= 1;
  EXPECT_FALSE(hmac_sha256_verify(key, as_bytes("Hi There"), mac));
  EXPECT_FALSE(hmac_sha256_verify(key, as_bytes("Hi There"), std::span(mac).first(31)));
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal(std::string_view("secret"), std::string_view("secret")));
  EXPECT_FALSE(constant_time_equal(std::string_view("secret"), std::string_view("secreT")));
  EXPECT_FALSE(constant_time_equal(std::string_view("secret"), std::string_view("secret ")));
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
  EXPECT_FALSE(constant_time_equal(std::string_view(""), std::string_view("x")));
}

TEST(Crypto, RandomBytes) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0).value().empty());
}

TEST(Crypto, AesGcmKnownAnswer) {
  // Published GCM test vectors 13 and 14 (256-bit zero key, zero nonce).
  Bytes key(32, 0), nonce(12, 0);
  EXPECT_EQ(hex_encode(aes256gcm_seal(key, nonce, {}).value()),
            "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(hex_encode(aes256gcm_seal(key, nonce, Bytes(16, 0)).value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Crypto, AesGcmRoundTripAndTampering) {
  Bytes key = random_bytes(32).value();
  Bytes nonce = random_bytes(12).value();
  Bytes aad = {1, 2, 3};
  std::string_view plain = "continuation payload";
  auto sealed = aes256gcm_seal(key, nonce, as_bytes(plain), aad).value();
  ASSERT_EQ(sealed.size(), plain.size() + kGcmTagSize);
  auto opened = aes256gcm_open(key, nonce, sealed, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  Bytes flipped = sealed;
  flipped[0] ^= 1;
  EXPECT_EQ(aes256gcm_open(key, nonce, flipped, aad).error(), CryptoError::Authentication);
  Bytes bad_tag = sealed;
  bad_tag.back() ^= 1;
  EXPECT_EQ(aes256gcm_open(key, nonce, bad_tag, aad).error(), CryptoError::Authentication);
  EXPECT_EQ(aes256gcm_open(key, nonce, sealed, Bytes{1, 2}).error(),
            CryptoError::Authentication);
  Bytes other_key = key;
  other_key[5] ^= 0x80;
  EXPECT_EQ(aes256gcm_open(other_key, nonce, sealed, aad).error(), CryptoError::Authentication);
  EXPECT_EQ(aes256gcm_open(key, nonce, std::span(sealed).first(10), aad).error(),
            CryptoError::Authentication);
  EXPECT_EQ(aes256gcm_seal(Bytes(16, 0), nonce, {}).error(), CryptoError::InvalidKey);
  EXPECT_EQ(aes256gcm_seal(key, Bytes(16, 0), {}).error(), CryptoError::InvalidNonce);
}

}  // namespace
}  // namespace base
