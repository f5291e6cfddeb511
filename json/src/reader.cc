/*
 * Parses JSON text with a cursor p_ that moves from begin_ to end_. The scan functions return bool
 * and record the first failure through fail. The public steps turn that failure into a ReadResult
 * with take_error, which adds a line and column. read_value works in two passes: tape_value checks
 * the whole value and records each part on a tape kept per thread, then ValueBuilder builds the
 * Value tree from the tape, where nothing can fail, putting object members in key order.
 * skip_value checks a value without building it and uses its own stack of open brackets. The
 * remaining steps (open, next_element, next_member, read_key, read_colon, end_array, end_object,
 * finish) let codecs read the text piece by piece. enter and close keep depth_left_ balanced.
 */
#include "json/reader.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "scan.h"

namespace json {
namespace {

// Indexed by the numeric value of Syntax, so the order here must match the enum.
constexpr std::string_view kSyntaxMessages[] = {
    "EOF while parsing a value",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "trailing comma",
    "trailing characters",
    "recursion limit exceeded",
};
// This checks only the count, with RecursionLimitExceeded as the last enumerator; reordering the
// enum would not be caught.
static_assert(std::size(kSyntaxMessages) == static_cast<std::size_t>(Syntax::RecursionLimitExceeded) + 1);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit; hex4 depends on that to reject bad escapes.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes depending on the range. For example, U+00E9 gives 0xC0|(0xE9>>6) = C3
// and 0x80|(0xE9&0x3F) = A9.
inline void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Same encoding as append_utf8, but into a raw buffer. It returns the position after the last byte
// written, and the caller must make sure there is room.
inline char* put_utf8(std::uint32_t cp, char* o) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// Each entry up to 1e22 is an exact double. That keeps a single multiply or divide in
// scan_number's fast path correctly rounded.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Correctly rounded conversion of a well-formed number lexeme, independent of the process locale.
double slow_to_double(const char* s, std::size_t n) {
  // The C locale is made once and kept, so the decimal point is always '.' whatever setlocale has
  // set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char small[64];
  std::string big;
  const char* z;
  // strtod_l needs a NUL-terminated string. Lexemes up to 63 bytes are copied to the stack with
  // room for the terminator; longer ones go to a heap string.
  if (n < sizeof small) {
    std::memcpy(small, s, n);
    small[n] = '\0';
    z = small;
  } else {
    big.assign(s, n);
    z = big.c_str();
  }
  return strtod_l(z, nullptr, c_locale);
}

}  // namespace

namespace detail {

// Says which member of Item's union is in use and how n is read.
enum class Tag : std::uint8_t { Null, True, False, U64, I64, F64, Digits, Text, Escaped, Decoded, Array, Object };

// One value of a checked text, in text order. A container is followed by its elements (an
// object's by key, value, key, value, ...) and knows the index just past them.
struct Item {
  Tag tag;
  std::size_t n;  // Text, Escaped, Digits: byte length; Decoded: index in Tape::decoded; Array, Object: count
  // Null, True and False use no member of the union.
  union {
    const char* s;  // Text, Escaped: the bytes between the quotes, inside the text; Digits: the number
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::size_t end;  // Array, Object
  };
};

struct Tape {
  std::vector<Item> store;  // all of it in use up to `size`; grown, never shrunk while reading
  // The number of items in use; store may hold more, left over from earlier reads.
  std::size_t size = 0;
  std::vector<std::string> decoded;  // keys that held escapes
  // Set while a read_value holds this tape. A read_value that starts while the thread's tape is
  // held uses a fresh local tape instead.
  bool busy = false;

  // Grows to at least 64 items, then doubles. The returned reference is valid only until the next
  // push, because resize may move the items.
  Item& push(Tag tag) {
    if (size == store.size()) store.resize(std::max<std::size_t>(64, 2 * store.size()));
    Item& item = store[size++];
    item.tag = tag;
    return item;
  }
  Item& operator[](std::size_t j) { return store[j]; }

  // Keeps the capacity of both vectors for the next read on this thread, unless it is very large.
  void reset() {
    size = 0;
    decoded.clear();
    // A huge text's tape is not kept for the rest of the thread's life.
    if (store.size() > 65536) store = {};
    // Keeps the decoded vector from holding large capacity for the rest of the thread.
    if (decoded.capacity() > 4096) decoded = {};
  }
};

// Decodes the escapes of a string the reader has checked. Escapes only shorten a text, so the
// raw length bounds the result.
static void decode_checked(const char* s, std::size_t n, std::string& out) {
  // Assumes four valid hex digits, which the reader checked before recording the string.
  auto hex = [](const char* h) {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 4) | static_cast<unsigned>(hex_value(h[k]));
    return v;
  };
  out.resize_and_overwrite(n, [&](char* buf, std::size_t) {
    char* o = buf;
    const char* p = s;
    const char* end = s + n;
    for (;;) {
      // The plain bytes between backslashes are copied in one block each.
      const char* e = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
      const char* run_end = e != nullptr ? e : end;
      std::memcpy(o, p, static_cast<std::size_t>(run_end - p));
      o += run_end - p;
      if (e == nullptr) break;
      p = e + 1;
      char c = *p++;
      switch (c) {
        case 'b': *o++ = '\b'; break;
        case 'f': *o++ = '\f'; break;
        case 'n': *o++ = '\n'; break;
        case 'r': *o++ = '\r'; break;
        case 't': *o++ = '\t'; break;
        case 'u': {
          std::uint32_t cp = hex(p);
          p += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            cp = 0x10000 + (((cp - 0xD800) << 10) | (hex(p + 2) - 0xDC00));
            p += 6;
          }
          o = put_utf8(cp, o);
          break;
        }
        default: *o++ = c; break;  // '"', '\\', '/'
      }
    }
    return static_cast<std::size_t>(o - buf);
  });
}

