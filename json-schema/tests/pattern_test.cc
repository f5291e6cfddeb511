/*
 * Checks Pattern against ECMAScript regular-expression behaviour: where a search may match,
 * classes, escapes, Unicode properties, lookaround and back-references, and the refusal of invalid
 * syntax with an offset in the message. Every test goes through Pattern::compile, which returns
 * either a pattern or an error string, and then search, which answers Match, NoMatch or
 * LimitExceeded. Further tests check which engine a feature selects and that long or hostile
 * inputs end in a verdict or a limit. They also check that oversized repetitions are refused at
 * compile time, how invalid UTF-8 is read, and that one compiled pattern answers correctly from
 * several threads at once.
 */
#include "pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace json::schema {
namespace {

// Compiles and searches in one step. If compilation fails, EXPECT_TRUE has already failed the
// test, and returning LimitExceeded only lets the caller continue without touching an empty
// result.
MatchResult run(std::string_view pattern, std::string_view text) {
  auto p = Pattern::compile(pattern);
  EXPECT_TRUE(p.has_value()) << pattern << ": " << (p ? "" : p.error());
  if (!p) return MatchResult::LimitExceeded;
  return p->search(text);
}

struct Case {
  const char* pattern;
  // text is a string_view so a case can carry an embedded NUL. The escape case passes its length,
  // 4, explicitly, because a C string built from "A\t\n\0" would end at the NUL.
  std::string_view text;
  bool match;
};

TEST(Pattern, SearchesLikeEcmaScript) {
  // The expected column pins down several rules. $ fails before a final newline. A dot takes one
  // code point however many bytes it spans, but never a line terminator. \d and \w stay ASCII
  // while \s includes U+FEFF. An empty class matches nothing, while [^] matches anything.
  const Case cases[] = {
      // Searches anywhere unless anchored; $ only at the very end.
      {"a+", "xxaay", true},
      {"^a+", "xaa", false},
      {"^a*$", "aaa", true},
      {"^a*$", "aa\n", false},
      {"^$", "", true},
      {"", "anything", true},
      {"b$", "ab\n", false},
      // Alternation, groups, counted repetition.
      {"^(a|b)*$", "abba", true},
      {"^(a|b)*$", "abca", false},
      {"^(?:ab){2,3}$", "abab", true},
      {"^(?:ab){2,3}$", "ab", false},
      {"^(?:ab){2,3}$", "abababab", false},
      {"^x{0}$", "", true},
      {"[0-9]{2,}", "a1b22", true},
      {"[0-9]{2,}", "a1b2", false},
      {"^(a*)*$", "aaaa", true},
      {"^(a*)*b$", "aaaac", false},
      // Classes and escapes.
      {"^[a-m]", "m", true},
      {"^[a-m]", "n", false},
      {"^[^a-m]", "n", true},
      {"^[^]$", "\n", true},
      {"[]", "abc", false},
      {"^\\d+$", "0123", true},
      {"^\\d$", "\xd9\xa3", false},  // ARABIC-INDIC DIGIT THREE is not \d
      {"^\\w+$", "a_Z9", true},
      {"^\\w$", "\xc3\xa9", false},  // é is not \w
      {"^\\W$", "\xc3\xa9", true},
      {"^\\s$", "\xef\xbb\xbf", true},  // U+FEFF is white space
      {"^\\s$", "\xc2\x85", false},     // U+0085 is not
      {"^\\S$", "x", true},
      {"^[\\d-]+$", "1-2", true},
      {"^[\\s\\S]$", "\n", true},
      {"^.$", "\n", false},
      {"^.$", "\xe2\x80\xa8", false},  // U+2028 ends a line
      {"^.$", "\xf0\x9f\x98\x80", true},  // one code point, four bytes
      {"^..$", "\xf0\x9f\x98\x80", false},
      {"^\\u00e9$", "\xc3\xa9", true},
      {"^\\u{1F600}$", "\xf0\x9f\x98\x80", true},
      {"^\\ud83d\\ude00$", "\xf0\x9f\x98\x80", true},
      {"^\\x41\\t\\cJ\\0$", std::string_view("A\t\n\0", 4), true},
      {"^\\^\\$\\.\\/$", "^$./", true},
      {"^[\\b]$", "\b", true},
      {"\\bfoo\\b", "a foo.", true},
      {"\\bfoo\\b", "afoo", false},
      {"\\Bfoo", "afoo", true},
      // Unicode properties from our tables.
      {"^\\p{Letter}+$", "\xc3\xa9t\xc3\xa9", true},
      {"^\\p{L}+$", "a1", false},
      {"^\\p{Lu}$", "A", true},
      {"^\\p{Lu}$", "a", false},
      {"^\\P{Lu}$", "a", true},
      {"^\\p{gc=Nd}+$", "\xd9\xa3", true},
      {"^[\\p{N}x]+$", "x9x", true},
      // Lookaround and back-references take the backtracking path.
      {"^(?=.*\\d)\\w+$", "abc1", true},
      {"^(?=.*\\d)\\w+$", "abc", false},
      {"^(?!\\s*$).+", "   ", false},
      {"(?<=a)b", "ab", true},
      {"(?<!a)b", "ab", false},
      {"^(\\w)\\1$", "aa", true},
      {"^(\\w)\\1$", "ab", false},
      {"^(?<c>\\w)\\k<c>$", "zz", true},
      {"^\\p{Script=Greek}+$", "\xce\xb1\xce\xb2", true},
      {"^\\p{Script=Greek}+$", "ab", false},
  };
  // Each case must produce exactly Match or NoMatch, so LimitExceeded fails any case here.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.pattern, c.text), c.match ? MatchResult::Match : MatchResult::NoMatch)
        << "/" << c.pattern << "/ on \"" << c.text << "\"";
  }
}

