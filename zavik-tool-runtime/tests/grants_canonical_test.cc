// Canonical JSON and the argument hash: texts and SHA-256 values computed with Python, e.g.
//   python3 -c 'import hashlib,json,sys; c=json.dumps(json.loads(sys.argv[1]),sort_keys=True,
//     separators=(",",":"),ensure_ascii=False); print(c, hashlib.sha256(c.encode()).hexdigest())' TEXT
// (Python writes exponents as "1e+21", so the float row's text is written out by hand and only
// hashed with hashlib.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "zavik/tools/canonical_json.h"

namespace zavik::tools {
namespace {

TEST(CanonicalJsonTest, TextsAndHashesMatchIndependentVectors) {
  struct Case {
    std::string input;
    std::string canonical;
    std::string sha256;
  };
  const std::vector<Case> cases = {
      {R"({"b":{"z":1,"a":[{"y":2,"x":1.0}]},"a":"\u000b\u007f\t","ab":"\u00e9\/","":null,"n":-5,)"
       R"("big":18446744073709551615})",
       "{\"\":null,\"a\":\"\\u000b\x7f\\t\",\"ab\":\"\xc3\xa9/\",\"b\":{\"a\":[{\"x\":1.0,\"y\":2}],\"z\":1},"
       "\"big\":18446744073709551615,\"n\":-5}",
       "0da3a75bae35c8c2b302525f6bf9fcdfe6fc3455ce772e45ffaef49128257a65"},
      {R"({ "path" : "a.txt", "n" : 1 })", R"({"n":1,"path":"a.txt"})",
       "14cce570320034c918555508ef60a261ad9d667f7ce8a0495db3a86efcbf7416"},
      {"1", "1", "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b"},
      {"1.0", "1.0", "d0ff5974b6aa52cf562bea5921840c032a860a91a3512f7fe8f768f6bbe005f6"},
      {"[1e21, 15e-8, 0.1, -0.0, 1E2]", "[1e21,1.5e-7,0.1,-0.0,100.0]",
       "1d2ff24711ea09e588a59d774651b218307314fdbee54264217394d686621663"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto value = json::parse(c.input);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(canonical_json(*value), c.canonical);
    EXPECT_EQ(arguments_sha256(*value), c.sha256);
  }
}

TEST(CanonicalJsonTest, KeysSortByBytesAtEveryDepth) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":0,"ab":0,"a":0})", R"({"a":0,"ab":0,"b":0})"},
      {R"([{"b":[{"d":0,"c":0}],"a":{}},[]])", R"([{"a":{},"b":[{"c":0,"d":0}]},[]])"},
      // Byte order, not code point order of UTF-16: U+FF21 (EF BC A1) after U+00E9 (C3 A9),
      // and "Z" before "a".
      {"{\"\xef\xbc\xa1\":0,\"\xc3\xa9\":0,\"a\":0,\"Z\":0}", "{\"Z\":0,\"a\":0,\"\xc3\xa9\":0,\"\xef\xbc\xa1\":0}"},
      {R"({})", R"({})"},
  };
  for (const auto& [input, canonical] : cases) {
    auto value = json::parse(input);
    ASSERT_TRUE(value.has_value()) << input;
    EXPECT_EQ(canonical_json(*value), canonical);
  }
}

}  // namespace
}  // namespace zavik::tools
