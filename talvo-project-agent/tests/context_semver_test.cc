// The version parser takes semantic versions and nothing else.

#include <gtest/gtest.h>

#include "talvo/shell/semantic_version.h"

namespace talvo::shell {
namespace {

// Each case must parse, match the expected fields (major, minor, patch, pre-release, build), and
// give back exactly the input from text(). The test therefore relies on a parsed version keeping
// its original spelling. UINT64_MAX is the largest major number accepted; the refusal test shows
// that one more is refused.
TEST(SemanticVersion, ParsesVersions) {
  struct Case {
    const char* text;
    SemanticVersion expected;
  };
  // In "1.2.3---+--" the first hyphen only separates, so the pre-release is "--". Hyphens are
  // allowed inside identifiers. Build identifiers such as "007" may keep leading zeros, unlike the
  // numeric pre-release "01" that the next test refuses.
  const Case cases[] = {
      {"0.1.12", {0, 1, 12, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"18446744073709551615.0.1", {UINT64_MAX, 0, 1, "", ""}},
      {"1.2.3-alpha.1", {1, 2, 3, "alpha.1", ""}},
      {"1.2.3-0.a-b.0a", {1, 2, 3, "0.a-b.0a", ""}},
      {"1.2.3+build.007", {1, 2, 3, "", "build.007"}},
      {"1.2.3-rc.1+sha.5114f85", {1, 2, 3, "rc.1", "sha.5114f85"}},
      {"1.2.3---+--", {1, 2, 3, "--", "--"}},
  };
  for (const Case& c : cases) {
    auto v = parse_semantic_version(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
    EXPECT_EQ(v->text(), c.text);
  }
}

// The expected error names the rule each text breaks. An empty number, a non-digit start, a sign
// or a leading zero is InvalidNumber. Only two numbers is MissingPart. Text after a valid core
// that starts with neither '-' nor '+' is TrailingText. An empty, malformed or non-ASCII
// identifier, or a second '+', is InvalidIdentifier.
TEST(SemanticVersion, RefusesEverythingElse) {
  struct Case {
    const char* text;
    SemverError error;
  };
  const Case cases[] = {
      {"", SemverError::InvalidNumber},
      {"0.1", SemverError::MissingPart},
      {"0.1.", SemverError::InvalidNumber},
      {"0..12", SemverError::InvalidNumber},
      {"v0.1.12", SemverError::InvalidNumber},
      {" 0.1.12", SemverError::InvalidNumber},
      {"00.1.12", SemverError::InvalidNumber},
      {"0.1.012", SemverError::InvalidNumber},
      {"-1.1.12", SemverError::InvalidNumber},
      {"18446744073709551616.0.0", SemverError::NumberTooLarge},
      {"0.1.12.0", SemverError::TrailingText},
      {"0.1.12 ", SemverError::TrailingText},
      {"0.1.12a", SemverError::TrailingText},
      {"0.1.12-", SemverError::InvalidIdentifier},
      {"0.1.12-rc..1", SemverError::InvalidIdentifier},
      {"0.1.12-01", SemverError::InvalidIdentifier},
      {"0.1.12-r_c", SemverError::InvalidIdentifier},
      {"0.1.12+", SemverError::InvalidIdentifier},
      {"0.1.12+a+b", SemverError::InvalidIdentifier},
      {"0.1.12+a.", SemverError::InvalidIdentifier},
      {"0.1.12-\xc3\xa9", SemverError::InvalidIdentifier},
  };
  for (const Case& c : cases) {
    auto v = parse_semantic_version(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace talvo::shell
