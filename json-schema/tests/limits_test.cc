// Where validators usually cut corners: long strings against patterns that need backtracking,
// numbers a double cannot hold, and unevaluatedProperties over a wide anyOf. Each row gives the
// right verdict and a time bound for validation. The bounds are many times what an idle
// machine needs (a backtracking pattern that explodes gives up within 100 ms there, one that
// rescans the string within about a second; the wide anyOf takes milliseconds), so that a
// loaded machine or a sanitizer build never trips them, while a limit that cuts long strings
// short, a rounded number, a search that never ends or a quadratic walk still fails the row.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/schema/schema.h"

namespace json::schema {
namespace {

// One table entry: the schema and instance as JSON text, the expected verdict and a time bound
// that the test multiplies by kSlowdown before comparing. Every failure the row causes is labelled
// with what.
struct Row {
  std::string what;
  std::string schema;
  std::string instance;  // JSON text
  std::string message;   // "" when valid
  double seconds;        // bound for validate
};

// Adds double quotes around s and escapes nothing, so callers pass only text without quotes,
// backslashes or control characters. The row that appends a Greek letter passes its literal
// through unchanged.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// anyOf of n branches {"properties":{"p<i>":true}}, and the object with those n properties.
std::string wide_any_of(int n) {
  // For n = 2 this yields
  // {"unevaluatedProperties":false,"anyOf":[{"properties":{"p0":true}},{"properties":{"p1":true}}]}.
  // Each branch passes any object and evaluates one property, so in an object holding p0 to p<n-1>
  // every property is evaluated by some branch.
  std::string s = R"({"unevaluatedProperties":false,"anyOf":[)";
  // The comma goes before every branch except the first, so the array never gets a leading or
  // trailing comma.
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"properties":{"p)") + std::to_string(i) + R"(":true}})";
  return s + "]}";
}
// Builds {"p0":0,...,"p<n-1>":n-1} and pastes extra verbatim before the closing brace, so extra
// must start with a comma. For example, wide_object(2, R"(,"zz":0)") gives {"p0":0,"p1":1,"zz":0}.
// With n = 0 and a non-empty extra, the text would open with a comma and would not parse.
std::string wide_object(int n, const std::string& extra = "") {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + quoted("p" + std::to_string(i)) + ":" + std::to_string(i);
  return s + extra + "}";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// In builds where either sanitizer macro is defined, every bound grows tenfold, so a 5 s row may
// take up to 50 s.
constexpr double kSlowdown = 10;
#else
// Other builds compare against the bounds exactly as written in the table.
constexpr double kSlowdown = 1;
#endif

// Rebuilds the whole table on every call, including the million-character strings and the
// 24,000-branch schema text; the test calls it once.
std::vector<Row> rows() {
  // One million a's: a matcher that caps string length or recurses once per character gives a
  // wrong verdict on this string, or runs past the bound.
  const std::string a1m(1'000'000, 'a');
  // 100,000 a's followed by a character that no branch of (a|aa)+ accepts. The match can only fail
  // at the very end, after every way of splitting the a's, so the matcher has to report its limit
  // instead of finishing.
  const std::string hostile = std::string(100'000, 'a') + "!";
  // ab becomes 500,000 copies of "ab", one million characters in all.
  std::string ab;
  // Appending "ca" puts a c, which [cd] accepts, just before a final a that makes $ fail. The
  // unanchored search must therefore retry from each start position, rescanning the rest of the
  // string each time.
  for (int i = 0; i < 500'000; ++i) ab += "ab";
  // The patterns that open with (?=x?) hold a lookahead that always succeeds, so it changes no
  // verdict but needs the backtracking engine. The 5 s rows are those whose pattern repeats a
  // group once per character or rescans the string.
  return {
      // Patterns that need backtracking accept long valid strings; a catastrophic one gives up.
      {"lookahead, a million characters", R"({"pattern":"^(?!.*forbidden).*$"})", quoted(a1m), "", 1},
      {"lookahead, a million characters, forbidden at the end", R"({"pattern":"^(?!.*forbidden).*$"})",
       quoted(a1m + "forbidden"), R"((root): expected a string matching "^(?!.*forbidden).*$" (pattern))", 1},
      {"script, a million characters", R"({"pattern":"^\\p{Script=Latin}*$"})", quoted(a1m), "", 1},
      {"script, a million characters and a Greek letter", R"({"pattern":"^\\p{Script=Latin}*$"})",
       quoted(a1m + "\u03b1"), R"((root): expected a string matching "^\\p{Script=Latin}*$" (pattern))", 1},
      {"back-reference, a million characters", R"({"pattern":"^(a)\\1*$"})", quoted(a1m), "", 1},
      // A group repeated once per character backtracks through tens of MiB: slower, still bounded.
      {"lookbehind, a group per character, a million characters", R"({"pattern":"^(?:a|(?<=a)b)*$"})", quoted(a1m),
       "", 5},
      {"no double dot, no dot at the end, a million characters", R"({"pattern":"^(?!.*\\.\\.)[a-z.]*(?<!\\.)$"})",
       quoted(a1m), "", 1},
      {"no double hyphen, a group per character, a million characters",
       R"({"pattern":"^(?!-)(?:[a-z0-9]|-(?!-))*$"})", quoted(a1m), "", 5},
      {"no double hyphen, a million characters and a double hyphen", R"({"pattern":"^(?!-)(?:[a-z0-9]|-(?!-))*$"})",
       quoted(a1m + "--"), R"((root): expected a string matching "^(?!-)(?:[a-z0-9]|-(?!-))*$" (pattern))", 5},
      {"catastrophic lookahead pattern on a hostile string", R"({"pattern":"^(?=x?)(a|aa)+$"})", quoted(hostile),
       R"((root): gave up matching "^(?=x?)(a|aa)+$": match limit exceeded (pattern))", 1},
      {"catastrophic back-reference pattern on a hostile string", R"({"pattern":"^(a|aa)+\\1$"})",
       quoted(hostile), R"((root): gave up matching "^(a|aa)+\\1$": match limit exceeded (pattern))", 1},
      {"unanchored search that rescans the rest of the string from each position",
       R"({"pattern":"(?=x?)[ab]*[cd]$"})", quoted(ab + "ca"),
       R"((root): gave up matching "(?=x?)[ab]*[cd]$": match limit exceeded (pattern))", 5},
      {"catastrophic pattern inside not", R"({"not":{"pattern":"^(?=x?)(a|aa)+$"}})", quoted(hostile),
       R"((root): gave up matching "^(?=x?)(a|aa)+$": match limit exceeded (pattern))", 1},

      // Numbers compare by the exact decimal value written.
      {"const beyond 2^53 against the same value with a fraction", R"({"const":9007199254740993})",
       "9007199254740993.0", "", 1},
      {"const 2^64+1 against 2^64", R"({"const":18446744073709551617})", "18446744073709551616",
       "(root): expected 18446744073709551617 (const)", 1},
      {"maximum 2^64 against 2^64+1", R"({"maximum":18446744073709551616})", "18446744073709551617",
       "(root): expected a number <= 18446744073709551616, found 18446744073709551617 (maximum)", 1},
      {"maximum 2^64 against 2^64", R"({"maximum":18446744073709551616})", "18446744073709551616.000", "", 1},
      {"exclusiveMaximum just above a long fraction", R"({"exclusiveMaximum":972783798187987123879878123.18878137})",
       "972783798187987123879878123.188781371",
       "(root): expected a number < 972783798187987123879878123.18878137, found "
       "972783798187987123879878123.188781371 (exclusiveMaximum)",
       1},
      {"maximum written with 15 digits against a 64-bit integer just above it", R"({"maximum":1.23456789012345e18})",
       "1234567890123450001",
       "(root): expected a number <= 1.23456789012345e+18, found 1234567890123450001 (maximum)", 1},
      {"minimum written with 15 digits against a 64-bit integer just below it", R"({"minimum":1.23456789012345e18})",
       "1234567890123449999",
       "(root): expected a number >= 1.23456789012345e+18, found 1234567890123449999 (minimum)", 1},
      {"exclusiveMinimum 0 against a number below the doubles' range", R"({"exclusiveMinimum":0})", "1e-400", "", 1},
      {"exclusiveMaximum 0 against its negative", R"({"exclusiveMaximum":0})", "-1e-400", "", 1},
      {"const 0 against a number below the doubles' range", R"({"const":0})", "1e-400", "(root): expected 0 (const)",
       1},
      {"integer type against 1 and a tiny fraction", R"({"type":"integer"})", "1.0000000000000001",
       "(root): expected integer, found number (type)", 1},
      {"integer type against 2^64 with a zero fraction", R"({"type":"integer"})", "18446744073709551616.0", "", 1},
      {"integer type against 1.0", R"({"type":"integer"})", "1.0", "", 1},
      {"draft 4 integer type against a 53-digit integer",
       R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})",
       "12345678910111213141516171819202122232425262728293031", "", 1},
      {"multipleOf 2 against an odd number beyond 2^64", R"({"multipleOf":2})", "36893488147419103231",
       "(root): expected a multiple of 2, found 36893488147419103231 (multipleOf)", 1},
      {"multipleOf 2 against an even number beyond 2^64", R"({"multipleOf":2})", "36893488147419103232", "", 1},
      {"multipleOf 3 against a 33-digit multiple", R"({"multipleOf":3})", "123456789012345678901234567890123", "",
       1},
      {"multipleOf 0.1 against 0.3 and a tiny fraction", R"({"multipleOf":0.1})", "0.30000000000000000001",
       "(root): expected a multiple of 0.1, found 0.30000000000000000001 (multipleOf)", 1},
      {"multipleOf 0.5 against 1 and a tiny fraction", R"({"multipleOf":0.5})", "1.00000000000000000005",
       "(root): expected a multiple of 0.5, found 1.00000000000000000005 (multipleOf)", 1},
      {"multipleOf 0.0625 against a long multiple", R"({"multipleOf":0.0625})", "1234567890123456789.0625", "", 1},
      {"multipleOf a 23-digit divisor against its double", R"({"multipleOf":12345678901234567890123})",
       "24691357802469135780246", "", 1},
      {"multipleOf a 23-digit divisor against its double plus one", R"({"multipleOf":12345678901234567890123})",
       "24691357802469135780247",
       "(root): expected a multiple of 12345678901234567890123, found 24691357802469135780247 (multipleOf)", 1},
      {"enum holds 1.0 and meets 1", R"({"enum":[1.0]})", "1", "", 1},
      {"enum beyond 2^64 meets its neighbour", R"({"enum":[18446744073709551617]})", "18446744073709551616",
       "(root): expected one of [1.8446744073709552e19] (enum)", 1},
      {"uniqueItems: 1 and 1.0", R"({"uniqueItems":true})", "[1,1.0]",
       "(root): expected unique items, items 0 and 1 are equal (uniqueItems)", 1},
      {"uniqueItems: 2^53+1 written two ways", R"({"uniqueItems":true})", "[9007199254740993,9007199254740993.0]",
       "(root): expected unique items, items 0 and 1 are equal (uniqueItems)", 1},
      {"uniqueItems: 2^64 and 2^64+1", R"({"uniqueItems":true})", "[18446744073709551616,18446744073709551617]", "",
       1},
      {"uniqueItems: 20 neighbours beyond 2^64, two equal",
       R"({"uniqueItems":true})",
       "[18446744073709551616,18446744073709551617,18446744073709551618,18446744073709551619,"
       "18446744073709551620,18446744073709551621,18446744073709551622,18446744073709551623,"
       "18446744073709551624,18446744073709551625,18446744073709551626,18446744073709551627,"
       "18446744073709551628,18446744073709551629,18446744073709551630,18446744073709551631,"
       "18446744073709551632,18446744073709551633,18446744073709551634,1.8446744073709551617e19]",
       "(root): expected unique items, items 1 and 19 are equal (uniqueItems)", 1},

      // unevaluatedProperties over a wide anyOf takes time linear in what the branches evaluate.
      {"unevaluatedProperties after anyOf of 24,000 branches", wide_any_of(24'000), wide_object(24'000), "", 1},
      {"unevaluatedProperties after anyOf of 24,000 branches, one property too many", wide_any_of(24'000),
       wide_object(24'000, R"(,"zz":0)"), "/zz: unexpected property (unevaluatedProperties)", 1},
  };
}

// Parsing and compiling happen outside the timed span, so the bound covers validate alone. A row
// that fails to parse or compile stops the whole test through ASSERT. A wrong verdict or a slow
// validation is only recorded, and the loop moves on to the next row.
TEST(JsonSchemaLimits, RightVerdictsInBoundedTime) {
  for (const Row& r : rows()) {
    auto schema = json::parse(r.schema);
    auto instance = json::parse(r.instance);
    // Both parse results must hold values before they are dereferenced below.
    ASSERT_TRUE(schema && instance) << r.what;
    auto compiled = compile(*schema);
    ASSERT_TRUE(compiled) << r.what << ": " << compiled.error().message;
    // A steady clock is used so that adjustments to wall-clock time cannot shrink or stretch the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    auto result = compiled->validate(*instance);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A passing validation maps to "", the same value a valid row stores in message, so one
    // comparison covers both verdicts.
    EXPECT_EQ(result ? "" : result.error().message, r.message) << r.what;
    // took is in seconds as a double. For example, the anyOf rows must finish under 1 s, or under
    // 10 s in a sanitizer build.
    EXPECT_LT(took, r.seconds * kSlowdown) << r.what;
  }
}

}  // namespace
}  // namespace json::schema