// Builds values in place from a tape that reading has checked: nothing here can fail.
struct ValueBuilder {
  // The tape's items; children come after their container, in text order.
  const Item* items;
  // Keys and strings taken from here are moved out, so each entry is used once.
  std::vector<std::string>& decoded;
  // The end of the text, which limits prefix's eight-byte read from a key that lies in the text.
  const char* text_end;

  // The index of the next sibling: past all descendants for a container, otherwise the next item.
  std::size_t after(std::size_t j) const {
    const Item& x = items[j];
    return (x.tag == Tag::Array || x.tag == Tag::Object) ? x.end : j + 1;
  }

  std::string_view key(std::size_t j) const {
    const Item& k = items[j];
    // Text keys are read straight from the text; keys that had escapes are read from their decoded
    // copy.
    return k.tag == Tag::Text ? std::string_view(k.s, k.n) : std::string_view(decoded[k.n]);
  }

  // The first eight bytes of a key as a big-endian number, zero-padded: keys compare as their
  // prefixes do unless the prefixes are equal.
  std::uint64_t prefix(std::size_t j) const {
    const Item& k = items[j];
    const char* p = k.tag == Tag::Text ? k.s : decoded[k.n].data();
    const std::size_t n = k.tag == Tag::Text ? k.n : decoded[k.n].size();
    std::uint64_t w = 0;
    // If eight bytes remain before text_end, one load is used even when the key is shorter.
    // Decoded keys shorter than eight bytes are read byte by byte, because their buffer may end
    // sooner.
    if (n >= 8 || (k.tag == Tag::Text && text_end - p >= 8)) {
      // A key inside the text is followed at least by its quote; read past it and mask.
      std::memcpy(&w, p, 8);
      if (n < 8) {
        // This keeps only the key's own n bytes. For n = 3 on a little-endian machine, keep =
        // 0xFFFFFF, the three lowest bytes, which are the first three in memory. For n = 0 the
        // whole word becomes zero.
        const std::uint64_t keep = (std::uint64_t{1} << (8 * n)) - 1;
        w &= std::endian::native == std::endian::little ? keep : ~(~std::uint64_t{0} >> (8 * n));
      }
    } else {
      for (std::size_t b = 0; b < n; ++b) {
        const std::uint64_t byte = static_cast<unsigned char>(p[b]);
        w |= std::endian::native == std::endian::little ? byte << (8 * b) : byte << (56 - 8 * b);
      }
    }
    // After the swap the first byte is the most significant. Comparing the numbers then gives byte
    // order: "ab" is 0x6162000000000000 and "b" is 0x6200000000000000, so "ab" comes first.
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  }

  struct Member {
    std::uint64_t prefix;
    std::size_t key;  // item index of the key; the value follows it
  };

  // Equal prefixes, such as keys that share their first eight bytes, fall back to comparing the
  // whole strings.
  bool less(const Member& a, const Member& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key(a.key) < key(b.key);
  }

  // Fills `out` from item j, recursing into containers. Null leaves `out` untouched, so `out` must
  // already be null.
  void build(std::size_t j, Value& out) {
    const Item& x = items[j];
    switch (x.tag) {
      case Tag::Null: return;
      case Tag::True: out.data_.emplace<bool>(true); return;
      case Tag::False: out.data_.emplace<bool>(false); return;
      case Tag::U64: out.data_.emplace<std::uint64_t>(x.u); return;
      case Tag::I64: out.data_.emplace<std::int64_t>(x.i); return;
      case Tag::F64: out.data_.emplace<double>(x.f); return;
      case Tag::Digits:
        // Numbers that can't be trusted to keep their value as a plain double keep their written
        // digits beside the strtod result.
        out.data_.emplace<WrittenNumber>(slow_to_double(x.s, x.n), std::make_shared<const std::string>(x.s, x.n));
        return;
      case Tag::Text: out.data_.emplace<std::string>(x.s, x.n); return;
      case Tag::Escaped: decode_checked(x.s, x.n, out.data_.emplace<std::string>()); return;
      case Tag::Decoded: out.data_.emplace<std::string>(std::move(decoded[x.n])); return;
      case Tag::Array: {
        Array& a = out.data_.emplace<Array>();
        // Exactly x.n elements follow. after() steps over each element's own descendants.
        a.reserve(x.n);
        std::size_t k = j + 1;
        for (std::size_t m = 0; m < x.n; ++m) {
          build(k, a.emplace_back());
          k = after(k);
        }
        return;
      }
      case Tag::Object: build_object(j, out.data_.emplace<Object>()); return;
    }
  }

