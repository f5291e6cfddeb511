/*
 * Builds the messages of ReadError and renders them. Each helper makes a message with no position,
 * and the Reader later adds one with place_here or place_behind when an error comes from text. The
 * describe family turns a found value into the words used in "invalid type" and "invalid value"
 * messages. Strings in those words are escaped so that control bytes stay visible.
 */
#include "json/error.h"

#include <charconv>

#include "json/value.h"
#include "json/writer.h"

namespace json {

std::string ReadError::render() const {
  // Errors from reading a Value have no position and render as the bare message.
  if (!position) return message;
  std::string s = message;
  s += " at line ";
  // Line and column are 1-based, as Reader::position_of counts them.
  s += std::to_string(position->line);
  s += " column ";
  s += std::to_string(position->column);
  return s;
}

ReadError missing_field(std::string_view key) {
  std::string m = "missing field `";
  m += key;
  m += '`';
  return ReadError{std::move(m), std::nullopt};
}

ReadError duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m += key;
  m += '`';
  return ReadError{std::move(m), std::nullopt};
}

// For example, invalid_length(3, "a tuple of size 2") gives "invalid length 3, expected a tuple of
// size 2".
ReadError invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  m += std::to_string(length);
  m += ", expected ";
  m += expected;
  return ReadError{std::move(m), std::nullopt};
}

ReadError invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return ReadError{std::move(m), std::nullopt};
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return ReadError{std::move(m), std::nullopt};
}

ReadError unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string m = "unknown variant `";
  m += word;
  m += "`, ";
  // With an empty list of variants, the message says so instead of offering choices.
  if (words.empty()) {
    m += "there are no variants";
    return ReadError{std::move(m), std::nullopt};
  }
  m += "expected ";
  auto quoted = [&](std::string_view w) {
    m += '`';
    m += w;
    m += '`';
  };
  // The wording follows the count: one gives "expected `a`", two give "expected `a` or `b`", three
  // or more give "expected one of `a`, `b`, `c`".
  if (words.size() == 1) {
    quoted(words[0]);
  } else if (words.size() == 2) {
    quoted(words[0]);
    m += " or ";
    quoted(words[1]);
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) m += ", ";
      quoted(words[i]);
    }
  }
  return ReadError{std::move(m), std::nullopt};
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::string(kFoundNull);
    case Value::Kind::Bool: return describe_bool(v.as_bool());
    case Value::Kind::Uint: return describe_u64(v.as_u64());
    case Value::Kind::Int: return describe_i64(v.as_i64());
    case Value::Kind::Float: return describe_f64(v.as_f64());
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return std::string(kFoundSequence);
    // Object breaks out of the switch so that every path returns, ending at kFoundMap below.
    case Value::Kind::Object: break;
  }
  return std::string(kFoundMap);
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe_u64(std::uint64_t v) {
  std::string s = "integer `";
  write_u64(v, s);
  s += '`';
  return s;
}

std::string describe_i64(std::int64_t v) {
  std::string s = "integer `";
  write_i64(v, s);
  s += '`';
  return s;
}

std::string describe_f64(double v) {
  std::string s = "floating point `";
  write_f64(v, s);
  s += '`';
  return s;
}

// Quotation mark, reverse solidus, tab, carriage return, line feed and NUL take short escapes;
// other control characters (C0, DEL, C1) show as \u{hex}; everything else as it is.
std::string describe_string(std::string_view text) {
  std::string s = "string \"";
  auto braced = [&](unsigned cp) {
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    s += "\\u{";
    s.append(buf, static_cast<std::size_t>(r.ptr - buf));
    s += '}';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': s += "\\\""; continue;
      case '\\': s += "\\\\"; continue;
      case '\t': s += "\\t"; continue;
      case '\r': s += "\\r"; continue;
      case '\n': s += "\\n"; continue;
      case '\0': s += "\\0"; continue;
      default: break;
    }
    // C0 controls without a short escape, and DEL, are shown by their code point.
    if (c < 0x20 || c == 0x7F) {
      braced(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      braced(static_cast<unsigned char>(text[i + 1]) & 0xFFu);
      ++i;
    } else {
      // Every other byte, including the bytes of other UTF-8 sequences, is copied unchanged.
      s += static_cast<char>(c);
    }
  }
  s += '"';
  return s;
}

}  // namespace json