TEST(Pattern, RefusesWhatEcmaScriptRefuses) {
  const char* bad[] = {
      "(",        "a)",      "[a",       "a{",        "a{2,1}",   "*a",        "a**",
      "\\",       "\\a",     "\\-",      "[z-a]",     "[\\d-z]",  "(?<n>a)\\k<m>", "\\2(a)",
      "\\p{Nope=L}", "\\p{gc=Nope}", "\\u{110000}", "(?i)a", "a{1}{2}", "^*", "}", "]",
      "\\c1",     "(?<1a>x)", "\\p{",
  };
  // Every listed pattern must fail to compile; only the last check below also looks at the
  // message.
  for (const char* p : bad) EXPECT_FALSE(Pattern::compile(p).has_value()) << p;
  // "ab(" is three characters long and its group is still open when the text ends, so the reported
  // offset, 3, is the end of the pattern.
  auto err = Pattern::compile("ab(");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "unterminated group at offset 3");
}

TEST(Pattern, PicksTheEngineByFeature) {
  // Alternation, counted repetition, a class and a property escape together stay on the linear
  // engine. A single lookahead or back-reference is enough to switch to backtracking.
  EXPECT_FALSE(Pattern::compile("^(a|b)*[0-9]{2,}\\p{L}$")->uses_backtracking());
  EXPECT_TRUE(Pattern::compile("^(?=a)")->uses_backtracking());
  EXPECT_TRUE(Pattern::compile("(a)\\1")->uses_backtracking());
}

