// The step-by-step JSON reader that record readers walk a text with: skip whitespace, look at
// the next byte, read strings, numbers and literals, open and close arrays and objects (one
// nesting counter of 128 per text), skip a whole value, parse a whole value, and raise errors
// positioned at the byte where reading stopped.
//
// A Reader borrows its text (which must outlive it) and holds the position and the nesting
// counter of that one text: one thread at a time. Distinct readers are independent.
//
// Protocol: call peek() to skip whitespace and see the next byte, then call the read that
// matches it (read_string() when peek() returned '"', and so on). Errors are positioned as
// follows: syntax errors at the byte being examined (at the end of the text: the length of the
// last line); errors about a value already read (place_behind) at that value's last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/value.h"

namespace json {

namespace detail {
struct Tape;
}  // namespace detail

// The syntax errors of the text path.
enum class Syntax : std::uint8_t {
  EofWhileParsingValue,
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidCodePoint,
  ControlCharacter,
  KeyMustBeString,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
};

// The fixed message of a syntax error, e.g. "EOF while parsing a value".
std::string_view syntax_message(Syntax s);

// A number as read from text: an integer without fraction or exponent is u64 when not negative
// and fitting, i64 when negative and fitting; everything else (also -0 and integers beyond those
// ranges) is f64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;  // valid for U64
  std::int64_t i = 0;   // valid for I64 (always negative)
  double f = 0;         // valid for F64
  // F64 only: the text has more than 15 significant digits or lies below the normal range, so
  // the double may differ from it (values read whole keep the text: Value::number_digits).
  bool inexact = false;

  std::string describe() const;  // "integer `5`", "floating point `1.0`"
  Value to_value() const;
};

class Reader {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kNestingLimit = 128;

  explicit Reader(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  // Index of the next unread byte.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte (0..255)
  // without consuming it, or kEnd at the end of the text.
  int peek() {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++p_;
    }
    return kEnd;
  }
  // Consumes one byte (the one peek() returned).
  void bump() { ++p_; }

  // ---- Errors.
  Position position_of(std::size_t index) const;
  // At the next byte (as peek() sees it), or at the end of the text.
  ReadError error_here(Syntax s) const;
  ReadError place_here(ReadError e) const;
  // At the last byte consumed: for errors about a value, key or bracket just read.
  ReadError place_behind(ReadError e) const;

  // ---- Scalars. Each starts at the byte peek() returned.
  // '"' next: the decoded string (escapes resolved, UTF-8 checked).
  ReadResult<std::string> read_string();
  // '"' next: like read_string, but the view borrows the text (or an internal buffer when the
  // key holds escapes) and is valid until the next call on this reader.
  ReadResult<std::string_view> read_key();
  // '-' or a digit next.
  ReadResult<Number> read_number();
  // 'n' next: the literal null.
  ReadResult<void> read_null();
  // 't' or 'f' next.
  ReadResult<bool> read_bool();
  // After a key: whitespace, then ':' ("expected `:`", or "EOF while parsing an object").
  ReadResult<void> read_colon();

  // ---- Arrays and objects.
  // '[' or '{' next: takes one from the nesting counter ("recursion limit exceeded" at the
  // bracket when it would reach 0) and consumes the bracket.
  ReadResult<void> open();
  // After open() of an array: true when an element begins at peek(), false when "]" is next
  // (not consumed; call close()). Handles the commas: "expected `,` or `]`", "trailing comma",
  // "EOF while parsing a list", "EOF while parsing a value".
  ReadResult<bool> next_element(bool first);
  // After open() of an object: true when a key begins at peek() (call read_key()), false when
  // "}" is next (call close()). "expected `,` or `}`", "trailing comma", "key must be a string",
  // "EOF while parsing an object", "EOF while parsing a value".
  ReadResult<bool> next_member(bool first);
  // Consumes the closing bracket that next_element / next_member reported and gives the nesting
  // counter back.
  void close();
  // For a reader that takes no more elements / members: "]" (or "}") closes; a further element
  // fails with "trailing comma" (a "," before the bracket) or "trailing characters".
  ReadResult<void> end_array();
  ReadResult<void> end_object();

  // ---- Whole values.
  // Parses the value that begins next into a JSON value, counting nesting on this reader's
  // counter. A repeated key keeps its last value.
  ReadResult<Value> read_value();
  // Checks that a well-formed value begins next and steps over it, without recursion and
  // without taking from the nesting counter (any depth is accepted).
  ReadResult<void> skip_value();
  // For a value that is not of the kind a reader wanted: reads the value that begins next to
  // describe it and returns "invalid type: <found>, expected <expected>" (at the value's last
  // byte; for an array or object at its opening bracket), or the syntax error met on the way
  // ("expected value" when no value begins there).
  ReadError invalid_type(std::string_view expected);
  // After the top-level value: only whitespace may follow ("trailing characters").
  ReadResult<void> finish();

 private:
  bool fail(Syntax s, const char* at);
  ReadError take_error() const;
  bool scan_string(std::string& out);
  bool scan_key(std::string_view& out);
  bool skip_string();
  bool decode_escape(const char*& p, std::string* out);
  bool hex4(const char*& p, unsigned& out);
  // With `convert` false only the number's form is checked (for skipped values: a well-formed
  // number is accepted whatever its magnitude).
  bool scan_number(Number& out, bool convert = true);
  bool scan_literal(const char* rest, std::size_t n);
  bool enter();
  int element_step(bool first);  // -1 error, 0 closing bracket next, 1 element next
  int member_step(bool first);
  bool colon();
  // Whole values are read in two steps: the text is checked (every error found here, in text
  // order) while each value is noted on a tape with its size, then the values are built from
  // the tape, each container allocated once at its final size and nothing moved twice.
  bool tape_value(detail::Tape& tape);
  bool tape_string(detail::Tape& tape, bool key);
  bool skip_value_impl();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_left_ = kNestingLimit;
  Syntax err_ = Syntax::EofWhileParsingValue;
  const char* err_at_ = nullptr;
  std::string scratch_;
  std::string frames_;  // open brackets of a value being skipped
};

}  // namespace json