  void build_object(std::size_t j, Object& o) {
    const std::size_t n = items[j].n;
    if (n == 0) return;
    // Members are put in key order here; texts written by this library already are in order.
    Member small[32];
    std::vector<Member> large;
    Member* m = small;
    // More than 32 members moves the sort buffer to the heap.
    if (n > std::size(small)) {
      large.resize(n);
      m = large.data();
    }
    bool sorted = true;
    std::size_t k = j + 1;
    for (std::size_t x = 0; x < n; ++x) {
      m[x] = Member{prefix(k), k};
      // Adjacent equal keys also count as unsorted, so the pass that removes duplicates below
      // runs.
      if (sorted && x > 0 && !less(m[x - 1], m[x])) sorted = false;
      // k+1 is the member's value; after() skips past the value to the next key.
      k = after(k + 1);
    }
    if (!sorted) {
      // Stable, so that of equal keys the one written last comes last and wins.
      auto by_key = [this](const Member& a, const Member& b) { return less(a, b); };
      if (n <= std::size(small)) {
        // Insertion sort for up to 32 members. An element moves only past strictly greater keys,
        // which keeps it stable.
        for (std::size_t x = 1; x < n; ++x) {
          Member v = m[x];
          std::size_t y = x;
          while (y > 0 && by_key(v, m[y - 1])) {
            m[y] = m[y - 1];
            --y;
          }
          m[y] = v;
        }
      } else {
        std::stable_sort(m, m + n, by_key);
      }
    }
    o.entries_.reserve(n);
    for (std::size_t x = 0; x < n; ++x) {
      // Duplicates now sit next to each other in text order, and only the last is kept. For
      // example, {"a":1,"b":2,"a":3} becomes a:3, b:2.
      if (!sorted && x + 1 < n && !less(m[x], m[x + 1])) continue;  // a later member has this key
      const Item& kx = items[m[x].key];
      // A key from the text is copied out of it; a decoded key is moved from the tape.
      Object::Entry& e = kx.tag == Tag::Text
                             ? o.entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(kx.s, kx.n),
                                                       std::forward_as_tuple())
                             : o.entries_.emplace_back(std::piecewise_construct,
                                                       std::forward_as_tuple(std::move(decoded[kx.n])),
                                                       std::forward_as_tuple());
      // A member's value item comes right after its key.
      build(m[x].key + 1, e.second);
    }
  }
};

}  // namespace detail

// s must be a valid Syntax; there is no bounds check.
std::string_view syntax_message(Syntax s) { return kSyntaxMessages[static_cast<std::size_t>(s)]; }

std::string Number::describe() const {
  switch (kind) {
    case Kind::U64: return describe_u64(u);
    case Kind::I64: return describe_i64(i);
    case Kind::F64: break;
  }
  return describe_f64(f);
}

Value Number::to_value() const {
  switch (kind) {
    case Kind::U64: return Value::from_u64(u);
    case Kind::I64: return Value::from_i64(i);
    case Kind::F64: break;
  }
  return Value::from_f64(f);
}

Reader::Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

// ---- Errors ----------------------------------------------------------------------------------

Position Reader::position_of(std::size_t index) const {
  std::size_t len = static_cast<std::size_t>(end_ - begin_);
  bool at_end = index >= len;
  if (at_end) index = len;
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* p = begin_;
  const char* stop = begin_ + index;
  while (true) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (!nl) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - begin_);
  }
  // A byte inside the text is counted itself (first byte of a line: column 1); at the end the
  // column is the length of the last line.
  return Position{line, index - line_start + (at_end ? 0 : 1)};
}

// Always returns false, so callers can write `return fail(...)`. The step functions pair it with a
// comma to return -1.
bool Reader::fail(Syntax s, const char* at) {
  err_ = s;
  err_at_ = at;
  return false;
}

// Meaningful only after a scan has failed, since it reports the recorded err_ and err_at_.
ReadError Reader::take_error() const {
  return ReadError{std::string(syntax_message(err_)), position_of(static_cast<std::size_t>(err_at_ - begin_))};
}

ReadError Reader::error_here(Syntax s) const {
  return ReadError{std::string(syntax_message(s)), position_of(offset())};
}

ReadError Reader::place_here(ReadError e) const {
  e.position = position_of(offset());
  return e;
}

// Points at the last byte of a value that has just been consumed. At offset 0 it stays at 0.
ReadError Reader::place_behind(ReadError e) const {
  std::size_t o = offset();
  e.position = position_of(o == 0 ? 0 : o - 1);
  return e;
}

// ---- Strings ---------------------------------------------------------------------------------

