/*
 * Turns a Value into compact JSON text appended to a caller's string. write recurses through the
 * tree and hands strings to write_string, which copies the runs between quote, backslash and
 * control bytes and escapes only those bytes. Integers go through to_chars, and write_f64 rewrites
 * the shortest scientific digits into a plain or exponent layout. write_checked runs
 * CheckedWriter, which emits the same text but also tracks bracket depth and checks each string's
 * UTF-8, and result() turns the first fault's offset into a reader position.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/reader.h"
#include "scan.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(b, 6);
    }
  }
}

// write() that notes the first thing in its output the reader would refuse. Only two things
// can be: every number written reads back, every escape is well-formed, and the text is one
// value; what is left is a string that is not UTF-8 (the reader reports it at the closing quote)
// and a bracket past the nesting limit (reported at the bracket).
class CheckedWriter {
 public:
  // base_ marks where this write starts in out, so error offsets count from the written value and
  // not from earlier content.
  explicit CheckedWriter(std::string& out) : out_(out), base_(out.size()) {}

  // After the first fault, the rest goes out through plain write, since only that fault is
  // reported. Scalars, and any bracket that open() refuses, fall through to write, which emits the
  // whole subtree unchecked.
  void value(const Value& v, int depth) {
    if (failed_) {
      write(v, out_);
      return;
    }
    switch (v.kind()) {
      case Value::Kind::String: string(v.as_string()); return;
      case Value::Kind::Array: {
        if (!open(depth)) break;
        out_.push_back('[');
        bool first = true;
        for (const Value& e : v.as_array()) {
          if (!first) out_.push_back(',');
          first = false;
          value(e, depth + 1);
        }
        out_.push_back(']');
        return;
      }
      case Value::Kind::Object: {
        if (!open(depth)) break;
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, val] : v.as_object()) {
          if (!first) out_.push_back(',');
          first = false;
          string(key);
          out_.push_back(':');
          value(val, depth + 1);
        }
        out_.push_back('}');
        return;
      }
      default: break;
    }
    write(v, out_);
  }

  // Rebuilds a Reader over just the text this writer appended, so the offset becomes the line and
  // column the reader itself would give.
  ReadResult<void> result() const {
    if (!failed_) return {};
    // The position as the reader counts it in the text written (which holds no line feed).
    Reader r(std::string_view(out_).substr(base_));
    return std::unexpected(ReadError{std::string(syntax_message(error_)), r.position_of(error_at_)});
  }

 private:
  // depth: the brackets already open around this value. The reader refuses the bracket that
  // would make kNestingLimit open at once.
  bool open(int depth) {
    // With limit L, a bracket at depth L-2 makes L-1 brackets open and passes; at depth L-1 it
    // fails, at the offset the bracket is about to take.
    if (depth + 1 < Reader::kNestingLimit) return true;
    fail(Syntax::RecursionLimitExceeded, out_.size());
    return false;
  }

  void string(const std::string& s) {
    write_string(s, out_);
    // Escaping leaves bytes from 0x80 up untouched, so checking the source string is the same as
    // checking the written one. The fault is placed at the closing quote, out_.size() - 1.
    if (!detail::is_utf8(s.data(), s.data() + s.size())) fail(Syntax::InvalidCodePoint, out_.size() - 1);
  }

  void fail(Syntax s, std::size_t at) {
    // Only the first fault is kept; later calls change nothing.
    if (failed_) return;
    failed_ = true;
    error_ = s;
    error_at_ = at - base_;
  }

  std::string& out_;
  const std::size_t base_;
  bool failed_ = false;
  Syntax error_ = Syntax::InvalidCodePoint;
  std::size_t error_at_ = 0;
};

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (;;) {
    p = detail::find_quote_escape_control(p, end);
    if (p == end) break;
    out.append(run, static_cast<std::size_t>(p - run));
    append_escape(static_cast<unsigned char>(*p), out);
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

// 24 bytes cover the 20 digits of the largest u64, and a sign plus 19 digits for i64.
void write_u64(std::uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_i64(std::int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_f64(double v, std::string& out) {
  // Non-finite doubles have no JSON form and are written as null.
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  char buf[48];
  char* o = buf;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int n = 0;
  while (p != end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool exp_neg = *p == '-';
  ++p;
  int e = 0;
  while (p != end) e = e * 10 + (*p++ - '0');
  if (exp_neg) e = -e;

  // Exponents from 0 to 15 print plainly, padding with zeros and adding .0 when there is no
  // fraction: 1e+03 (n = 1, e = 3) becomes 1000.0, and 1.25e+01 (n = 3) becomes 12.5.
  if (e >= 0 && e <= 15) {
    if (n <= e + 1) {
      for (int k = 0; k < n; ++k) *o++ = digits[k];
      for (int k = n; k < e + 1; ++k) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      for (int k = 0; k < e + 1; ++k) *o++ = digits[k];
      *o++ = '.';
      for (int k = e + 1; k < n; ++k) *o++ = digits[k];
    }
  } else if (e < 0 && e >= -5) {
    *o++ = '0';
    *o++ = '.';
    // -e - 1 zeros follow the point, so 1.23e-03 gives 0.00123.
    for (int k = 0; k < -e - 1; ++k) *o++ = '0';
    for (int k = 0; k < n; ++k) *o++ = digits[k];
  } else {
    *o++ = digits[0];
    // Other exponents keep the digits with no plus sign and no padding, so 1e-07 becomes 1e-7 and
    // 1.8446744073709552e+19 becomes 1.8446744073709552e19.
    if (n > 1) {
      *o++ = '.';
      for (int k = 1; k < n; ++k) *o++ = digits[k];
    }
    *o++ = 'e';
    if (e < 0) {
      *o++ = '-';
      e = -e;
    }
    auto er = std::to_chars(o, buf + sizeof buf, e);
    o = er.ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

// Object members come out in the Object's iteration order, and nesting depth is not limited here.
void write(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null", 4); return;
    case Value::Kind::Bool:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Value::Kind::Uint: write_u64(v.as_u64(), out); return;
    case Value::Kind::Int: write_i64(v.as_i64(), out); return;
    case Value::Kind::Float: write_f64(v.as_f64(), out); return;
    case Value::Kind::String: write_string(v.as_string(), out); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(e, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, val] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write(val, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

// The text is written in full even when a fault is found; the result reports only the first fault.
ReadResult<void> write_checked(const Value& v, std::string& out) {
  CheckedWriter w(out);
  w.value(v, 0);
  return w.result();
}

}  // namespace json
