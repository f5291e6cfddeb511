/*
 * Reads strings, booleans, fixed-width integers and doubles, each along two paths: from raw text
 * through a Reader, or from an already built Value. On the text path, read_text peeks at the next
 * byte and hands off to the matching Reader step. Any other byte becomes a type error, built by
 * Reader::invalid_type, which names `expected`. On the Value path, read_value checks the Value's
 * kind and builds an error from describe when it does not match. The integer codecs share
 * to_integer, so both paths apply the same range rules, but only text errors carry a position.
 */
#include "json/codec.h"

#include <limits>

namespace json {
namespace {

// Reads a number for an integer or float field on the text path; anything else is an invalid
// type naming `expected`.
ReadResult<Number> text_number(Reader& r, std::string_view expected) {
  // A number starts with '-' or a digit. At the end of the text the error is about a missing
  // value, not a wrong type.
  int c = r.peek();
  if (c == '-' || (c >= '0' && c <= '9')) return r.read_number();
  if (c == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type(expected));
}

// Anything that is neither u64 nor i64 is read as f64, so callers must check is_number first, as
// integer_value does.
Number value_number(const Value& v) {
  Number n;
  if (v.is_u64()) {
    n.kind = Number::Kind::U64;
    n.u = v.as_u64();
  } else if (v.is_i64()) {
    n.kind = Number::Kind::I64;
    n.i = v.as_i64();
  } else {
    n.kind = Number::Kind::F64;
    n.f = v.as_f64();
  }
  return n;
}

// Integer checks shared by both paths: in range reads, an integer out of range is an invalid
// value, a float an invalid type.
template <class T>
ReadResult<T> to_integer(const Number& n, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::U64:
      // For example, 70000 read as u16 is above 65535 and gives "invalid value: integer `70000`,
      // expected u16"; it is a wrong value, not a wrong type.
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n.u);
      return std::unexpected(invalid_value(n.describe(), expected));
    case Number::Kind::I64:
      // Only std::int64_t is used as a signed T here, so every I64 fits and the cast loses
      // nothing. For an unsigned T, a negative such as -1 read as u32 is an invalid value.
      if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(n.i);
      } else {
        return std::unexpected(invalid_value(n.describe(), expected));
      }
    // A float, even a whole one, never becomes an integer: it falls through to the invalid-type
    // error below.
    case Number::Kind::F64:
      break;
  }
  return std::unexpected(invalid_type(n.describe(), expected));
}

template <class T>
ReadResult<T> integer_text(Reader& r, std::string_view expected) {
  auto n = text_number(r, expected);
  // Errors from text_number already carry their position, so they pass through unchanged.
  if (!n) return std::unexpected(std::move(n).error());
  auto x = to_integer<T>(*n, expected);
  // The number has already been consumed, so the error points at its last byte. For "300" read as
  // u16 at the start of the text, that is column 3.
  if (!x) return std::unexpected(r.place_behind(std::move(x).error()));
  return x;
}

template <class T>
ReadResult<T> integer_value(const Value& v, std::string_view expected) {
  // Strings, booleans, null and containers are type errors that describe what was found.
  if (!v.is_number()) return std::unexpected(invalid_type(describe(v), expected));
  return to_integer<T>(value_number(v), expected);
}

}  // namespace

ReadResult<std::string> Codec<std::string>::read_text(Reader& r) {
  int c = r.peek();
  // read_string steps past the opening quote itself.
  if (c == '"') return r.read_string();
  if (c == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type("a string"));
}

ReadResult<std::string> Codec<std::string>::read_value(Value&& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), "a string"));
  // The Value is an rvalue, so its string is moved out rather than copied.
  return std::move(v.as_string());
}

ReadResult<bool> Codec<bool>::read_text(Reader& r) {
  int c = r.peek();
  // read_bool tells true from false by this first byte and checks the rest of the literal.
  if (c == 't' || c == 'f') return r.read_bool();
  if (c == Reader::kEnd) return std::unexpected(r.error_here(Syntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type("a boolean"));
}

ReadResult<bool> Codec<bool>::read_value(Value&& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(describe(v), "a boolean"));
  return v.as_bool();
}

ReadResult<std::uint64_t> Codec<std::uint64_t>::read_text(Reader& r) {
  return integer_text<std::uint64_t>(r, "u64");
}
ReadResult<std::uint64_t> Codec<std::uint64_t>::read_value(Value&& v) {
  return integer_value<std::uint64_t>(v, "u64");
}

ReadResult<std::uint32_t> Codec<std::uint32_t>::read_text(Reader& r) {
  return integer_text<std::uint32_t>(r, "u32");
}
ReadResult<std::uint32_t> Codec<std::uint32_t>::read_value(Value&& v) {
  return integer_value<std::uint32_t>(v, "u32");
}

ReadResult<std::uint16_t> Codec<std::uint16_t>::read_text(Reader& r) {
  return integer_text<std::uint16_t>(r, "u16");
}
ReadResult<std::uint16_t> Codec<std::uint16_t>::read_value(Value&& v) {
  return integer_value<std::uint16_t>(v, "u16");
}

ReadResult<std::int64_t> Codec<std::int64_t>::read_text(Reader& r) {
  return integer_text<std::int64_t>(r, "i64");
}
ReadResult<std::int64_t> Codec<std::int64_t>::read_value(Value&& v) {
  return integer_value<std::int64_t>(v, "i64");
}

ReadResult<double> Codec<double>::read_text(Reader& r) {
  auto n = text_number(r, "f64");
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    // Integers widen to double; a u64 above 2^53 may round to the nearest double.
    case Number::Kind::U64: return static_cast<double>(n->u);
    case Number::Kind::I64: return static_cast<double>(n->i);
    case Number::Kind::F64: break;
  }
  return n->f;
}

// Each of the three numeric kinds is accepted; only non-numbers are type errors.
ReadResult<double> Codec<double>::read_value(Value&& v) {
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  if (v.is_f64()) return v.as_f64();
  return std::unexpected(invalid_type(describe(v), "f64"));
}

}  // namespace json