bool Reader::hex4(const char*& p, unsigned& out) {
  // With fewer than four bytes left, the error is an unfinished string at the end. Otherwise the
  // first byte that is not hex is reported; p has already moved, so p-1 is that byte.
  if (end_ - p < 4) return fail(Syntax::EofWhileParsingString, end_);
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(*p);
    ++p;
    if (v < 0) return fail(Syntax::InvalidEscape, p - 1);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = n;
  return true;
}

// p is just past the reverse solidus. With `out` null the escape is only checked.
bool Reader::decode_escape(const char*& p, std::string* out) {
  // With `out` null only the grammar is checked. tape_string uses this so the string can be
  // decoded later.
  if (p == end_) return fail(Syntax::EofWhileParsingString, end_);
  char c = *p++;
  char simple;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': simple = 'u'; break;
    default: return fail(Syntax::InvalidEscape, p - 1);
  }
  if (c != 'u') {
    if (out) out->push_back(simple);
    return true;
  }
  unsigned n;
  if (!hex4(p, n)) return false;
  // A low surrogate with no high surrogate before it is rejected at its last hex digit.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(Syntax::LoneLeadingSurrogate, p - 1);
  if (n < 0xD800 || n > 0xDBFF) {
    if (out) append_utf8(n, *out);
    return true;
  }
  if (p == end_) return fail(Syntax::EofWhileParsingString, end_);
  if (*p != '\\') return fail(Syntax::UnexpectedEndOfHexEscape, p);
  ++p;
  if (p == end_) return fail(Syntax::EofWhileParsingString, end_);
  if (*p != 'u') return fail(Syntax::UnexpectedEndOfHexEscape, p);
  ++p;
  unsigned n2;
  if (!hex4(p, n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(Syntax::LoneLeadingSurrogate, p - 1);
  // Only a high and low pair reaches here; the pair is combined into one code point above U+FFFF.
  if (out) append_utf8(0x10000 + (((n - 0xD800) << 10) | (n2 - 0xDC00)), *out);
  return true;
}

// p_ is just past the opening quote. Ill-formed UTF-8 is reported at the closing quote, once
// the string is otherwise known to be well-formed.
bool Reader::scan_string(std::string& out) {
  const char* p = p_;
  const char* run = p;
  bool bad_utf8 = false;
  for (;;) {
    p = detail::find_special(p, end_);
    if (p == end_) return fail(Syntax::EofWhileParsingString, end_);
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      // The run of plain bytes since the last escape is appended in one block.
      out.append(run, static_cast<std::size_t>(p - run));
      p_ = p + 1;
      // p_ has already moved past the quote, but the error points at the quote.
      if (bad_utf8) return fail(Syntax::InvalidCodePoint, p);
      return true;
    }
    if (c == '\\') {
      out.append(run, static_cast<std::size_t>(p - run));
      ++p;
      if (!decode_escape(p, &out)) return false;
      run = p;
      continue;
    }
    if (c < 0x20) return fail(Syntax::ControlCharacter, p);
    int n = detail::utf8_length(p, end_);
    // A bad byte is skipped one at a time so scanning can go on. That way a syntax error later in
    // the string, or a missing quote, is reported first.
    if (n == 0) {
      bad_utf8 = true;
      ++p;
    } else {
      p += n;
    }
  }
}

bool Reader::scan_key(std::string_view& out) {
  // Fast path: no escape, all ASCII; borrow the text.
  const char* start = p_;
  const char* p = detail::find_special(start, end_);
  // The quick path applies only when find_special's first stop is the closing quote; the view then
  // points into the text. Otherwise the scan restarts from the key's start, because p_ has not
  // moved.
  if (p != end_ && *p == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    p_ = p + 1;
    return true;
  }
  scratch_.clear();
  if (!scan_string(scratch_)) return false;
  // The view points into scratch_, which the next key with escapes or invalid_type overwrites.
  out = scratch_;
  return true;
}

// Checks only escape letters and four hex digits. UTF-8 and surrogate pairs are not looked at, and
// nothing is stored.
bool Reader::skip_string() {
  const char* p = p_;
  for (;;) {
    p = detail::find_quote_escape_control(p, end_);
    if (p == end_) return fail(Syntax::EofWhileParsingString, end_);
    char c = *p;
    if (c == '"') {
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      ++p;
      if (p == end_) return fail(Syntax::EofWhileParsingString, end_);
      char e = *p++;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          unsigned n;
          if (!hex4(p, n)) return false;
          break;
        }
        default: return fail(Syntax::InvalidEscape, p - 1);
      }
      continue;
    }
    return fail(Syntax::ControlCharacter, p);
  }
}

// ---- Numbers and literals --------------------------------------------------------------------

