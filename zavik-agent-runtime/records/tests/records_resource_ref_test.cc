/*
 * Checks the JSON codec for ResourceRef on two paths. The text path uses json::from_text and
 * json::to_text. The value path decodes a json::Value built by parse_value and encodes with
 * json::to_value. Text written by the codec must read and write back to the same bytes. Absent
 * optional members take defaults, and both the keyed object form and the positional array form are
 * read. The records_test helpers run the per-field absent/null rules and the array-length checks
 * against a fully set sample. The value form lists keys in byte order rather than declaration
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "records_support_session.h"
#include "zavik/runtime/resource_ref.h"

namespace zavik::runtime {
namespace {

using records_test::error_text;
using records_test::Fails;
using records_test::parse_value;
using records_test::Reads;

// Every member is away from its default. byteLength is 18446744073709551615, the largest u64, so
// the top of the range has to survive. previewByteLength is 0, which is distinct from null.
constexpr std::string_view kFull =
    R"({"resourceId":"res1","storageUri":"cas://sha256/ab","sha256":"ab","mimeType":"image/png",)"
    R"("byteLength":18446744073709551615,"previewUri":"data:image/png;base64,AA==",)"
    R"("previewSha256":"cd","previewByteLength":0,"accessClass":"system_sensitive",)"
    R"("atRestEncryption":"aes256_gcm"})";

TEST(ResourceRefCodec, FullAndDefaultedFormsRoundTrip) {
  records_test::expect_text_round_trip<ResourceRef>(kFull);
  // An empty resourceId and a sha256 that is not hex are both accepted, so the codec does not
  // check the content of these strings. Unset preview members are written as null, and the two
  // enums are written as project and none.
  const std::string defaults =
      R"({"resourceId":"","storageUri":"u","sha256":"not hex","mimeType":"m","byteLength":0,)"
      R"("previewUri":null,"previewSha256":null,"previewByteLength":null,)"
      R"("accessClass":"project","atRestEncryption":"none"})";
  records_test::expect_text_round_trip<ResourceRef>(defaults);
  // The three minimal inputs are: an object holding only the five required keys in reverse order,
  // a five-element array, and an eight-element array with three explicit nulls. Each must write
  // back as `defaults`, so absent trailing elements and null previews are one state.
  for (std::string_view minimal :
       {R"({"mimeType":"m","byteLength":0,"sha256":"not hex","storageUri":"u","resourceId":""})",
        R"(["","u","not hex","m",0])", R"(["","u","not hex","m",0,null,null,null])"}) {
    SCOPED_TRACE(std::string(minimal));
    auto read = json::from_text<ResourceRef>(minimal);
    ASSERT_TRUE(read.has_value()) << error_text(read);
    // The writer always emits all ten keys in declaration order, even when only five were read.
    EXPECT_EQ(json::to_text(*read), defaults);
    EXPECT_EQ(read->access_class, ResourceAccessClass::Project);
    EXPECT_EQ(read->at_rest_encryption, ResourceAtRestEncryption::None);
  }
}

TEST(ResourceRefCodec, EachFieldAbsentAndNull) {
  const std::string str = "invalid type: null, expected a string";
  // Each row gives a key, the outcome when that key is removed from kFull, and the outcome when
  // its value is null. Required strings and byteLength fail both ways. The preview members read as
  // null either way. The two enums default when absent but refuse null.
  records_test::expect_field_rules<ResourceRef>(
      kFull, {
                 {"resourceId", Fails("missing field `resourceId`"), Fails(str)},
                 {"storageUri", Fails("missing field `storageUri`"), Fails(str)},
                 {"sha256", Fails("missing field `sha256`"), Fails(str)},
                 {"mimeType", Fails("missing field `mimeType`"), Fails(str)},
                 {"byteLength", Fails("missing field `byteLength`"),
                  Fails("invalid type: null, expected u64")},
                 {"previewUri", Reads("null"), Reads("null")},
                 {"previewSha256", Reads("null"), Reads("null")},
                 {"previewByteLength", Reads("null"), Reads("null")},
                 {"accessClass", Reads(R"("project")"), records_test::FailsEnumNull()},
                 {"atRestEncryption", Reads(R"("none")"), records_test::FailsEnumNull()},
             });
  // Of several missing keys the first in declaration order is named.
  EXPECT_EQ(error_text(json::from_value<ResourceRef>(
                parse_value(R"({"resourceId":"r","sha256":"s","mimeType":"m"})"))),
            "missing field `storageUri`");
}

TEST(ResourceRefCodec, ArrayFormLengths) {
  // `expected` holds one entry per array length from 0 to 11, and "" means that length reads.
  // Lengths 0 to 4 fail and name the full count of 10, 5 to 10 read because the first five
  // elements are required, and 11 is refused.
  const std::string short_of = ", expected struct ResourceRef with 10 elements";
  std::vector<std::string> expected;
  for (int n = 0; n < 5; ++n) expected.push_back("invalid length " + std::to_string(n) + short_of);
  for (int n = 5; n <= 10; ++n) expected.push_back("");
  expected.push_back("invalid length 11, expected fewer elements in array");
  records_test::expect_array_lengths<ResourceRef>(
      R"(["r","u","s","m",1,null,"p",7,"public","none",{}])", expected);
}

TEST(ResourceRefCodec, SizesAndEnumForms) {
  struct Case {
    std::string_view member;  // appended to the required keys
    std::string_view error;   // value path; "" reads
  };
  // byteLength accepts only a non-negative integer. Any float, even 1.0, is a type error.
  // 18446744073709551616 (2^64) does not fit a u64, so the parser holds it as the float
  // 1.8446744073709552e19, which is then refused. Enums accept a word or a one-key map with a null
  // payload, and case matters. Unknown keys, including the miscased ByteLength, are skipped
  // together with their nested values.
  const Case cases[] = {
      {R"("byteLength":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("byteLength":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"("byteLength":1.0)", "invalid type: floating point `1.0`, expected u64"},
      {R"("byteLength":"5")", R"(invalid type: string "5", expected u64)"},
      {R"("byteLength":18446744073709551616)",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"("previewByteLength":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("previewByteLength":18446744073709551615)", ""},
      {R"("accessClass":{"system_sensitive":null})", ""},
      {R"("accessClass":{"system_sensitive":true})",
       "invalid type: boolean `true`, expected unit"},
      {R"("accessClass":{"public":null,"project":null})",
       "invalid value: map, expected map with a single key"},
      {R"("accessClass":"Public")",
       "unknown variant `Public`, expected one of `public`, `project`, `system_sensitive`"},
      {R"("atRestEncryption":"AES256_GCM")",
       "unknown variant `AES256_GCM`, expected `none` or `aes256_gcm`"},
      {R"("atRestEncryption":{"aes256_gcm":null})", ""},
      {R"("ByteLength":"skipped","x":[{"y":null}])", ""},
  };
  for (const Case& c : cases) {
    // A case member may repeat byteLength. parse_value keeps the later occurrence, so the case
    // value replaces the leading 1.
    const std::string text =
        R"({"byteLength":1,"resourceId":"r","storageUri":"u","sha256":"s","mimeType":"m",)" +
        std::string(c.member) + "}";
    SCOPED_TRACE(text);
    EXPECT_EQ(error_text(json::from_value<ResourceRef>(parse_value(text))), c.error);
  }
  // Column 47 is the closing quote of the second resourceId. The text path refuses the repeat as
  // soon as the key is read, before its value.
  EXPECT_EQ(error_text(json::from_text<ResourceRef>(
                R"({"resourceId":"r","storageUri":"u","resourceId":"r"})")),
            "duplicate field `resourceId` at line 1 column 47");
}

TEST(ResourceRefCodec, ValueFormHasKeysInByteOrder) {
  EXPECT_EQ(records_test::value_form<ResourceRef>(kFull),
            R"({"accessClass":"system_sensitive","atRestEncryption":"aes256_gcm",)"
            R"("byteLength":18446744073709551615,"mimeType":"image/png","previewByteLength":0,)"
            R"("previewSha256":"cd","previewUri":"data:image/png;base64,AA==","resourceId":"res1",)"
            R"("sha256":"ab","storageUri":"cas://sha256/ab"})");
  auto ref = json::from_text<ResourceRef>(kFull);
  ASSERT_TRUE(ref.has_value());
  const json::Value value = json::to_value(*ref);
  // byteLength stays a u64 in the value rather than becoming a double, so 2^64-1 survives exactly
  // and the value reads back to an equal record.
  ASSERT_TRUE(value.get("byteLength")->is_u64());
  auto back = json::from_value<ResourceRef>(json::Value(value));
  ASSERT_TRUE(back.has_value()) << error_text(back);
  EXPECT_TRUE(*back == *ref);
}

}  // namespace
}  // namespace zavik::runtime
