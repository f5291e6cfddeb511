/*
 * Compiles a regular expression in the ECMA-262 "u" flag grammar and answers yes/no searches over
 * UTF-8 text. Parser builds a flat tree of Node entries, indexed by position, plus a table of
 * character classes. Pattern::compile sends trees that use lookaround, back-references or
 * properties outside the local tables to PCRE2: PcreWriter renders the tree in PCRE2 syntax, which
 * is compiled under match, heap, stack and processor-time limits. Every other tree goes to
 * Emitter, which builds an instruction program that search_nfa simulates in time linear in the
 * text. Thread-local state holds the simulation's buffers, the search clock read by callouts and a
 * temporary machine-code stack.
 */
#include "pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "utf8.h"

namespace json::schema {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Bounds that keep compile and search cheap whatever the schema says.
constexpr std::size_t kMaxInstructions = 10'000;
// Each disjunction adds one level, so this also bounds the parser's recursion.
constexpr int kMaxGroupNesting = 100;
// Marks an unbounded Repeat maximum. Finite counts are capped at kMaxRepeatCount, so they never
// reach this value.
constexpr std::uint32_t kRepeatInfinite = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kMaxRepeatCount = 100'000;
// Steps of the NFA simulation per search: about a second of work. Linear in the string, so only
// a huge pattern against a huge string gets here.
constexpr std::uint64_t kMaxSearchSteps = 400'000'000;
// PCRE2 limits. They bound the work and the memory of one search, not the string's length:
// a million-character string that needs a backtracking step or two per character is an
// ordinary match. Compiled to machine code, five million steps take some 25 ms, after which a
// catastrophic pattern on a hostile string gives up; the interpreter, used only where machine
// code cannot be made, is slower per step and gets fewer.
constexpr std::uint32_t kPcreJitMatchLimit = 5'000'000;
// Also used as the interpreter's depth limit in compile.
constexpr std::uint32_t kPcreMatchLimit = 2'000'000;
// Backtracking memory: the interpreter's heap frames, and the machine code's stack beyond the
// 32 KiB it starts with.
constexpr std::uint32_t kPcreHeapLimitKiB = 32 * 1024;
// The upper size of the stack made for a retry in search_pcre, which starts at 32 KiB.
constexpr std::size_t kPcreJitStackBytes = 32 * 1024 * 1024;
// Processor time of one search, checked at callouts (see kCallout), every few of them: about a
// second, like the linear engine's step limit. Backtracking that explodes meets the match limit
// long before; this bounds the work that limit does not count.
constexpr std::uint64_t kPcreSearchTimeNs = 1'000'000'000;
// The clock is read on every 16th callout only.
constexpr std::uint32_t kCalloutsPerClockCheck = 16;

// An inclusive span of code points, lo through hi.
struct Range {
  char32_t lo;
  char32_t hi;
};
using Ranges = std::vector<Range>;

// Sorts by lo, then merges ranges that overlap or touch. For example {a-c}, {x-z}, {d-f} becomes
// {a-f}, {x-z}, because 'd' is at most 'c' + 1.
void normalize(Ranges& r) {
  std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  Ranges out;
  for (const Range& x : r) {
    if (!out.empty() && x.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  r = std::move(out);
}

// Expects sorted, merged input, as normalize leaves it. The dot's {0x0A}, {0x0D}, {0x2028-0x2029}
// gives {0-0x09}, {0x0B-0x0C}, {0x0E-0x2027}, {0x202A-0x10FFFF}. A last range ending at 0x10FFFF
// makes next 0x110000, so no tail range is added.
Ranges complement(const Ranges& sorted) {
  Ranges out;
  char32_t next = 0;
  for (const Range& x : sorted) {
    if (x.lo > next) out.push_back({next, x.lo - 1});
    next = x.hi + 1;
  }
  if (next <= kMaxCodePoint) out.push_back({next, kMaxCodePoint});
  return out;
}

// --- Unicode general categories -------------------------------------------------------------

struct CategoryRange {
  // first through last, inclusive. category is an index into kCategoryNames and is used as a bit
  // position in category masks.
  char32_t first;
  char32_t last;
  std::uint8_t category;
};

// Scanned in full by category_ranges; the ranges' order does not matter because the result is
// normalized.
constexpr CategoryRange kCategoryTable[] = {
#include "unicode_categories.inc"
};

// The order of unicode_categories.py.
constexpr std::array<std::string_view, 30> kCategoryNames = {
    "Cc", "Cf", "Cn", "Co", "Cs", "Ll", "Lm", "Lo", "Lt", "Lu", "Mc", "Me", "Mn", "Nd", "Nl",
    "No", "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "Sc", "Sk", "Sm", "So", "Zl", "Zp", "Zs"};

// Maps a long or alternative property value to the short form that category_mask reads.
struct CategoryAlias {
  std::string_view name;
  std::string_view value;  // a category name or a group letter ("L"), or "LC"
};

// general_category_mask checks these names before trying a short name.
constexpr CategoryAlias kCategoryAliases[] = {
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
    {"Unassigned", "Cn"},
    {"Private_Use", "Co"},
    {"Surrogate", "Cs"},
    {"Letter", "L"},
    {"Cased_Letter", "LC"},
    {"Lowercase_Letter", "Ll"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Titlecase_Letter", "Lt"},
    {"Uppercase_Letter", "Lu"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Nonspacing_Mark", "Mn"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Close_Punctuation", "Pe"},
    {"Final_Punctuation", "Pf"},
    {"Initial_Punctuation", "Pi"},
    {"Other_Punctuation", "Po"},
    {"Open_Punctuation", "Ps"},
    {"Symbol", "S"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Math_Symbol", "Sm"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Space_Separator", "Zs"},
};

// Category bit mask for a short value ("Lu", "L", "LC"), 0 when unknown.
std::uint32_t category_mask(std::string_view v) {
  // One bit per kCategoryNames index; 30 names fit in 32 bits. A two-letter value selects one
  // category and a one-letter value selects every category with that first letter, so "L" selects
  // the five bits of Ll, Lm, Lo, Lt and Lu. "LC" becomes "L&", which equals no name, so only Ll,
  // Lt and Lu are selected. An unknown value gives 0.
  std::uint32_t mask = 0;
  if (v == "LC") v = "L&";
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    std::string_view c = kCategoryNames[i];
    if (v.size() == 2 && v == c) mask |= 1u << i;
    if (v.size() == 1 && v[0] == c[0]) mask |= 1u << i;
    if (v == "L&" && (c == "Ll" || c == "Lt" || c == "Lu")) mask |= 1u << i;
  }
  return mask;
}

// A name neither in the aliases nor one or two letters long, such as "Greek", gives 0. property
// then hands it to PCRE2.
std::uint32_t general_category_mask(std::string_view name) {
  for (const CategoryAlias& a : kCategoryAliases) {
    if (a.name == name) return category_mask(a.value);
  }
  if (name.size() <= 2) return category_mask(name);
  return 0;
}

// The union of every table range whose category bit is in mask, sorted and merged.
Ranges category_ranges(std::uint32_t mask) {
  Ranges out;
  for (const CategoryRange& r : kCategoryTable) {
    if (mask & (1u << r.category)) out.push_back({r.first, r.last});
  }
  normalize(out);
  return out;
}

// --- Character classes ------------------------------------------------------------------------

Ranges digit_ranges() { return {{'0', '9'}}; }
// ASCII only, as in ECMA-262 without case folding. It must agree with is_word, which the NFA uses
// for \b.
Ranges word_ranges() { return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}; }
Ranges space_ranges() {
  // WhiteSpace and LineTerminator of ECMA-262.
  return {{0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680},
          {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
          {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
}
// Every code point except the four line terminators: LF, CR, U+2028 and U+2029.
Ranges dot_ranges() { return complement({{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}}); }

// Matches word_ranges, so \b in the simulation agrees with \w.
bool is_word(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A class as parsed: code point ranges plus, for the backtracking path only, properties that
// our tables do not hold (scripts, binary properties), written in PCRE2's \p / \P form.
struct ClassParts {
  // Code point ranges, unsorted until char_class or add_class callers normalize them.
  Ranges ranges;
  // When this is non-empty, add_class marks the pattern as needing PCRE2.
  std::vector<std::string> foreign;  // e.g. "\\p{Greek}"
  // Stays true only beside foreign entries. char_class folds every other negation into the ranges
  // by complementing them.
  bool negated = false;
};

// A class ready for matching: a bitmap for ASCII, sorted ranges for the rest.
struct CharSet {
  // Bit (c & 63) of word (c >> 6) is set when ASCII code point c is in the set.
  std::uint64_t ascii[2] = {0, 0};
  Ranges ranges;

  // The ranges must be sorted and disjoint for the binary search in contains. The constructor
  // copies into the bitmap only the part of each range below 128.
  explicit CharSet(Ranges r) : ranges(std::move(r)) {
    for (const Range& x : ranges) {
      for (char32_t c = x.lo; c <= x.hi && c < 128; ++c) ascii[c >> 6] |= 1ull << (c & 63);
    }
  }
  // upper_bound finds the first range whose lo is above c, so only the range before it can hold c.
  // With ranges {0x100-0x1FF}, {0x300-0x3FF} and c = 0x250, the previous range ends at 0x1FF, so
  // the result is false.
  bool contains(char32_t c) const {
    if (c < 128) return (ascii[c >> 6] >> (c & 63)) & 1;
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t v, const Range& r) { return v < r.lo; });
    return it != ranges.begin() && c <= std::prev(it)->hi;
  }
};

// --- Syntax tree ------------------------------------------------------------------------------

enum class Kind : std::uint8_t {
  Empty,
  Class,
  Concat,
  Alt,
  Repeat,
  Group,
  Begin,
  End,
  WordBoundary,
  NotWordBoundary,
  // Lookaround and Backref nodes reach PCRE2 only; Emitter never emits them.
  Look,
  Backref
};

// kids are indices into the same nodes vector. Children are always added before their parent, so
// any index a parser function returns is final.
struct Node {
  Kind kind = Kind::Empty;
  std::uint32_t min = 0;  // Repeat
  std::uint32_t max = 0;  // Repeat
  // For Class nodes, the index into Parser::classes, which is also the index into Impl::sets.
  std::uint32_t number = 0;  // Group: capture number (0: none); Backref: group; Class: index
  bool ahead = true;     // Look
  bool negative = false;  // Look
  // Concat and Alt have one or more kids; Repeat, Group and Look have exactly one.
  std::vector<std::uint32_t> kids;
};

// A recursive-descent parser, used once per pattern through parse. Its public vectors and flags
// are the result that compile reads.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  std::vector<Node> nodes;
  std::vector<ClassParts> classes;
  // Set by lookaround, back-references and foreign properties. Any one of them sends the whole
  // pattern to PCRE2.
  bool needs_backtracking = false;
  std::uint32_t root = 0;

  // The prescan must come first so that back-references can be checked against groups that open
  // later. disjunction returns at a ')' it cannot match, so leftover input means an unmatched ')'.
  bool parse(std::string& error) {
    prescan_groups();
    root = disjunction();
    if (failed_) {
      error = error_;
      return false;
    }
    if (pos_ < src_.size()) {
      error = at("unmatched ')'");
      return false;
    }
    return true;
  }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
  // Sticky: once set, every loop stops and only the first error is reported.
  bool failed_ = false;
  std::string error_;
  int depth_ = 0;
  // group_total_ comes from the prescan. groups_seen_ numbers groups during parsing in the order
  // they open, which must give the same numbers the prescan counted.
  std::uint32_t group_total_ = 0;
  std::uint32_t groups_seen_ = 0;
  // Names are stored here by the prescan only; group does not store the names it parses.
  std::vector<std::string> group_names_;  // index = group number - 1 ("" when unnamed)

  std::string at(std::string_view what) const {
    return std::string(what) + " at offset " + std::to_string(pos_);
  }
  // Records only the first error and moves pos_ to the end so every loop ends. It returns an Empty
  // node index, so callers can return its result directly.
  std::uint32_t fail(std::string_view what) {
    if (!failed_) {
      failed_ = true;
      error_ = at(what);
    }
    pos_ = src_.size();
    return add(Node{});
  }

  std::uint32_t add(Node n) {
    nodes.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  std::uint32_t add_class(ClassParts c) {
    if (!c.foreign.empty()) needs_backtracking = true;
    classes.push_back(std::move(c));
    Node n;
    n.kind = Kind::Class;
    n.number = static_cast<std::uint32_t>(classes.size() - 1);
    return add(std::move(n));
  }
  // Wraps one code point in a one-range class.
  std::uint32_t add_single(char32_t c) { return add_class(ClassParts{{{c, c}}, {}, false}); }

  bool eof() const { return pos_ >= src_.size(); }
  char peek() const { return eof() ? '\0' : src_[pos_]; }
  bool lookahead(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

  // Decodes with decode_utf8 and advances by the length it reports. A literal outside ASCII
  // therefore becomes one code point, not several bytes.
  char32_t next_code_point() {
    Utf8Decoded d = decode_utf8(src_, pos_);
    pos_ += d.length;
    return d.code_point;
  }

  // Counts capture groups and their names up front, so that \k<name> and \9 can be checked
  // (both may refer forward).
  void prescan_groups() {
    bool in_class = false;
    for (std::size_t i = 0; i < src_.size(); ++i) {
      char c = src_[i];
      // A backslash skips the next byte, so "\(" and "\[" never count. Inside a class, '(' is a
      // literal.
      if (c == '\\') {
        ++i;
      } else if (in_class) {
        if (c == ']') in_class = false;
      } else if (c == '[') {
        in_class = true;
      } else if (c == '(') {
        // Among "(?" forms, only "(?<name" captures. "(?<=" and "(?<!" are lookbehinds, and "(?:",
        // "(?=" and "(?!" capture nothing.
        if (i + 1 < src_.size() && src_[i + 1] == '?') {
          if (i + 2 < src_.size() && src_[i + 2] == '<' && i + 3 < src_.size() && src_[i + 3] != '=' &&
              src_[i + 3] != '!') {
            std::size_t end = src_.find('>', i + 3);
            // A name with no closing '>' is stored as empty. parse later reports that group's
            // invalid name.
            group_names_.emplace_back(
                end == std::string_view::npos ? std::string_view{} : src_.substr(i + 3, end - i - 3));
            ++group_total_;
          }
        } else {
          group_names_.emplace_back();
          ++group_total_;
        }
      }
    }
  }

  // Builds an Alt node only when there are two or more alternatives; a single one is returned as
  // is.
  std::uint32_t disjunction() {
    if (++depth_ > kMaxGroupNesting) return fail("groups nested too deeply");
    std::vector<std::uint32_t> alts;
    alts.push_back(alternative());
    while (!failed_ && peek() == '|') {
      ++pos_;
      alts.push_back(alternative());
    }
    --depth_;
    if (alts.size() == 1) return alts[0];
    Node n;
    n.kind = Kind::Alt;
    n.kids = std::move(alts);
    return add(std::move(n));
  }

  // Stops at '|' or ')' and leaves them to the caller. An empty alternative, such as the right
  // side of "a|", becomes an Empty node.
  std::uint32_t alternative() {
    std::vector<std::uint32_t> terms;
    while (!failed_ && !eof() && peek() != '|' && peek() != ')') terms.push_back(term());
    if (terms.empty()) return add(Node{});
    if (terms.size() == 1) return terms[0];
    Node n;
    n.kind = Kind::Concat;
    n.kids = std::move(terms);
    return add(std::move(n));
  }

  // Assertions and lookarounds are tried before atom, because they take no quantifier.
  std::uint32_t term() {
    char c = peek();
    if (c == '^' || c == '$') {
      ++pos_;
      Node n;
      n.kind = c == '^' ? Kind::Begin : Kind::End;
      return no_quantifier(add(std::move(n)));
    }
    if (lookahead("\\b") || lookahead("\\B")) {
      pos_ += 2;
      Node n;
      n.kind = src_[pos_ - 1] == 'b' ? Kind::WordBoundary : Kind::NotWordBoundary;
      return no_quantifier(add(std::move(n)));
    }
    if (lookahead("(?=") || lookahead("(?!") || lookahead("(?<=") || lookahead("(?<!")) {
      Node n;
      n.kind = Kind::Look;
      // "(?=" has '=' at offset 2 and "(?<=" has '<' there. pos_ then skips "(?" or "(?<" and
      // reads the '=' or '!' that follows.
      n.ahead = src_[pos_ + 2] != '<';
      pos_ += n.ahead ? 2 : 3;
      n.negative = src_[pos_] == '!';
      ++pos_;
      n.kids.push_back(disjunction());
      if (!failed_ && !expect(')')) return fail("unterminated group");
      needs_backtracking = true;
      return no_quantifier(add(std::move(n)));
    }
    std::uint32_t a = atom();
    if (failed_) return a;
    return quantified(a);
  }

  // Assertions take no quantifier in the "u" flag's grammar.
  std::uint32_t no_quantifier(std::uint32_t n) {
    char c = peek();
    // Rejects patterns like "^*" and "(?=a)+".
    if (c == '*' || c == '+' || c == '?' || c == '{') return fail("nothing to repeat");
    return n;
  }

  bool expect(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Clamps at 2^30 so long digit runs cannot overflow. Such a count then fails the kMaxRepeatCount
  // test. "{99999999999}", for example, reads as 2^30 and is reported as too large.
  bool read_decimal(std::uint32_t& out) {
    std::size_t start = pos_;
    std::uint64_t v = 0;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(peek() - '0'), 1u << 30);
      ++pos_;
    }
    out = static_cast<std::uint32_t>(v);
    return pos_ > start;
  }

  std::uint32_t quantified(std::uint32_t a) {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    char c = peek();
    if (c == '*') {
      min = 0, max = kRepeatInfinite;
    } else if (c == '+') {
      min = 1, max = kRepeatInfinite;
    } else if (c == '?') {
      min = 0, max = 1;
    } else if (c == '{') {
      ++pos_;
      if (!read_decimal(min)) return fail("incomplete quantifier");
      max = min;
      if (expect(',')) {
        max = kRepeatInfinite;
        // "{n,}" keeps the unbounded maximum; "{n,m}" reads m.
        if (peek() != '}' && !read_decimal(max)) return fail("incomplete quantifier");
      }
      if (peek() != '}') return fail("incomplete quantifier");
      if (max < min) return fail("numbers out of order in quantifier");
      // Checked after reading both counts, so "{5,3}" reports order before size.
      if (min > kMaxRepeatCount || (max != kRepeatInfinite && max > kMaxRepeatCount)) {
        return fail("quantifier count too large");
      }
    } else {
      return a;
    }
    ++pos_;
    expect('?');  // lazy or greedy: the same for a yes/no search
    Node n;
    n.kind = Kind::Repeat;
    n.min = min;
    n.max = max;
    n.kids.push_back(a);
    std::uint32_t r = add(std::move(n));
    c = peek();
    // A second quantifier such as "a**" is an error. The lazy '?' of "a*?" has already been taken
    // by expect.
    if (c == '*' || c == '+' || c == '?' || c == '{') return fail("nothing to repeat");
    return r;
  }

  std::uint32_t atom() {
    char c = peek();
    switch (c) {
      case '.':
        ++pos_;
        return add_class(ClassParts{dot_ranges(), {}, false});
      case '(':
        return group();
      case '[':
        return char_class();
      case '\\':
        return atom_escape();
      case '*':
      case '+':
      case '?':
      case '{':
        return fail("nothing to repeat");
      case ']':
      case '}':
        return fail("lone quantifier bracket");
      default:
        // Any other byte starts a literal code point, multi-byte in UTF-8.
        return add_single(next_code_point());
    }
  }

  std::uint32_t group() {
    ++pos_;  // '('
    Node n;
    n.kind = Kind::Group;
    if (lookahead("?:")) {
      pos_ += 2;
    } else if (lookahead("?<")) {
      pos_ += 2;
      std::string name;
      if (!group_name(name)) return fail("invalid capture group name");
      // A named group is numbered like an unnamed one. Its name is only checked here, because the
      // prescan already recorded it.
      n.number = ++groups_seen_;
    } else if (peek() == '?') {
      return fail("invalid group");
    } else {
      n.number = ++groups_seen_;
    }
    n.kids.push_back(disjunction());
    // After a failure, the kid's index (an Empty node) is returned and the Group node is never
    // added.
    if (failed_) return n.kids[0];
    if (!expect(')')) return fail("unterminated group");
    return add(std::move(n));
  }

  // After "<": identifier characters up to ">".
  bool group_name(std::string& name) {
    std::size_t start = pos_;
    while (!eof() && peek() != '>') {
      char ch = peek();
      // The first character may be a letter, '$', '_' or any byte from 0x80 up. Digits are allowed
      // after the first character.
      bool ok = ch == '$' || ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                (static_cast<unsigned char>(ch) >= 0x80) || (pos_ > start && ch >= '0' && ch <= '9');
      if (!ok) return false;
      ++pos_;
    }
    if (eof() || pos_ == start) return false;
    name.assign(src_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

  std::uint32_t atom_escape() {
    ++pos_;  // '\'
    if (eof()) return fail("\\ at end of pattern");
    char c = peek();
    if (c >= '1' && c <= '9') {
      std::uint32_t n = 0;
      // Reads every digit, so "\12" refers to group 12 and fails when fewer groups exist.
      // References to groups that open later are allowed.
      read_decimal(n);
      if (n > group_total_) return fail("invalid escape");
      return backref(n);
    }
    if (c == 'k') {
      ++pos_;
      std::string name;
      if (!expect('<') || !group_name(name)) return fail("invalid named reference");
      // The first group with the name wins. Its number is its index plus one.
      for (std::size_t i = 0; i < group_names_.size(); ++i) {
        if (group_names_[i] == name) return backref(static_cast<std::uint32_t>(i + 1));
      }
      return fail("invalid named reference");
    }
    ClassParts parts;
    // A failed \p{...} still returns true from class_escape. The error is already recorded, so 0
    // is returned in place of a class.
    if (class_escape(parts)) return failed_ ? 0 : add_class(std::move(parts));
    char32_t cp = 0;
    if (!character_escape(cp, false)) return fail("invalid escape");
    return add_single(cp);
  }

  std::uint32_t backref(std::uint32_t n) {
    needs_backtracking = true;
    Node b;
    b.kind = Kind::Backref;
    b.number = n;
    return add(std::move(b));
  }

  // \d \D \s \S \w \W \p{..} \P{..} at pos_ (after the backslash); false when not one.
  bool class_escape(ClassParts& parts) {
    char c = peek();
    Ranges r;
    switch (c) {
      case 'd': case 'D': r = digit_ranges(); break;
      case 's': case 'S': r = space_ranges(); break;
      case 'w': case 'W': r = word_ranges(); break;
      case 'p': case 'P': {
        ++pos_;
        // property consumes the braces and their body.
        property(parts, c == 'P');
        return true;
      }
      default:
        return false;
    }
    ++pos_;
    normalize(r);
    // Complemented after merging. \D, for example, becomes {0-0x2F}, {0x3A-0x10FFFF}.
    if (c == 'D' || c == 'S' || c == 'W') r = complement(r);
    parts.ranges.insert(parts.ranges.end(), r.begin(), r.end());
    return true;
  }

  void property(ClassParts& parts, bool negated) {
    if (!expect('{')) {
      fail("invalid property name");
      return;
    }
    // The body runs to the next '}'. Only letters, digits, '_' and '=' are accepted in it.
    std::size_t end = src_.find('}', pos_);
    if (end == std::string_view::npos) {
      fail("invalid property name");
      return;
    }
    std::string_view body = src_.substr(pos_, end - pos_);
    pos_ = end + 1;
    for (char ch : body) {
      bool ok = ch == '_' || ch == '=' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                (ch >= '0' && ch <= '9');
      if (!ok || body.empty()) {
        fail("invalid property name");
        return;
      }
    }
    std::string_view name = body;
    std::string_view value = body;
    std::size_t eq = body.find('=');
    if (eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    Ranges r;
    // Only "General_Category=" or "gc=" reads the value from the local tables.
    if (eq != std::string_view::npos && (name == "General_Category" || name == "gc")) {
      std::uint32_t mask = general_category_mask(value);
      if (mask == 0) {
        fail("invalid property name");
        return;
      }
      r = category_ranges(mask);
    } else if (eq != std::string_view::npos) {
      if (name != "Script" && name != "sc" && name != "Script_Extensions" && name != "scx") {
        fail("invalid property name");
        return;
      }
      // Script tables are PCRE2's.
      parts.foreign.push_back(std::string(negated ? "\\P{" : "\\p{") + std::string(value) + "}");
      return;
    } else if (body == "Any") {
      r = {{0, kMaxCodePoint}};
    } else if (body == "ASCII") {
      r = {{0, 0x7F}};
    } else if (body == "Assigned") {
      // Every code point not in Cn.
      r = complement(category_ranges(category_mask("Cn")));
    } else if (std::uint32_t mask = general_category_mask(body); mask != 0) {
      r = category_ranges(mask);
    } else {
      // Every other name, such as a script or binary property, is left to PCRE2. It then fails
      // there at compile time if PCRE2 does not know it.
      parts.foreign.push_back(std::string(negated ? "\\P{" : "\\p{") + std::string(body) + "}");
      return;
    }
    // Negation of a local property is applied to its ranges here.
    if (negated) r = complement(r);
    parts.ranges.insert(parts.ranges.end(), r.begin(), r.end());
  }

  // Requires exactly count hex digits. On failure pos_ is left unchanged, so the caller can
  // rewind.
  bool hex_digits(std::size_t count, char32_t& out) {
    if (pos_ + count > src_.size()) return false;
    char32_t v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      int d = hex_value(src_[pos_ + i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<char32_t>(d);
    }
    pos_ += count;
    out = v;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A CharacterEscape at pos_ (after the backslash). In a class, "\-" and "\b" are characters too.
  bool character_escape(char32_t& out, bool in_class) {
    char c = peek();
    ++pos_;
    switch (c) {
      case 'f': out = 0x0C; return true;
      case 'n': out = 0x0A; return true;
      case 'r': out = 0x0D; return true;
      case 't': out = 0x09; return true;
      case 'v': out = 0x0B; return true;
      case 'c': {
        char l = peek();
        if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) return false;
        ++pos_;
        // For example, "\cJ" is 'J' (74) mod 32, which is 10, a line feed.
        out = static_cast<char32_t>(l) % 32;
        return true;
      }
      case '0':
        // "\0" followed by a digit is rejected, because the "u" grammar has no octal escapes.
        if (peek() >= '0' && peek() <= '9') return false;
        out = 0;
        return true;
      case 'x':
        return hex_digits(2, out);
      case 'u': {
        if (expect('{')) {
          char32_t v = 0;
          std::size_t digits = 0;
          while (!eof() && hex_value(peek()) >= 0) {
            v = v * 16 + static_cast<char32_t>(hex_value(peek()));
            // Rejected as soon as the value passes 0x10FFFF, so long digit runs cannot overflow.
            if (v > kMaxCodePoint) return false;
            ++pos_;
            ++digits;
          }
          if (digits == 0 || !expect('}')) return false;
          out = v;
          return true;
        }
        if (!hex_digits(4, out)) return false;
        // A surrogate pair written as two escapes is one code point.
        if (out >= 0xD800 && out <= 0xDBFF && lookahead("\\u")) {
          std::size_t save = pos_;
          pos_ += 2;
          char32_t low = 0;
          if (hex_digits(4, low) && low >= 0xDC00 && low <= 0xDFFF) {
            out = 0x10000 + ((out - 0xD800) << 10) + (low - 0xDC00);
          } else {
            // A high surrogate with no valid low one after it stays a lone code point, and the
            // second escape is parsed on its own.
            pos_ = save;
          }
        }
        return true;
      }
      // Only syntax characters and '/' may be escaped as themselves. Any other letter is an error
      // in this grammar.
      case '^': case '$': case '\\': case '.': case '*': case '+': case '?': case '(': case ')':
      case '[': case ']': case '{': case '}': case '|': case '/':
        out = static_cast<char32_t>(c);
        return true;
      case '-':
        out = '-';
        return in_class;
      case 'b':
        out = 0x08;
        return in_class;
      default:
        return false;
    }
  }

  std::uint32_t char_class() {
    ++pos_;  // '['
    ClassParts parts;
    if (expect('^')) parts.negated = true;
    while (!failed_) {
      if (eof()) return fail("missing terminating ] for character class");
      if (peek() == ']') {
        ++pos_;
        break;
      }
      ClassParts first_set;
      char32_t first = 0;
      bool first_is_set = class_atom(first, first_set);
      if (failed_) break;
      // A '-' just before ']' is a literal, as in "[a-]".
      if (peek() == '-' && pos_ + 1 < src_.size() && src_[pos_ + 1] != ']') {
        ++pos_;
        ClassParts second_set;
        char32_t second = 0;
        bool second_is_set = class_atom(second, second_set);
        if (failed_) break;
        // A range with a set at either end, such as "[\d-z]", is an error.
        if (first_is_set || second_is_set) return fail("invalid range in character class");
        if (second < first) return fail("range out of order in character class");
        parts.ranges.push_back({first, second});
        continue;
      }
      if (first_is_set) {
        parts.ranges.insert(parts.ranges.end(), first_set.ranges.begin(), first_set.ranges.end());
        for (auto& f : first_set.foreign) parts.foreign.push_back(std::move(f));
      } else {
        parts.ranges.push_back({first, first});
      }
    }
    if (failed_) return fail("invalid character class");
    normalize(parts.ranges);
    // Without foreign parts, negation becomes a complement, so the NFA sees only ranges. "[^]"
    // thus becomes every code point, while "[]" stays empty and matches nothing.
    if (parts.foreign.empty() && parts.negated) {
      parts.ranges = complement(parts.ranges);
      parts.negated = false;
    }
    return add_class(std::move(parts));
  }

  // One ClassAtom: true when it is a set (\d, \p{..}), false when a single code point.
  bool class_atom(char32_t& cp, ClassParts& set) {
    if (peek() != '\\') {
      cp = next_code_point();
      return false;
    }
    ++pos_;
    if (eof()) {
      fail("\\ at end of pattern");
      return false;
    }
    if (class_escape(set)) return true;
    if (!character_escape(cp, true)) fail("invalid escape in character class");
    return false;
  }
};

// --- Program for the NFA simulation -----------------------------------------------------------

enum class Op : std::uint8_t { Char, Split, Jump, Begin, End, WordBoundary, NotWordBoundary, Match };

struct Inst {
  // Char consumes one code point in sets[x]. Split offers x then y, Jump goes to x, Begin, End and
  // the boundaries test the position, and Match ends the search.
  Op op;
  std::uint32_t x = 0;  // Char: set index; Split/Jump: target
  std::uint32_t y = 0;  // Split: second target
};

// Caps at kMaxInstructions + 1. Nested large repeats cannot overflow, and any size over the cap
// only needs to be seen as too large.
std::size_t saturating_add(std::size_t a, std::size_t b) { return std::min(a + b, kMaxInstructions + 1); }
// The division test catches a product over the cap before the multiplication could overflow.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > (kMaxInstructions + 1) / a) return kMaxInstructions + 1;
  return std::min(a * b, kMaxInstructions + 1);
}

// size must count exactly what emit pushes, so that compile can refuse a pattern before building
// it.
class Emitter {
 public:
  Emitter(const std::vector<Node>& nodes) : nodes_(nodes) {}

  std::vector<Inst> prog;

  std::size_t size(std::uint32_t i) const {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::Empty:
        return 0;
      case Kind::Class: case Kind::Begin: case Kind::End: case Kind::WordBoundary:
      case Kind::NotWordBoundary:
        return 1;
      case Kind::Group:
        return size(n.kids[0]);
      case Kind::Concat: {
        std::size_t s = 0;
        for (std::uint32_t k : n.kids) s = saturating_add(s, size(k));
        return s;
      }
      case Kind::Alt: {
        // Every alternative but the last adds one Split and one Jump.
        std::size_t s = 2 * (n.kids.size() - 1);
        for (std::uint32_t k : n.kids) s = saturating_add(s, size(k));
        return s;
      }
      // min copies of the body come first. An unbounded rest adds Split, body, Jump (body + 2); a
      // bounded one adds one Split plus a body per optional copy. For example, a{2,4} is 2×1 +
      // 2×(1+1) = 6.
      case Kind::Repeat: {
        std::size_t body = size(n.kids[0]);
        std::size_t s = saturating_mul(n.min, body);
        if (n.max == kRepeatInfinite) return saturating_add(s, body + 2);
        return saturating_add(s, saturating_mul(n.max - n.min, body + 1));
      }
      case Kind::Look: case Kind::Backref:
        // These never reach the emitter, because needs_backtracking sends them to PCRE2. The size
        // over the cap would refuse them anyway.
        return kMaxInstructions + 1;  // never emitted
    }
    return 0;
  }

  void emit(std::uint32_t i) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::Empty:
        return;
      case Kind::Class:
        prog.push_back({Op::Char, n.number, 0});
        return;
      case Kind::Begin:
        prog.push_back({Op::Begin});
        return;
      case Kind::End:
        prog.push_back({Op::End});
        return;
      case Kind::WordBoundary:
        prog.push_back({Op::WordBoundary});
        return;
      case Kind::NotWordBoundary:
        prog.push_back({Op::NotWordBoundary});
        return;
      case Kind::Group:
        emit(n.kids[0]);
        return;
      case Kind::Concat:
        for (std::uint32_t k : n.kids) emit(k);
        return;
      // For a|b|c the layout is: Split(next, L2) a Jump(end), L2: Split(next, L3) b Jump(end), L3:
      // c, end. Each Split's y and each Jump's x are patched once their targets are known.
      case Kind::Alt: {
        std::vector<std::size_t> jumps;
        for (std::size_t k = 0; k + 1 < n.kids.size(); ++k) {
          std::size_t split = prog.size();
          prog.push_back({Op::Split, static_cast<std::uint32_t>(split + 1), 0});
          emit(n.kids[k]);
          jumps.push_back(prog.size());
          prog.push_back({Op::Jump});
          prog[split].y = here();
        }
        emit(n.kids.back());
        for (std::size_t j : jumps) prog[j].x = here();
        return;
      }
      case Kind::Repeat: {
        // The required copies are laid out inline, one after another.
        for (std::uint32_t k = 0; k < n.min; ++k) emit(n.kids[0]);
        if (n.max == kRepeatInfinite) {
          std::size_t loop = prog.size();
          prog.push_back({Op::Split, static_cast<std::uint32_t>(loop + 1), 0});
          emit(n.kids[0]);
          prog.push_back({Op::Jump, static_cast<std::uint32_t>(loop), 0});
          prog[loop].y = here();
          return;
        }
        std::vector<std::size_t> splits;
        // a{0,2} becomes Split(next, end) a Split(next, end) a. Every Split skips to the end, so
        // stopping after any copy is allowed.
        for (std::uint32_t k = n.min; k < n.max; ++k) {
          splits.push_back(prog.size());
          prog.push_back({Op::Split, static_cast<std::uint32_t>(prog.size() + 1), 0});
          emit(n.kids[0]);
        }
        for (std::size_t s : splits) prog[s].y = here();
        return;
      }
      case Kind::Look: case Kind::Backref:
        return;
    }
  }

 private:
  const std::vector<Node>& nodes_;
  // The index of the next instruction, used as a jump target.
  std::uint32_t here() const { return static_cast<std::uint32_t>(prog.size()); }
};

// --- PCRE2 form of the tree -------------------------------------------------------------------

void append_code_point(std::string& out, char32_t c) {
  // Every code point is written as \x{HEX}, 'a' as \x{61}, so no character needs escaping and the
  // UTF flag reads it as a code point.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  out += buf;
}

// A callout where PCRE2 may do work that its match limit does not count: scanning a repeated
// character to the end of the string is one step for it, so a search that starts again at
// each position, or a lookaround met once per character, could take time quadratic in the
// string's length within the limit. The callout checks the search's clock. (Back-references
// go without: a callout there costs more than the comparisons the match limit leaves.)
constexpr std::string_view kCallout = "(?C1)";

class PcreWriter {
 public:
  PcreWriter(const std::vector<Node>& nodes, const std::vector<ClassParts>& classes)
      : nodes_(nodes), classes_(classes) {}

  void write(std::uint32_t i, std::string& out) const {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Kind::Empty:
        return;
      case Kind::Class:
        write_class(classes_[n.number], out);
        return;
      case Kind::Begin:
        // \A and \z match only at the very start and end of the subject. PCRE2's '$' would also
        // match before a final newline.
        out += "\\A";
        return;
      case Kind::End:
        out += "\\z";
        return;
      case Kind::WordBoundary:
        out += "\\b";
        return;
      case Kind::NotWordBoundary:
        out += "\\B";
        return;
      case Kind::Group:
        // Capturing groups stay capturing so that the numbers in \g{n} still refer to the same
        // groups.
        out += n.number ? "(" : "(?:";
        write(n.kids[0], out);
        out += ")";
        return;
      case Kind::Concat:
        for (std::uint32_t k : n.kids) write(k, out);
        return;
      // The non-capturing group keeps the alternation inside the concatenation around it.
      case Kind::Alt:
        out += "(?:";
        for (std::size_t k = 0; k < n.kids.size(); ++k) {
          if (k) out += "|";
          write(n.kids[k], out);
        }
        out += ")";
        return;
      case Kind::Repeat:
        // A single character or back-reference repeats without a group: PCRE2 then loops over it
        // in one frame (and makes it possessive where nothing after can take its characters),
        // rather than stacking a backtracking frame per repetition.
        if (single_item(n.kids[0])) {
          write(n.kids[0], out);
        } else {
          out += "(?:";
          write(n.kids[0], out);
          out += ")";
        }
        // Always written as "{min,}" or "{min,max}", so '*' becomes "{0,}". Laziness is dropped
        // because it cannot change a yes/no answer.
        out += "{" + std::to_string(n.min) + ",";
        if (n.max != kRepeatInfinite) out += std::to_string(n.max);
        out += "}";
        return;
      case Kind::Look:
        out += n.ahead ? (n.negative ? "(?!" : "(?=") : (n.negative ? "(?<!" : "(?<=");
        // A callout starts every lookaround, so each time one is entered it counts toward the
        // clock checks.
        out += kCallout;
        write(n.kids[0], out);
        out += ")";
        return;
      case Kind::Backref:
        // The braces keep a following digit from joining the group number.
        out += "\\g{" + std::to_string(n.number) + "}";
        return;
    }
  }

 private:
  const std::vector<Node>& nodes_;
  const std::vector<ClassParts>& classes_;

  // Back-references and classes that write a bracket expression. An empty class is written as
  // "(?!)", which must stay inside a group.
  bool single_item(std::uint32_t i) const {
    const Node& n = nodes_[i];
    if (n.kind == Kind::Backref) return true;
    if (n.kind != Kind::Class) return false;
    const ClassParts& c = classes_[n.number];
    return !c.ranges.empty() || !c.foreign.empty() || c.negated;  // not the "(?!)" of an empty class
  }

  static void write_class(const ClassParts& c, std::string& out) {
    // An empty class matches nothing. A negated one with no parts matches any code point.
    if (c.ranges.empty() && c.foreign.empty()) {
      out += c.negated ? "[\\x{0}-\\x{10FFFF}]" : "(?!)";
      return;
    }
    out += c.negated ? "[^" : "[";
    for (const Range& r : c.ranges) {
      append_code_point(out, r.lo);
      if (r.hi != r.lo) {
        out += "-";
        append_code_point(out, r.hi);
      }
    }
    // Foreign properties sit inside the same bracket, as in "[\x{61}\p{Greek}]". A leading '^'
    // negates all of it.
    for (const std::string& f : c.foreign) out += f;
    out += "]";
  }
};

std::string pcre_error_text(int code) {
  PCRE2_UCHAR buf[256];
  // Falls back to the bare number when PCRE2 has no message for the code.
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Per-thread buffers of the NFA simulation, reused across searches.
struct Scratch {
  // Holds one generation stamp per instruction: an instruction whose stamp equals generation was
  // already added at this step. It only grows, and stale stamps are simply older generations.
  std::vector<std::uint32_t> mark;
  // current and next hold the Char instructions alive before and after the code point being read.
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  // The work stack that add uses to follow empty transitions.
  std::vector<std::uint32_t> stack;
  std::uint32_t generation = 0;
};

}  // namespace

// The clock of the search running on this thread, which callouts check every few calls.
struct SearchClock {
  // Set on the first clock check of a search; 0 until then.
  std::uint64_t deadline_ns = 0;  // 0: not yet read
  std::uint32_t calls = 0;
};
// Reset at the start of every search_pcre call, so each search gets its own deadline.
thread_local SearchClock t_clock;

// The processor time of this thread only, so time spent waiting or in other threads does not
// count.
std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// On the 16th, 32nd and later calls, reads the clock and compares it with the deadline. A nonzero
// return makes pcre2_match stop and return that value, which search_pcre reports as LimitExceeded.
int check_clock(pcre2_callout_block*, void*) {
  if (++t_clock.calls % kCalloutsPerClockCheck != 0) return 0;
  // The clock starts at the first check, so that short searches never read it.
  const std::uint64_t now = thread_cpu_ns();
  if (t_clock.deadline_ns == 0) t_clock.deadline_ns = now + kPcreSearchTimeNs;
  return now > t_clock.deadline_ns ? PCRE2_ERROR_CALLOUT : 0;
}

// The machine code's stack for a search that outgrew the default one: made for that search and
// freed after it, so a thread keeps no large stack between searches.
thread_local pcre2_jit_stack* t_jit_stack = nullptr;
// Returns the thread's stack, which is non-null only during the retry in search_pcre.
pcre2_jit_stack* current_jit_stack(void*) { return t_jit_stack; }

// Holds one of two engines. code is non-null for the PCRE2 path; otherwise prog and sets run in
// search_nfa.
struct Pattern::Impl {
  std::string source;
  std::vector<Inst> prog;
  std::vector<CharSet> sets;
  // Lets the simulation stop as soon as no thread is alive, since no later start can match.
  bool anchored = false;  // every match starts at offset 0
  pcre2_code* code = nullptr;
  pcre2_match_context* match_context = nullptr;
  // A copy of match_context that also hands PCRE2 the retry stack.
  pcre2_match_context* big_stack_context = nullptr;  // set when the machine code is in use

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The contexts are freed before the code they were made for.
  ~Impl() {
    if (big_stack_context) pcre2_match_context_free(big_stack_context);
    if (match_context) pcre2_match_context_free(match_context);
    if (code) pcre2_code_free(code);
  }

  MatchResult search_nfa(std::string_view text) const;
  MatchResult search_pcre(std::string_view text) const;
};

std::expected<Pattern, std::string> Pattern::compile(std::string_view source) {
  Parser parser(source);
  std::string error;
  // Any syntax error is returned as text, with the offset where parsing stopped.
  if (!parser.parse(error)) return std::unexpected(error);
  auto impl = std::make_shared<Impl>();
  impl->source = std::string(source);

  if (parser.needs_backtracking) {
    std::string text;
    // A search that is not anchored starts again at each position: a callout there too.
    if (parser.nodes[parser.root].kind != Kind::Begin &&
        !(parser.nodes[parser.root].kind == Kind::Concat &&
          parser.nodes[parser.nodes[parser.root].kids[0]].kind == Kind::Begin)) {
      text += kCallout;
    }
    PcreWriter(parser.nodes, parser.classes).write(parser.root, text);
    int code = 0;
    PCRE2_SIZE offset = 0;
    // UTF makes PCRE2 match code points and check the subject's encoding. MATCH_UNSET_BACKREF lets
    // a reference to an unset group match empty, as in ECMAScript.
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               PCRE2_UTF | PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_BACKSLASH_C,
                               &code, &offset, nullptr);
    // Foreign properties PCRE2 does not know end up here.
    if (!impl->code) return std::unexpected("unsupported pattern: " + pcre_error_text(code));
    impl->match_context = pcre2_match_context_create(nullptr);
    if (!impl->match_context) return std::unexpected(std::string("out of memory"));
    // The heap limit bounds the interpreter's memory; its depth limit would only cap the
    // string's length, so it is left at the match limit.
    pcre2_set_match_limit(impl->match_context, kPcreMatchLimit);
    pcre2_set_depth_limit(impl->match_context, kPcreMatchLimit);
    pcre2_set_heap_limit(impl->match_context, kPcreHeapLimitKiB);
    pcre2_set_callout(impl->match_context, &check_clock, nullptr);
    // pcre2_jit_compile returns 0 on success. Machine code then gets the larger match limit and a
    // second context that can supply a bigger stack.
    if (pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0) {
      pcre2_set_match_limit(impl->match_context, kPcreJitMatchLimit);
      impl->big_stack_context = pcre2_match_context_copy(impl->match_context);
      if (!impl->big_stack_context) return std::unexpected(std::string("out of memory"));
      pcre2_jit_stack_assign(impl->big_stack_context, &current_jit_stack, nullptr);
    }
    return Pattern(std::move(impl));
  }

  Emitter emitter(parser.nodes);
  // The extra one is the Match instruction added below.
  if (emitter.size(parser.root) + 1 > kMaxInstructions) {
    return std::unexpected(std::string("pattern is too large"));
  }
  emitter.emit(parser.root);
  emitter.prog.push_back({Op::Match});
  impl->prog = std::move(emitter.prog);
  impl->sets.reserve(parser.classes.size());
  // Sets are built in class order, so a Char's x indexes both. No class has foreign parts on this
  // path.
  for (ClassParts& c : parser.classes) impl->sets.emplace_back(std::move(c.ranges));
  // Also true when a concatenation starts with '^', since its Begin is emitted first. An
  // alternation starts with a Split and is never marked anchored.
  impl->anchored = impl->prog[0].op == Op::Begin;
  return Pattern(std::move(impl));
}

MatchResult Pattern::search(std::string_view text) const {
  // The engine was chosen once, in compile.
  return impl_->code ? impl_->search_pcre(text) : impl_->search_nfa(text);
}

const std::string& Pattern::source() const { return impl_->source; }
bool Pattern::uses_backtracking() const { return impl_->code != nullptr; }

MatchResult Pattern::Impl::search_pcre(std::string_view text) const {
  // One pair of offsets is enough, because only whether a match exists is reported.
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  if (!md) return MatchResult::LimitExceeded;
  t_clock = SearchClock{};
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                       match_context);
  // The retry happens only when machine code is in use and this thread has no stack yet. The new
  // stack is freed right after.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT && big_stack_context && !t_jit_stack) {
    // Deep backtracking (a group repeated once per character, say): again with a stack as
    // large as the memory bound.
    t_jit_stack = pcre2_jit_stack_create(32 * 1024, kPcreJitStackBytes, nullptr);
    if (t_jit_stack) {
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                       big_stack_context);
      pcre2_jit_stack_free(t_jit_stack);
      t_jit_stack = nullptr;
    }
  }
  pcre2_match_data_free(md);
  if (rc >= 0) return MatchResult::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return MatchResult::NoMatch;
  // Not valid UTF-8: no code point sequence to match, so no match.
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return MatchResult::NoMatch;
  // Every other failure, including the match, heap and depth limits and a callout abort, is
  // reported as LimitExceeded.
  return MatchResult::LimitExceeded;
}