bool Reader::scan_number(Number& out, bool convert) {
  const char* start = p_;
  const char* p = p_;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  // A lone '-' at the end of the text.
  if (p == end_) return fail(Syntax::EofWhileParsingValue, end_);
  // value = D x 10^(exp - frac_len), D being all digits. mant takes the first 19 significant
  // digits of D; `dropped` counts the later ones and `exact` says whether they were all zero.
  // `lead` is the decimal exponent of the first significant digit, to tell overflow from
  // underflow without converting.
  std::uint64_t mant = 0;
  int sig = 0;
  long long dropped = 0;
  bool exact = true;
  bool int_fits = true;
  std::uint64_t int_value = 0;
  long long lead = 0;
  long long frac_len = 0;
  auto take = [&](unsigned d) {
    // Leading zeros are not significant. In "0.00123" sig stays 0 until the 1.
    if (sig == 0 && d == 0) return;
    // 19 digits always fit in a uint64_t, since 10^19-1 is below 2^64.
    if (sig < 19) {
      mant = mant * 10 + d;
      ++sig;
    } else {
      ++dropped;
      if (d != 0) exact = false;
    }
  };

  if (*p == '0') {
    ++p;
    // A leading zero followed by a digit, as in "012", fails at the '1'.
    if (p != end_ && is_digit(*p)) return fail(Syntax::InvalidNumber, p);
  } else if (is_digit(*p)) {
    const char* int_start = p;
    while (p != end_ && is_digit(*p)) {
      unsigned d = static_cast<unsigned>(*p - '0');
      if (int_fits) {
        // Integers above UINT64_MAX stop adding to int_value and are read as floats instead.
        if (int_value > (UINT64_MAX - d) / 10) {
          int_fits = false;
        } else {
          int_value = int_value * 10 + d;
        }
      }
      take(d);
      ++p;
    }
    // The power of ten of the first digit; "12345" gives 4.
    lead = (p - int_start) - 1;
  } else {
    return fail(Syntax::InvalidNumber, p);
  }
  bool is_float = false;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_) return fail(Syntax::EofWhileParsingValue, end_);
    if (!is_digit(*p)) return fail(Syntax::InvalidNumber, p);
    bool int_zero = sig == 0;
    const char* frac_start = p;
    long long zeros = 0;
    while (p != end_ && is_digit(*p)) {
      unsigned d = static_cast<unsigned>(*p - '0');
      if (sig == 0 && d == 0) ++zeros;
      take(d);
      ++p;
    }
    frac_len = p - frac_start;
    // For "0.00123", zeros is 2 and lead is -3, matching 1.23e-3.
    if (int_zero) lead = -(zeros + 1);
    is_float = true;
  }
  long long exp = 0;
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_neg = false;
    if (p != end_ && (*p == '+' || *p == '-')) {
      exp_neg = *p == '-';
      ++p;
    }
    if (p == end_) return fail(Syntax::EofWhileParsingValue, end_);
    if (!is_digit(*p)) return fail(Syntax::InvalidNumber, p);
    while (p != end_ && is_digit(*p)) {
      // The exponent stops growing near 1e9, so it cannot overflow. The magnitude check below then
      // sends it to out of range or to zero.
      if (exp < 1000000000LL) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (exp_neg) exp = -exp;
    is_float = true;
  }
  p_ = p;
  // skip_value passes convert = false and only needs the syntax checked.
  if (!convert) return true;

  if (!is_float && int_fits) {
    if (!neg) {
      out.kind = Number::Kind::U64;
      out.u = int_value;
      return true;
    }
    // Negative integers down to -2^63 fit in int64_t. 0 - int_value wraps so that 2^63 becomes
    // INT64_MIN. "-0" has int_value 0 and goes on to become -0.0.
    if (int_value != 0 && int_value <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      out.i = static_cast<std::int64_t>(0 - int_value);
      return true;
    }
  }
  out.kind = Number::Kind::F64;
  // Up to 15 significant digits in the normal range, the double's shortest form is the text's
  // value; beyond, the digits must be kept to be compared exactly.
  out.inexact = sig + dropped > 15;
  if (sig == 0) {
    out.f = neg ? -0.0 : 0.0;
    return true;
  }
  long long magnitude = lead + exp;
  // For example, "1e401" has magnitude 401 and fails at its last byte, without being converted.
  if (magnitude > 400) return fail(Syntax::NumberOutOfRange, p - 1);
  if (magnitude < -307) out.inexact = true;
  // Far below the smallest double, the value is a signed zero.
  if (magnitude < -400) {
    out.f = neg ? -0.0 : 0.0;
    return true;
  }
  // Exact when every significant digit is in mant (<= 2^53) and the power of ten is exact.
  long long e10 = exp - frac_len + dropped;
  double v;
  if (exact && mant <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    v = static_cast<double>(mant);
    v = e10 >= 0 ? v * kPow10[e10] : v / kPow10[-e10];
    if (neg) v = -v;
  } else {
    v = slow_to_double(start, static_cast<std::size_t>(p - start));
  }
  // Numbers within the magnitude limit can still overflow, such as 1e309; strtod gives infinity
  // and that is rejected.
  if (std::isinf(v)) return fail(Syntax::NumberOutOfRange, p - 1);
  out.f = v;
  return true;
}

