#include "zavik/worker/raw_id_scanner.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>

namespace zavik::worker {
namespace {

// As many nested arrays and objects as a whole read accepts.
constexpr std::size_t kMaxDepth = 127;
// Significant digits kept of a number; the rest only count as "some nonzero digit followed",
// which is all that deciding between a finite double and infinity needs.
constexpr std::size_t kMaxDigits = 800;
// A number whose first significant digit lies further out than 10^400 is out of range and one
// further in than 10^-400 is zero, whatever its digits.
constexpr long long kMagnitudeLimit = 400;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of the first byte of [p, end) that ends a plain run inside a string: a quote, a reverse
// solidus or a control character. Eight bytes at a time over the long runs a padded line holds.
const char* find_string_special(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t quote = x ^ (kOnes * '"');
    const std::uint64_t backslash = x ^ (kOnes * '\\');
    // A byte is zero in `v` exactly when (v - 1) borrows into its high bit and it was below 0x80.
    const std::uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                               ((x - kOnes * 0x20) & ~x);
    if (hits & kHigh) break;
    p += 8;
  }
  while (p != end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return end;
}

inline void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void RawIdScanner::open(char bracket) {
  if (stack_.size() >= kMaxDepth) return fail();
  if (stack_.empty() && bracket == '{') top_is_object_ = true;
  stack_.push_back(bracket);
  state_ = bracket == '[' ? State::FirstElement : State::FirstMember;
}

void RawIdScanner::close(char bracket) {
  if (stack_.empty() || stack_.back() != bracket) return fail();
  stack_.pop_back();
  after_value();
}

void RawIdScanner::after_value() { state_ = State::AfterValue; }

void RawIdScanner::begin_value(char c) {
  const bool for_id = value_is_id_;
  value_is_id_ = false;
  if (c == '"') {
    in_key_ = false;
    capturing_ = for_id;
    id_too_long_ = false;
    capture_.clear();
    value_is_id_ = for_id;  // read again when the string ends
    state_ = State::String;
    return;
  }
  // Any other value of a top-level "id" member: the answer is none unless a later "id" member
  // brings a string (the last occurrence counts).
  if (for_id) id_.reset();
  switch (c) {
    case '[':
    case '{':
      return open(c == '[' ? '[' : '{');
    case 't':
      literal_rest_ = "rue";
      state_ = State::Literal;
      return;
    case 'f':
      literal_rest_ = "alse";
      state_ = State::Literal;
      return;
    case 'n':
      literal_rest_ = "ull";
      state_ = State::Literal;
      return;
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return fail();
  part_ = NumberPart::Sign;
  negative_ = false;
  is_float_ = false;
  int_fits_ = true;
  int_value_ = 0;
  digits_.clear();
  digits_dropped_ = false;
  any_digit_ = false;
  int_digits_ = 0;
  frac_zeros_ = 0;
  int_zero_ = false;
  exp_ = 0;
  exp_negative_ = false;
  state_ = State::Number;
  if (!number_byte(c)) fail();
}

void RawIdScanner::take_bytes(std::string_view bytes) {
  if (in_key_) {
    for (char b : bytes) {
      if (!key_is_id_) return;
      if (key_length_ < 2 && b == "id"[key_length_]) {
        ++key_length_;
      } else {
        key_is_id_ = false;
      }
    }
    return;
  }
  if (!capturing_) return;
  if (capture_.size() + bytes.size() > max_id_bytes_) {
    capturing_ = false;
    id_too_long_ = true;
    std::string().swap(capture_);
    return;
  }
  capture_.append(bytes);
}

void RawIdScanner::take_code_point(std::uint32_t cp) {
  if (!in_key_ && !capturing_) return;
  std::string bytes;
  append_utf8(cp, bytes);
  take_bytes(bytes);
}

void RawIdScanner::end_string() {
  if (in_key_) {
    in_key_ = false;
    // The key is "id" when all its bytes matched and there were exactly two.
    value_is_id_ = key_is_id_ && key_length_ == 2;
    state_ = State::Colon;
    return;
  }
  if (value_is_id_) {
    value_is_id_ = false;
    if (id_too_long_) {
      id_.reset();
    } else {
      id_ = std::move(capture_);
    }
    capture_.clear();
    capturing_ = false;
  }
  after_value();
}

// One byte of a number. The parts and the judgement follow a whole read of the number: the
// same grammar, the same integer kinds, and the same range decision (a double that comes out
// infinite is out of range).
bool RawIdScanner::number_byte(char c) {
  auto take = [this](unsigned d) {
    if (!any_digit_ && d == 0) return;
    any_digit_ = true;
    if (digits_.size() < kMaxDigits) {
      digits_ += static_cast<char>('0' + d);
    } else if (d != 0) {
      digits_dropped_ = true;
    }
  };
  switch (part_) {
    case NumberPart::Sign:
      if (c == '-' && !negative_) {
        negative_ = true;
        return true;
      }
      if (c == '0') {
        int_zero_ = true;
        part_ = NumberPart::Zero;
        return true;
      }
      if (is_digit(c)) {
        part_ = NumberPart::Int;
        return number_byte(c);
      }
      return false;
    case NumberPart::Zero:
      if (is_digit(c)) {
        part_ = NumberPart::Sign;  // a leading zero before another digit: unreadable
        return false;
      }
      break;
    case NumberPart::Int:
      if (is_digit(c)) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (int_fits_) {
          if (int_value_ > (UINT64_MAX - d) / 10) {
            int_fits_ = false;
          } else {
            int_value_ = int_value_ * 10 + d;
          }
        }
        take(d);
        ++int_digits_;
        return true;
      }
      break;
    case NumberPart::Dot:
      if (is_digit(c)) {
        part_ = NumberPart::Frac;
        return number_byte(c);
      }
      return false;
    case NumberPart::Frac:
      if (is_digit(c)) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (!any_digit_ && d == 0) ++frac_zeros_;
        take(d);
        return true;
      }
      if (c == 'e' || c == 'E') {
        part_ = NumberPart::ExpMark;
        return true;
      }
      return false;
    case NumberPart::ExpMark:
      if (c == '+' || c == '-') {
        exp_negative_ = c == '-';
        part_ = NumberPart::ExpSign;
        return true;
      }
      if (is_digit(c)) {
        part_ = NumberPart::Exp;
        return number_byte(c);
      }
      return false;
    case NumberPart::ExpSign:
      if (is_digit(c)) {
        part_ = NumberPart::Exp;
        return number_byte(c);
      }
      return false;
    case NumberPart::Exp:
      if (is_digit(c)) {
        if (exp_ < 1000000000LL) exp_ = exp_ * 10 + (c - '0');
        return true;
      }
      return false;
  }
  // After the integer part: a fraction, an exponent, or the end.
  if (c == '.') {
    is_float_ = true;
    part_ = NumberPart::Dot;
    return true;
  }
  if (c == 'e' || c == 'E') {
    is_float_ = true;
    part_ = NumberPart::ExpMark;
    return true;
  }
  return false;
}

bool RawIdScanner::end_number() {
  switch (part_) {
    case NumberPart::Zero:
    case NumberPart::Int:
    case NumberPart::Frac:
    case NumberPart::Exp:
      break;
    default:
      return false;  // "-", "1.", "1e", "1e+", or a leading zero before a digit
  }
  if (part_ == NumberPart::Frac || part_ == NumberPart::Exp) is_float_ = true;
  if (!is_float_ && int_fits_) {
    if (!negative_) return true;
    if (int_value_ != 0 && int_value_ <= (std::uint64_t{1} << 63)) return true;
  }
  if (!any_digit_) return true;  // zero
  const long long lead = int_zero_ ? -(frac_zeros_ + 1) : int_digits_ - 1;
  const long long exp = exp_negative_ ? -exp_ : exp_;
  const long long magnitude = lead + exp;
  if (magnitude > kMagnitudeLimit) return false;
  if (magnitude < -kMagnitudeLimit) return true;
  // The same value with the digits kept, a sticky digit standing for the dropped ones.
  std::string text = negative_ ? "-0." : "0.";
  text += digits_;
  if (digits_dropped_) text += '1';
  text += 'e';
  text += std::to_string(lead + 1 + exp);
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const double v = strtod_l(text.c_str(), nullptr, c_locale);
  return !std::isinf(v);
}

void RawIdScanner::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    const char c = *p;
    switch (state_) {
      case State::Failed:
        return;
      case State::Value:
      case State::FirstElement:
        if (is_space(c)) break;
        if (state_ == State::FirstElement && c == ']') {
          close('[');
          break;
        }
        begin_value(c);
        break;
      case State::FirstMember:
      case State::NextMember:
        if (is_space(c)) break;
        if (c == '"') {
          in_key_ = true;
          capturing_ = false;
          key_is_id_ = stack_.size() == 1 && stack_[0] == '{';
          key_length_ = 0;
          state_ = State::String;
          break;
        }
        if (state_ == State::FirstMember && c == '}') {
          close('{');
          break;
        }
        fail();
        break;
      case State::Colon:
        if (is_space(c)) break;
        if (c != ':') {
          fail();
          break;
        }
        state_ = State::Value;
        break;
      case State::AfterValue:
        if (is_space(c)) break;
        if (stack_.empty()) {
          fail();  // something after the top-level value
          break;
        }
        if (c == ',') {
          state_ = stack_.back() == '[' ? State::Value : State::NextMember;
        } else if (c == ']' || c == '}') {
          close(c == ']' ? '[' : '{');
        } else {
          fail();
        }
        break;
      case State::String: {
        const char* stop = find_string_special(p, end);
        if (stop != p) take_bytes(std::string_view(p, static_cast<std::size_t>(stop - p)));
        p = stop;
        if (p == end) return;
        const unsigned char s = static_cast<unsigned char>(*p);
        if (s == '"') {
          end_string();
        } else if (s == '\\') {
          state_ = State::Escape;
        } else {
          fail();  // a raw control character
        }
        break;
      }
      case State::Escape:
        switch (c) {
          case '"': take_bytes("\""); state_ = State::String; break;
          case '\\': take_bytes("\\"); state_ = State::String; break;
          case '/': take_bytes("/"); state_ = State::String; break;
          case 'b': take_bytes("\b"); state_ = State::String; break;
          case 'f': take_bytes("\f"); state_ = State::String; break;
          case 'n': take_bytes("\n"); state_ = State::String; break;
          case 'r': take_bytes("\r"); state_ = State::String; break;
          case 't': take_bytes("\t"); state_ = State::String; break;
          case 'u':
            hex_left_ = 4;
            hex_value_ = 0;
            state_ = State::Hex;
            break;
          default:
            fail();
        }
        break;
      case State::Hex: {
        const int v = hex_value(c);
        if (v < 0) {
          fail();
          break;
        }
        hex_value_ = (hex_value_ << 4) | static_cast<std::uint32_t>(v);
        if (--hex_left_ > 0) break;
        const std::uint32_t n = hex_value_;
        if (high_surrogate_ != 0) {
          if (n < 0xDC00 || n > 0xDFFF) {
            fail();
            break;
          }
          take_code_point(0x10000 + (((high_surrogate_ - 0xD800) << 10) | (n - 0xDC00)));
          high_surrogate_ = 0;
          state_ = State::String;
        } else if (n >= 0xDC00 && n <= 0xDFFF) {
          fail();  // a low surrogate on its own
        } else if (n >= 0xD800 && n <= 0xDBFF) {
          high_surrogate_ = n;
          state_ = State::LowBackslash;
        } else {
          take_code_point(n);
          state_ = State::String;
        }
        break;
      }
      case State::LowBackslash:
        if (c == '\\') {
          state_ = State::LowU;
        } else {
          fail();
        }
        break;
      case State::LowU:
        if (c == 'u') {
          hex_left_ = 4;
          hex_value_ = 0;
          state_ = State::Hex;
        } else {
          fail();
        }
        break;
      case State::Literal:
        if (c != literal_rest_.front()) {
          fail();
          break;
        }
        literal_rest_.remove_prefix(1);
        if (literal_rest_.empty()) after_value();
        break;
      case State::Number:
        if (number_byte(c)) break;
        if (!end_number()) {
          fail();
          break;
        }
        after_value();
        continue;  // the byte after the number is read anew
    }
    ++p;
  }
}

std::optional<std::string> RawIdScanner::finish() {
  if (state_ == State::Number) {
    if (!end_number()) return std::nullopt;
    after_value();
  }
  if (state_ != State::AfterValue || !stack_.empty() || !top_is_object_) return std::nullopt;
  return std::move(id_);
}

}  // namespace zavik::worker
