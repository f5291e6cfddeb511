// Window label patterns: what matches, what does not, what does not compile.

#include <gtest/gtest.h>

#include <string>

#include "talvo/shell/glob_pattern.h"

namespace talvo::shell {
namespace {

TEST(GlobPattern, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      // No wildcard: the whole label, exactly.
      {"main", "main", true},
      {"main", "mainx", false},
      {"main", "xmain", false},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "", false},
      {"", "", true},
      {"", "x", false},
      // Stars: any run, the empty one too, with backtracking.
      {"*", "", true},
      {"*", "anything at all", true},
      {"main-*", "main-", true},
      {"main-*", "main-2", true},
      {"main-*", "main", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**", "x", true},
      {"*a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", false},
      {"a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // Question mark: exactly one character, a non-ASCII one counts once.
      {"win?", "win1", true},
      {"win?", "win", false},
      {"win?", "win12", false},
      {"win?", "win\xc3\xa9", true},
      {"??", "\xe2\x82\xac", false},
      // Classes.
      {"w[0-9]", "w7", true},
      {"w[0-9]", "wa", false},
      {"w[!0-9]", "wa", true},
      {"w[!0-9]", "w7", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      // Bytes that are not UTF-8 in a label: one character each, never a literal.
      {"a?", "a\xff", true},
      {"a\xc3\xa9", "a\xc3", false},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << "'" << c.pattern << "' on '" << c.text << "'";
  }
}

TEST(GlobPattern, RefusesPatternsThatDoNotCompile) {
  struct Case {
    const char* pattern;
    GlobError error;
  };
  const Case cases[] = {
      {"[main", GlobError::UnclosedClass}, {"main[", GlobError::UnclosedClass},
      {"[]", GlobError::UnclosedClass},    {"[!", GlobError::UnclosedClass},
      {"[z-a]", GlobError::ReversedRange}, {"ma\xffin", GlobError::InvalidUtf8},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_EQ(p.error(), c.error) << c.pattern;
  }
}

}  // namespace
}  // namespace talvo::shell