// The caller has already consumed the first letter. "nul" at the end is an EOF error; "nulx" fails
// at the 'x'.
bool Reader::scan_literal(const char* rest, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (p_ == end_) return fail(Syntax::EofWhileParsingValue, end_);
    if (*p_ != rest[k]) return fail(Syntax::ExpectedIdent, p_);
    ++p_;
  }
  return true;
}

// ---- Structure -------------------------------------------------------------------------------

bool Reader::enter() {
  // depth_left_ counts down as containers open. When it reaches zero the count is restored and the
  // bracket is not consumed, so close or tape_value can give the level back evenly.
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail(Syntax::RecursionLimitExceeded, p_);
  }
  ++p_;
  return true;
}

// Returns 1 when a value follows, 0 at ']' (not consumed) and -1 on error. With `first`, no comma
// is expected. "[1,]" fails with TrailingComma at the ']'.
int Reader::element_step(bool first) {
  int c = peek();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    ++p_;
    c = peek();
    if (c == ']') return fail(Syntax::TrailingComma, p_), -1;
    if (c == kEnd) return fail(Syntax::EofWhileParsingValue, end_), -1;
    return 1;
  }
  if (c == kEnd) return fail(Syntax::EofWhileParsingList, end_), -1;
  // Whatever follows on the first step is left for the value reader to check.
  if (first) return 1;
  return fail(Syntax::ExpectedListCommaOrEnd, p_), -1;
}

// Same return codes as element_step. On 1, p_ is at the key's opening quote, which the caller
// consumes.
int Reader::member_step(bool first) {
  int c = peek();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (c == kEnd) {
    return fail(Syntax::EofWhileParsingObject, end_), -1;
  } else if (!first) {
    return fail(Syntax::ExpectedObjectCommaOrEnd, p_), -1;
  }
  // After a comma, or on the first member, only a quoted key may come next.
  if (c == '"') return 1;
  if (c == '}') return fail(Syntax::TrailingComma, p_), -1;
  if (c == kEnd) return fail(Syntax::EofWhileParsingValue, end_), -1;
  return fail(Syntax::KeyMustBeString, p_), -1;
}

bool Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c == kEnd) return fail(Syntax::EofWhileParsingObject, end_);
  return fail(Syntax::ExpectedColon, p_);
}

bool Reader::tape_string(detail::Tape& tape, bool key) {
  // p_ is just past the opening quote. A string is checked here and noted by where it lies in
  // the text; one with escapes is decoded when its value is built, into a buffer of the right
  // size. Keys with escapes are decoded now, as objects are ordered by their decoded bytes.
  const char* start = p_;
  const char* p = start;
  bool bad_utf8 = false;
  bool escaped = false;
  for (;;) {
    p = detail::find_special(p, end_);
    if (p == end_) return fail(Syntax::EofWhileParsingString, end_);
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      if (bad_utf8) return fail(Syntax::InvalidCodePoint, p);
      // s and n hold the span between the quotes; build copies or decodes it later.
      detail::Item& item = tape.push(escaped ? detail::Tag::Escaped : detail::Tag::Text);
      item.n = static_cast<std::size_t>(p - start);
      item.s = start;
      return true;
    }
    if (c == '\\') {
      // A key with an escape is scanned again from its start, because p_ has not moved. It is
      // decoded into a new decoded entry, and the Decoded item stores that entry's index.
      if (key) {
        const std::size_t index = tape.decoded.size();
        if (!scan_string(tape.decoded.emplace_back())) return false;
        tape.push(detail::Tag::Decoded).n = index;
        return true;
      }
      escaped = true;
      ++p;
      // In values, escapes are only checked here; decode_checked decodes them at build time.
      if (!decode_escape(p, nullptr)) return false;
      continue;
    }
    if (c < 0x20) return fail(Syntax::ControlCharacter, p);
    int n = detail::utf8_length(p, end_);
    if (n == 0) {
      bad_utf8 = true;
      ++p;
    } else {
      p += n;
    }
  }
}