// Long inputs: the linear engine matches them outright; the backtracking one stops at its
// limits instead of exhausting the stack or the clock.
TEST(Pattern, LongStringsStayLinearOrHitALimit) {
  // For n = 50,000 the loop below sets every odd index to b, so s reads "abab...ab" and ends in b
  // because n is even.
  for (std::size_t n : {50'000u, 1'000'000u}) {
    std::string s(n, 'a');
    for (std::size_t i = 1; i < n; i += 2) s[i] = 'b';
    EXPECT_EQ(run("^(a|b)*$", s), MatchResult::Match) << n;
    // (a|b)*[^ab] needs some character other than a or b. Before s.back() changes there is none,
    // so every start position fails.
    EXPECT_EQ(run("(a|b)*[^ab]", s), MatchResult::NoMatch) << n;  // unanchored, no match
    // The final character becomes c, so each anchored full match now fails only at the very last
    // character.
    s.back() = 'c';
    EXPECT_EQ(run("^(a|b)*$", s), MatchResult::NoMatch) << n;
    // Both patterns force the backtracking engine. EXPECT_NE accepts either NoMatch or
    // LimitExceeded, since only Match would be wrong.
    EXPECT_NE(run("^(?=a)(a|b)*$", s), MatchResult::Match) << n;
    EXPECT_NE(run("^(a|aa)*\\1c$", s), MatchResult::Match) << n;
  }
  std::string a(40, 'a');
  // The linear engine answers NoMatch directly for 40 a's and a !. Adding the always-true
  // lookahead on the next line forces backtracking on the same input, which must stop at the match
  // limit.
  EXPECT_EQ(run("^(a|aa)+$", a + "!"), MatchResult::NoMatch);  // exponential for a backtracker
  EXPECT_EQ(run("^(?=x?)(a|aa)+$", a + "!"), MatchResult::LimitExceeded);
}

TEST(Pattern, HugeRepetitionIsRefusedAtCompile) {
  // Nested quantifiers multiply, so (a{1000}){1000} stands for a million a's.
  EXPECT_FALSE(Pattern::compile("a{100000}{100000}").has_value());
  EXPECT_FALSE(Pattern::compile("(a{1000}){1000}").has_value());
  EXPECT_FALSE(Pattern::compile(std::string(200, '(') + std::string(200, ')')).has_value());
  // A single bounded repetition of a class, up to 64 characters, still compiles.
  EXPECT_TRUE(Pattern::compile("^[a-z0-9_-]{1,64}$").has_value());
}

TEST(Pattern, InvalidUtf8NeverMatchesPastABadByte) {
  // A byte that cannot start a UTF-8 sequence reads as one character, so ^.$ matches. The lone
  // \xc3 is not the letter a. With the lookahead, the dot sees that one character, but a still
  // cannot match it.
  EXPECT_EQ(run("^.$", "\xff"), MatchResult::Match);  // one replacement character
  EXPECT_EQ(run("^a$", "\xc3"), MatchResult::NoMatch);
  EXPECT_EQ(run("^(?=.)a$", "\xff"), MatchResult::NoMatch);
}

TEST(Pattern, OneCompiledPatternServesManyThreads) {
  auto p = Pattern::compile("^[a-z]+(-[a-z]+)*$");
  ASSERT_TRUE(p);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread counts only in wrong[t], so no counter is shared. t is captured by value because
    // the loop variable keeps changing while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // want alternates with i and is offset by t, so neighbouring threads search opposite
        // inputs at the same step. "abc--def" fails because each hyphen must be followed by a
        // letter.
        bool want = (i + t) % 2 == 0;
        if ((p->search(want ? "abc-def" : "abc--def") == MatchResult::Match) != want) ++wrong[t];
      }
    });
  }
  // All threads are joined before wrong is read, so every count is final.
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// Searches that backtrack deeply get a stack of their own for the search; threads sharing one
// pattern never share it.
TEST(Pattern, DeepBacktrackingSearchesRunOnManyThreads) {
  // Lookaheads reject a leading hyphen and any hyphen followed by another, and they put the
  // pattern on the backtracking engine.
  auto p = Pattern::compile("^(?!-)(?:[a-z0-9]|-(?!-))*$");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->uses_backtracking());
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Lengths differ per thread, from 200,000 for t = 0 to 203,000 for t = 3. A rejected input
        // gets hyphens at size/2 and size/2+1, for example indices 100,000 and 100,001 when t = 0.
        std::string s(200'000 + 1000 * t, 'a');
        bool want = (i + t) % 2 == 0;
        if (!want) s[s.size() / 2] = s[s.size() / 2 + 1] = '-';
        if ((p->search(s) == MatchResult::Match) != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace json::schema