// Simulates all threads together. Each position costs at most one visit per instruction, so the
// work is linear in the text.
MatchResult Pattern::Impl::search_nfa(std::string_view text) const {
  thread_local Scratch s;
  const std::size_t n = prog.size();
  // The stamps are grown once, to the largest program this thread has run.
  if (s.mark.size() < n) s.mark.assign(n, 0);
  s.current.clear();
  s.next.clear();
  std::uint64_t steps = 0;

  // Context of the position being entered: the code points before and after it.
  bool at_start = true;
  // Empty text is both start and end, so "^$" matches it.
  bool at_end = text.empty();
  char32_t before = 0;
  char32_t after = 0;
  std::size_t after_len = 0;
  if (!at_end) {
    Utf8Decoded d = decode_utf8(text, 0);
    after = d.code_point;
    after_len = d.length;
  }

  // Follows the empty transitions from pc, adding the Char instructions reached to `list`.
  auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t pc) -> bool {
    s.stack.clear();
    s.stack.push_back(pc);
    while (!s.stack.empty()) {
      std::uint32_t p = s.stack.back();
      s.stack.pop_back();
      if (s.mark[p] == s.generation) continue;
      s.mark[p] = s.generation;
      ++steps;
      const Inst& in = prog[p];
      switch (in.op) {
        case Op::Char:
          list.push_back(p);
          break;
        case Op::Match:
          return true;
        case Op::Jump:
          s.stack.push_back(in.x);
          break;
        case Op::Split:
          // x is pushed last so it is followed first. For a yes/no answer the order only affects
          // which path is tried first.
          s.stack.push_back(in.y);
          s.stack.push_back(in.x);
          break;
        case Op::Begin:
          if (at_start) s.stack.push_back(p + 1);
          break;
        case Op::End:
          if (at_end) s.stack.push_back(p + 1);
          break;
        case Op::WordBoundary:
        case Op::NotWordBoundary: {
          bool w1 = !at_start && is_word(before);
          bool w2 = !at_end && is_word(after);
          // A boundary lies between a word character and a non-word one, where the outside of the
          // text counts as non-word.
          if ((w1 != w2) == (in.op == Op::WordBoundary)) s.stack.push_back(p + 1);
          break;
        }
      }
    }
    return false;
  };

  // When the 32-bit counter wraps, every stamp is cleared, so old stamps cannot equal the new
  // generation.
  auto new_generation = [&] {
    if (++s.generation == 0) {
      std::fill(s.mark.begin(), s.mark.end(), 0);
      s.generation = 1;
    }
  };

  new_generation();
  // A match of the empty prefix, such as with "a*", ends the search before any text is read.
  if (add(s.current, 0)) return MatchResult::Match;
  std::size_t i = 0;
  while (i < text.size()) {
    // No thread is alive, and an anchored program starts none later.
    if (s.current.empty() && anchored) return MatchResult::NoMatch;
    char32_t c = after;
    std::size_t len = after_len;
    // Enter the position after c.
    at_start = false;
    before = c;
    // The position is the end when c is the last code point. Otherwise the next code point is
    // decoded now, because boundaries need it.
    at_end = i + len >= text.size();
    if (!at_end) {
      Utf8Decoded d = decode_utf8(text, i + len);
      after = d.code_point;
      after_len = d.length;
    }
    new_generation();
    s.next.clear();
    for (std::uint32_t pc : s.current) {
      ++steps;
      // A thread that accepts c continues at the instruction after its Char.
      if (sets[prog[pc].x].contains(c) && add(s.next, pc + 1)) return MatchResult::Match;
    }
    // An unanchored search starts a new thread at every position, like an implicit leading ".*?".
    if (!anchored && add(s.next, 0)) return MatchResult::Match;
    std::swap(s.current, s.next);
    i += len;
    // Checked once per code point, so the limit can be passed by up to one position's work.
    if (steps > kMaxSearchSteps) return MatchResult::LimitExceeded;
  }
  return MatchResult::NoMatch;
}

}  // namespace json::schema
