#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Encoding, Base64Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto d = base64_decode(encoded);
    ASSERT_TRUE(d.has_value()) << encoded;
    EXPECT_EQ(text(*d), plain);
  }
}

TEST(Encoding, Base64AndBase64urlAlphabets) {
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(b), "+/+/");
  EXPECT_EQ(base64url_encode(b), "-_-_");
  const Bytes two = {0xfb, 0xff};
  EXPECT_EQ(base64_encode(two), "+/8=");
  EXPECT_EQ(base64url_encode(two), "-_8");
  EXPECT_EQ(base64url_decode("-_8").value(), two);
  EXPECT_EQ(base64url_decode("").value(), Bytes{});
}

TEST(Encoding, StrictDecodersRefuseWhatNoEncoderWrites) {
  const char* bad64[] = {"Zg=", "Zg", "Zh==", "Z===", "Zm9v\n", "Zg==Zg==", "Zm9v YmFy",
                         "-_8=", "Zm9=v", "===="};
  for (const char* t : bad64) EXPECT_FALSE(base64_decode(t).has_value()) << t;
  const char* bad_url[] = {"Zg==", "Z", "+/8", "Zh", "Zm9v\n"};
  for (const char* t : bad_url) EXPECT_FALSE(base64url_decode(t).has_value()) << t;
}

TEST(Encoding, Hex) {
  const Bytes b = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(b), "00abff10");
  EXPECT_EQ(hex_decode("00ABff10").value(), b);
  EXPECT_EQ(hex_decode("0").error(), DecodeError::InvalidLength);
  EXPECT_EQ(hex_decode("0g").error(), DecodeError::InvalidCharacter);
  EXPECT_TRUE(is_hex("00ABff10"));
  EXPECT_FALSE(is_hex("abc"));
  EXPECT_FALSE(is_hex("zz"));
}

}  // namespace
}  // namespace base

#include "base/utf8.h"

namespace base {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
  const char* valid[] = {"", "plain ascii text longer than eight", "caf\xc3\xa9",
                         "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbb\xbf{}", "\xf4\x8f\xbf\xbf"};
  for (const char* s : valid) EXPECT_TRUE(is_valid_utf8(s)) << s;
  const std::string_view invalid[] = {
      "\xff", "\xc3", "abc\xc3(", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\x80", "ok so far, then \xfe"};
  for (auto s : invalid) EXPECT_FALSE(is_valid_utf8(s)) << s;
}

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidPrefixOnce) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                     // truncated three-byte form: one
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\r\nx\r\n", "x"},
      {"\xc2\xa0x\xc2\x85", "x"},                       // NBSP, NEL
      {"\xe3\x80\x80x\xe2\x80\xaf\xe1\x9a\x80", "x"},  // ideographic, narrow NBSP, ogham
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                 // the BOM stays
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                 // zero-width space is not White_Space
      {" \xff ", "\xff"},                                // an invalid byte stops trimming
      {" a b ", "a b"},
      {"\xe2\x80\x80", ""},                              // en quad alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
    EXPECT_EQ(has_non_space(c.in), !c.out.empty()) << c.in;
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The decoder's message names where the first bad sequence starts: callers put it into texts
// that users read to find the fault in a large body.
TEST(Utf8, ErrorNamesTheFirstBadOffset) {
  struct Case {
    std::string_view in;
    std::optional<std::size_t> offset;
    std::optional<std::string> message;
  } cases[] = {
      {"caf\xc3\xa9 and more ascii", std::nullopt, std::nullopt},
      {"\xff", 0, "invalid UTF-8 sequence at offset 0 (byte 0xFF)"},
      {"abc\xc3(", 3, "invalid UTF-8 sequence at offset 3 (byte 0xC3)"},
      {"0123456789abcdef\xed\xa0\x80", 16, "invalid UTF-8 sequence at offset 16 (byte 0xED)"},
      {"\xe2\x82\xac\xf4\x90\x80\x80", 3, "invalid UTF-8 sequence at offset 3 (byte 0xF4)"},
      {"ok\xf0\x9f\x98", 2, "incomplete UTF-8 sequence at offset 2"},
      {"ok\xf0\x28\x98", 2, "invalid UTF-8 sequence at offset 2 (byte 0xF0)"},
      {"\xe2\x82\xac\xe2\x82", 3, "incomplete UTF-8 sequence at offset 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.in), c.offset) << c.in;
    EXPECT_EQ(utf8_error(c.in), c.message) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), !c.offset.has_value()) << c.in;
  }
}

TEST(Utf8, TrimsLeadingWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_start(" \t\xc2\xa0x y \r\n"), "x y \r\n");
  EXPECT_EQ(trim_unicode_start(" \xe3\x80\x80"), "");
  EXPECT_EQ(trim_unicode_start("\xff "), "\xff ");
}

}  // namespace
}  // namespace base