bool Reader::tape_value(detail::Tape& tape) {
  using detail::Tag;
  int c = peek();
  switch (c) {
    case kEnd:
      return fail(Syntax::EofWhileParsingValue, end_);
    case 'n':
      ++p_;
      if (!scan_literal("ull", 3)) return false;
      tape.push(Tag::Null);
      return true;
    case 't':
      ++p_;
      if (!scan_literal("rue", 3)) return false;
      tape.push(Tag::True);
      return true;
    case 'f':
      ++p_;
      if (!scan_literal("alse", 4)) return false;
      tape.push(Tag::False);
      return true;
    case '"':
      ++p_;
      return tape_string(tape, false);
    case '[': {
      if (!enter()) return false;
      // The container's index is kept, not a reference, because pushes for its children may move
      // the store.
      const std::size_t at = tape.size;
      tape.push(Tag::Array);
      std::size_t count = 0;
      for (bool first = true;; first = false) {
        int step = element_step(first);
        if (step < 0) return false;
        if (step == 0) break;
        if (!tape_value(tape)) return false;
        ++count;
      }
      // The step function left p_ on the closing bracket; this consumes it and gives back the
      // level taken by enter.
      ++p_;
      ++depth_left_;
      detail::Item& item = tape[at];
      item.n = count;
      // end is the index after the last descendant, which ValueBuilder::after uses to skip the
      // container.
      item.end = tape.size;
      return true;
    }
    case '{': {
      if (!enter()) return false;
      const std::size_t at = tape.size;
      tape.push(Tag::Object);
      std::size_t count = 0;
      for (bool first = true;; first = false) {
        int step = member_step(first);
        if (step < 0) return false;
        if (step == 0) break;
        // Steps past the key's opening quote, which member_step left in place.
        ++p_;
        if (!tape_string(tape, true)) return false;
        if (!colon()) return false;
        if (!tape_value(tape)) return false;
        ++count;
      }
      ++p_;
      ++depth_left_;
      detail::Item& item = tape[at];
      item.n = count;
      item.end = tape.size;
      return true;
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        const char* start = p_;
        if (!scan_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::U64: tape.push(Tag::U64).u = n.u; break;
          case Number::Kind::I64: tape.push(Tag::I64).i = n.i; break;
          case Number::Kind::F64:
            // An inexact number keeps its span in the text, to be converted by strtod at build
            // time; otherwise the double is stored now.
            if (n.inexact) {
              detail::Item& item = tape.push(Tag::Digits);
              item.s = start;
              item.n = static_cast<std::size_t>(p_ - start);
            } else {
              tape.push(Tag::F64).f = n.f;
            }
            break;
        }
        return true;
      }
      return fail(Syntax::ExpectedValue, p_);
  }
}

// Iterative: frames_ holds the brackets that are open, so any depth is checked without
// recursion and without the nesting counter.
bool Reader::skip_value_impl() {
  // Each open container pushes its bracket here and pops it when closed. An empty frames_ means
  // the top-level value is done.
  frames_.clear();
  for (;;) {
    // A value begins here.
    int c = peek();
    switch (c) {
      case kEnd: return fail(Syntax::EofWhileParsingValue, end_);
      case 'n': ++p_; if (!scan_literal("ull", 3)) return false; break;
      case 't': ++p_; if (!scan_literal("rue", 3)) return false; break;
      case 'f': ++p_; if (!scan_literal("alse", 4)) return false; break;
      case '"': ++p_; if (!skip_string()) return false; break;
      case '[': {
        ++p_;
        // An empty container closes at once and counts as a complete value.
        int n = peek();
        if (n == ']') {
          ++p_;
          break;
        }
        if (n == kEnd) return fail(Syntax::EofWhileParsingList, end_);
        frames_.push_back('[');
        continue;  // the first element
      }
      case '{': {
        ++p_;
        int n = peek();
        if (n == '}') {
          ++p_;
          break;
        }
        if (n == kEnd) return fail(Syntax::EofWhileParsingObject, end_);
        // The first member needs a key and a colon before its value can begin.
        if (n != '"') return fail(Syntax::KeyMustBeString, p_);
        ++p_;
        if (!skip_string() || !colon()) return false;
        frames_.push_back('{');
        continue;  // the first member's value
      }
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          Number n;
          if (!scan_number(n, false)) return false;
          break;
        }
        return fail(Syntax::ExpectedValue, p_);
    }
    // A value ended: close brackets until a comma asks for the next value.
    for (;;) {
      // With no open brackets left, one whole value has been skipped.
      if (frames_.empty()) return true;
      bool array = frames_.back() == '[';
      int n = peek();
      if (n == ',') {
        ++p_;
        int k = peek();
        // After a comma, an array expects the next value directly. An object expects a key and a
        // colon first.
        if (array) {
          if (k == ']') return fail(Syntax::TrailingComma, p_);
          if (k == kEnd) return fail(Syntax::EofWhileParsingValue, end_);
        } else {
          if (k == '}') return fail(Syntax::TrailingComma, p_);
          if (k == kEnd) return fail(Syntax::EofWhileParsingValue, end_);
          if (k != '"') return fail(Syntax::KeyMustBeString, p_);
          ++p_;
          if (!skip_string() || !colon()) return false;
        }
        break;
      }
      // Only the bracket that matches the innermost open one closes it. Closing may go on through
      // several levels.
      if (n == (array ? ']' : '}')) {
        ++p_;
        frames_.pop_back();
        continue;
      }
      if (n == kEnd) return fail(array ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject, end_);
      return fail(array ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd, p_);
    }
  }
}

// ---- Public steps ----------------------------------------------------------------------------

ReadResult<std::string> Reader::read_string() {
  // The caller must have peeked a '"'; this consumes it.
  ++p_;
  std::string s;
  if (!scan_string(s)) return std::unexpected(take_error());
  return s;
}

ReadResult<std::string_view> Reader::read_key() {
  ++p_;
  std::string_view k;
  if (!scan_key(k)) return std::unexpected(take_error());
  return k;
}

ReadResult<Number> Reader::read_number() {
  Number n;
  if (!scan_number(n)) return std::unexpected(take_error());
  return n;
}

