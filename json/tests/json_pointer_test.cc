// JSON Pointer lookup: escapes, array index form, and pointers that name nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/pointer.h"
#include "json/writer.h"

namespace {

// Document of the RFC's own examples plus nesting and a non-container leaf.
constexpr std::string_view kDoc = R"({
  "foo": ["bar", "baz"], "": 0, "a/b": 1, "c%d": 2, "e^f": 3, "g|h": 4, "i\\j": 5,
  "k\"l": 6, " ": 7, "m~n": 8, "~1": 9,
  "deep": {"list": [{"x": "found"}, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, "eleventh"]},
  "leaf": "text"
})";

struct PointerCase {
  std::string pointer;
  std::string found;  // compact JSON of what it names; empty: names nothing
};

TEST(JsonPointer, FindsWhatThePointerNamesAndNothingElse) {
  auto doc = json::parse(kDoc);
  ASSERT_TRUE(doc) << doc.error().render();
  const std::vector<PointerCase> cases = {
      {"/foo", R"(["bar","baz"])"},
      {"/foo/0", R"("bar")"},
      {"/", "0"},
      {"/a~1b", "1"},
      {"/c%d", "2"},
      {"/e^f", "3"},
      {"/g|h", "4"},
      {"/i\\j", "5"},
      {"/k\"l", "6"},
      {"/ ", "7"},
      {"/m~0n", "8"},
      {"/~01", "9"},  // "~0" then "1": the key "~1", not "/"
      {"/deep/list/0/x", R"("found")"},
      {"/deep/list/11", R"("eleventh")"},
      // Names nothing: leading zeros, "-", signs, out of range, stepping into a leaf.
      {"/foo/01", ""},
      {"/foo/-", ""},
      {"/foo/+1", ""},
      {"/foo/2", ""},
      {"/foo/", ""},
      {"/foo/99999999999999999999999", ""},
      {"/leaf/0", ""},
      {"/missing", ""},
      {"/deep/list/0/x/y", ""},
      // Not well formed: no leading "/", bad escapes.
      {"foo", ""},
      {"/m~2n", ""},
      {"/m~", ""},
  };
  for (const PointerCase& c : cases) {
    SCOPED_TRACE(c.pointer);
    const json::Value* v = json::find_pointer(*doc, c.pointer);
    if (c.found.empty()) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(json::to_string(*v), c.found);
    }
  }
  EXPECT_EQ(json::find_pointer(*doc, ""), &*doc);
}

TEST(JsonPointer, MutableLookupReachesTheStoredValue) {
  auto doc = json::parse(R"({"a":[{"b":"old"}]})");
  ASSERT_TRUE(doc);
  json::Value* v = json::find_pointer(*doc, "/a/0/b");
  ASSERT_NE(v, nullptr);
  *v = json::Value("new");
  EXPECT_EQ(json::to_string(*doc), R"({"a":[{"b":"new"}]})");
}

}  // namespace