ReadResult<void> Reader::read_null() {
  ++p_;
  if (!scan_literal("ull", 3)) return std::unexpected(take_error());
  return {};
}

ReadResult<bool> Reader::read_bool() {
  // Any first byte other than 't' is checked as "false".
  bool t = *p_ == 't';
  ++p_;
  bool ok = t ? scan_literal("rue", 3) : scan_literal("alse", 4);
  if (!ok) return std::unexpected(take_error());
  return t;
}

ReadResult<void> Reader::read_colon() {
  if (!colon()) return std::unexpected(take_error());
  return {};
}

ReadResult<void> Reader::open() {
  if (!enter()) return std::unexpected(take_error());
  return {};
}

// true when an element follows. false at ']', which end_array then consumes.
ReadResult<bool> Reader::next_element(bool first) {
  int step = element_step(first);
  if (step < 0) return std::unexpected(take_error());
  return step == 1;
}

ReadResult<bool> Reader::next_member(bool first) {
  int step = member_step(first);
  if (step < 0) return std::unexpected(take_error());
  return step == 1;
}

// Pairs with open(): consumes the bracket and gives back the level that enter took.
void Reader::close() {
  ++p_;
  ++depth_left_;
}

// Used once a fixed number of elements has been read. For a one-element tuple, "[1,2]" fails with
// TrailingCharacters at the '2', and "[1,]" with TrailingComma.
ReadResult<void> Reader::end_array() {
  int c = peek();
  if (c == ']') {
    close();
    return {};
  }
  if (c == ',') {
    ++p_;
    if (peek() == ']') return std::unexpected(error_here(Syntax::TrailingComma));
    return std::unexpected(error_here(Syntax::TrailingCharacters));
  }
  if (c == kEnd) return std::unexpected(error_here(Syntax::EofWhileParsingList));
  return std::unexpected(error_here(Syntax::TrailingCharacters));
}

ReadResult<void> Reader::end_object() {
  int c = peek();
  if (c == '}') {
    close();
    return {};
  }
  // Any comma here is reported as a trailing comma.
  if (c == ',') return std::unexpected(error_here(Syntax::TrailingComma));
  if (c == kEnd) return std::unexpected(error_here(Syntax::EofWhileParsingObject));
  return std::unexpected(error_here(Syntax::TrailingCharacters));
}

ReadResult<Value> Reader::read_value() {
  // One tape per thread serves every read, so reading allocates only what the value keeps.
  thread_local detail::Tape shared;
  detail::Tape own;
  // The thread's tape is used unless an outer read_value on this thread already holds it.
  detail::Tape& tape = shared.busy ? own : shared;
  tape.busy = true;
  // Resets the tape and frees it on every return, including errors, after the Value has been
  // built.
  struct Release {
    detail::Tape& tape;
    ~Release() {
      tape.reset();
      tape.busy = false;
    }
  } release{tape};
  if (!tape_value(tape)) return std::unexpected(take_error());
  // A default ReadResult holds a null Value, which build fills in place.
  ReadResult<Value> v;
  detail::ValueBuilder{tape.store.data(), tape.decoded, end_}.build(0, *v);
  return v;
}

ReadResult<void> Reader::skip_value() {
  if (!skip_value_impl()) return std::unexpected(take_error());
  return {};
}

// Scalars are consumed so they can be described, and the error points at their last byte. If
// reading the scalar fails, that syntax error is returned instead. Containers are not consumed,
// and the error points at the bracket.
ReadError Reader::invalid_type(std::string_view expected) {
  int c = peek();
  switch (c) {
    case kEnd:
      return error_here(Syntax::EofWhileParsingValue);
    case 'n': {
      auto r = read_null();
      if (!r) return std::move(r).error();
      return place_behind(json::invalid_type(kFoundNull, expected));
    }
    case 't':
    case 'f': {
      auto r = read_bool();
      if (!r) return std::move(r).error();
      return place_behind(json::invalid_type(describe_bool(*r), expected));
    }
    case '"': {
      ++p_;
      scratch_.clear();
      if (!scan_string(scratch_)) return take_error();
      return place_behind(json::invalid_type(describe_string(scratch_), expected));
    }
    case '[':
      return place_here(json::invalid_type(kFoundSequence, expected));
    case '{':
      return place_here(json::invalid_type(kFoundMap, expected));
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        auto n = read_number();
        if (!n) return std::move(n).error();
        return place_behind(json::invalid_type(n->describe(), expected));
      }
      return error_here(Syntax::ExpectedValue);
  }
}

// Anything other than the end after the value is an error.
ReadResult<void> Reader::finish() {
  if (peek() != kEnd) return std::unexpected(error_here(Syntax::TrailingCharacters));
  return {};
}

// ---- Parse -----------------------------------------------------------------------------------

ReadResult<Value> parse(std::string_view text) {
  // The text must hold exactly one value; read_value's errors come first, then any trailing
  // characters.
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f).error());
  return v;
}

}  // namespace json
