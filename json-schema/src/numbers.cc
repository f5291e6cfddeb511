#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace json::schema {
namespace {

__extension__ typedef unsigned __int128 Uint128;

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

int sign(bool less, bool greater) { return less ? -1 : (greater ? 1 : 0); }

int compare_u64_f64(std::uint64_t a, double b) {
  if (b < 0) return 1;
  if (b >= kTwo64) return -1;
  auto whole = static_cast<std::uint64_t>(b);  // truncates: whole <= b < whole + 1
  if (a != whole) return sign(a < whole, a > whole);
  return b > static_cast<double>(whole) ? -1 : 0;
}

int compare_i64_f64(std::int64_t a, double b) {
  if (b >= 0) return -1;
  if (b < -kTwo63) return 1;
  auto whole = static_cast<std::int64_t>(b);  // truncates toward zero: whole - 1 < b <= whole
  if (a != whole) return sign(a < whole, a > whole);
  return b < static_cast<double>(whole) ? 1 : 0;
}


// Whether comparing through u64 / i64 / double could differ from comparing decimal values:
// digits a double does not carry, or an integer beyond 2^53 facing a double.
bool exact_needed(const json::Value& a, const json::Value& b) {
  if (!a.number_digits().empty() || !b.number_digits().empty()) return true;
  auto wide = [](const json::Value& v) {
    if (v.is_u64()) return v.as_u64() > (std::uint64_t{1} << 53);
    if (v.is_i64()) return v.as_i64() < -(std::int64_t{1} << 53);
    return false;
  };
  return (a.is_f64() && wide(b)) || (b.is_f64() && wide(a));
}

int compare_decimals(const Decimal& x, const Decimal& y) {
  const int sx = x.digits.empty() ? 0 : (x.negative ? -1 : 1);
  const int sy = y.digits.empty() ? 0 : (y.negative ? -1 : 1);
  if (sx != sy) return sx < sy ? -1 : 1;
  if (sx == 0) return 0;
  // Magnitudes: first the place of the leading digit, then the digits (no trailing zeros, so a
  // prefix is the smaller).
  const std::int64_t lx = x.exponent + static_cast<std::int64_t>(x.digits.size());
  const std::int64_t ly = y.exponent + static_cast<std::int64_t>(y.digits.size());
  int m = lx != ly ? (lx < ly ? -1 : 1) : x.digits.compare(y.digits);
  m = m < 0 ? -1 : (m > 0 ? 1 : 0);
  return sx > 0 ? m : -m;
}

}  // namespace

int compare_numbers(const json::Value& a, const json::Value& b) {
  using K = json::Value::Kind;
  K ka = a.kind();
  K kb = b.kind();
  if (ka == K::Uint && kb == K::Uint) return sign(a.as_u64() < b.as_u64(), a.as_u64() > b.as_u64());
  if (ka == K::Int && kb == K::Int) return sign(a.as_i64() < b.as_i64(), a.as_i64() > b.as_i64());
  if (ka == K::Uint && kb == K::Int) return 1;
  if (ka == K::Int && kb == K::Uint) return -1;
  if (exact_needed(a, b)) return compare_decimals(to_decimal(a), to_decimal(b));
  if (ka == K::Float && kb == K::Float) return sign(a.as_f64() < b.as_f64(), a.as_f64() > b.as_f64());
  if (ka == K::Uint) return compare_u64_f64(a.as_u64(), b.as_f64());
  if (ka == K::Int) return compare_i64_f64(a.as_i64(), b.as_f64());
  return -compare_numbers(b, a);
}

bool equal_values(const json::Value& a, const json::Value& b) {
  std::vector<std::pair<const json::Value*, const json::Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->is_number() && y->is_number()) {
      if (compare_numbers(*x, *y) != 0) return false;
      continue;
    }
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case json::Value::Kind::Null:
        break;
      case json::Value::Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case json::Value::Kind::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case json::Value::Kind::Array: {
        const auto& xa = x->as_array();
        const auto& ya = y->as_array();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case json::Value::Kind::Object: {
        const auto& xo = x->as_object();
        const auto& yo = y->as_object();
        if (xo.size() != yo.size()) return false;
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          work.emplace_back(&i->second, &j->second);
        }
        break;
      }
      default:
        return false;  // numbers handled above
    }
  }
  return true;
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Integral values that fit 64 bits hash as integers, whatever their form, so 1 and 1.0 collide
// as they must; any other number hashes as its nearest double, which equal values share.
std::uint64_t hash_number(const json::Value& v) {
  if (v.is_u64()) return mix(3, v.as_u64());
  if (v.is_i64()) return mix(4, static_cast<std::uint64_t>(v.as_i64()));
  double d = v.as_f64();
  if (!v.number_digits().empty()) {
    Decimal x = to_decimal(v);
    if (x.exponent >= 0 && x.digits.size() + static_cast<std::size_t>(std::min<std::int64_t>(x.exponent, 64)) <= 20) {
      Uint128 m = 0;
      for (char c : x.digits) m = m * 10 + static_cast<unsigned>(c - '0');
      for (std::int64_t k = 0; k < x.exponent; ++k) m *= 10;
      if (!x.negative && m <= UINT64_MAX) return mix(3, static_cast<std::uint64_t>(m));
      if (x.negative && m <= (Uint128{1} << 63)) {
        return m == 0 ? mix(3, 0) : mix(4, static_cast<std::uint64_t>(0 - static_cast<std::uint64_t>(m)));
      }
    }
    if (d == 0) d = 0;  // a digit-kept value below the doubles' range: -0 and 0 alike
  } else if (d == std::trunc(d)) {
    if (d >= 0 && d < kTwo64) return mix(3, static_cast<std::uint64_t>(d));
    if (d < 0 && d >= -kTwo63) {
      auto i = static_cast<std::int64_t>(d);
      return i == 0 ? mix(3, 0) : mix(4, static_cast<std::uint64_t>(i));
    }
  }
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return mix(5, bits);
}

std::uint64_t hash_at(const json::Value& v, int depth) {
  using K = json::Value::Kind;
  if (v.is_number()) return hash_number(v);
  std::uint64_t h = static_cast<std::uint64_t>(v.kind()) + 11;
  if (depth == 0) return h;  // deeper levels are left to equal_values
  switch (v.kind()) {
    case K::Bool:
      return mix(h, v.as_bool());
    case K::String:
      return mix(h, hash_bytes(v.as_string()));
    case K::Array:
      for (const auto& x : v.as_array()) h = mix(h, hash_at(x, depth - 1));
      return h;
    case K::Object:
      for (const auto& [k, x] : v.as_object()) h = mix(mix(h, hash_bytes(k)), hash_at(x, depth - 1));
      return h;
    default:
      return h;
  }
}

}  // namespace

std::uint64_t hash_value(const json::Value& v) { return hash_at(v, 16); }

namespace {

// A JSON number's text (or a double's shortest form) as a Decimal.
Decimal parse_decimal(std::string_view s) {
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::int64_t fraction_digits = 0;
  bool fraction = false;
  d.digits.reserve(s.size());
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      fraction = true;
      continue;
    }
    if (!(d.digits.empty() && s[i] == '0')) d.digits += s[i];  // no leading zeros
    if (fraction) ++fraction_digits;
  }
  std::int64_t exp = 0;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Saturates far beyond any length a text can have, so the order of values stays right.
    for (; i < s.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (s[i] - '0'), std::int64_t{1} << 56);
    if (negative) exp = -exp;
  }
  std::size_t keep = d.digits.find_last_not_of('0');
  keep = keep == std::string::npos ? 0 : keep + 1;
  d.exponent = exp - fraction_digits + static_cast<std::int64_t>(d.digits.size() - keep);
  d.digits.resize(keep);
  if (d.digits.empty()) d.exponent = 0;
  if (d.digits.size() <= 19) {
    for (char c : d.digits) d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return d;
}

// A number without kept digits as mantissa x 10^exponent: exact for integers, the shortest
// round-trip form for doubles.
struct SmallDecimal {
  std::uint64_t mantissa = 0;
  std::int32_t exponent = 0;
};

SmallDecimal small_decimal(const json::Value& number) {
  SmallDecimal d;
  if (number.is_u64()) {
    d.mantissa = number.as_u64();
  } else if (number.is_i64()) {
    d.mantissa = static_cast<std::uint64_t>(-(number.as_i64() + 1)) + 1;
  } else {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, number.as_f64(), std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t i = s.starts_with('-') ? 1 : 0;
    std::int32_t exp = 0;
    bool fraction = false;
    for (; i < s.size() && s[i] != 'e'; ++i) {
      if (s[i] == '.') {
        fraction = true;
        continue;
      }
      d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (fraction) --exp;
    }
    if (i < s.size()) {
      int e = 0;
      std::string_view rest = s.substr(i + 1);
      if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
      std::from_chars(rest.data(), rest.data() + rest.size(), e);
      exp += e;
    }
    d.exponent = exp;
  }
  while (d.mantissa != 0 && d.mantissa % 10 == 0) {
    d.mantissa /= 10;
    ++d.exponent;
  }
  return d;
}

// Divides decimal digits (no leading zeros) by q in place; true when nothing remains.
bool divide_exactly(std::string& digits, unsigned q) {
  unsigned r = 0;
  std::string out;
  out.reserve(digits.size());
  for (char c : digits) {
    r = r * 10 + static_cast<unsigned>(c - '0');
    if (!out.empty() || r / q != 0) out += static_cast<char>('0' + r / q);
    r %= q;
  }
  if (r != 0) return false;
  digits = std::move(out);
  return true;
}

// Whether q^count divides the digits.
bool divisible_by_power(std::string digits, unsigned q, std::int64_t count) {
  for (std::int64_t k = 0; k < count; ++k) {
    if (digits.empty() || !divide_exactly(digits, q)) return false;
  }
  return true;
}

// Compares decimal digit strings without leading zeros.
int compare_digits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// Whether the digits of `x` are a multiple of the digits of `e` (no leading zeros, e > 0).
bool digits_divisible(std::string_view x, std::string_view e) {
  if (e.size() <= 19) {
    std::uint64_t m = 0;
    for (char c : e) m = m * 10 + static_cast<std::uint64_t>(c - '0');
    Uint128 r = 0;
    for (char c : x) r = (r * 10 + static_cast<unsigned>(c - '0')) % m;
    return r == 0;
  }
  // Long division keeping only the remainder, as digits.
  std::string r;
  for (char c : x) {
    if (!(r.empty() && c == '0')) r += c;
    while (compare_digits(r, e) >= 0) {
      // r -= e
      int borrow = 0;
      std::size_t i = r.size();
      std::size_t j = e.size();
      while (i > 0) {
        --i;
        int d = (r[i] - '0') - borrow - (j > 0 ? e[--j] - '0' : 0);
        borrow = d < 0;
        r[i] = static_cast<char>('0' + (d + 10) % 10);
      }
      std::size_t nz = r.find_first_not_of('0');
      r.erase(0, nz == std::string::npos ? r.size() : nz);
    }
  }
  return r.empty();
}

}  // namespace

Decimal to_decimal(const json::Value& number) {
  if (std::string_view text = number.number_digits(); !text.empty()) return parse_decimal(text);
  if (number.is_u64()) return parse_decimal(std::to_string(number.as_u64()));
  if (number.is_i64()) return parse_decimal(std::to_string(number.as_i64()));
  // The scientific form: the shortest digits (a fixed form would spell out a large double's
  // binary value).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, number.as_f64(), std::chars_format::scientific);
  return parse_decimal(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

bool is_multiple_of(const json::Value& value, const Decimal& divisor) {
  if (value.number_digits().empty() && divisor.mantissa != 0) {
    // Both fit 64-bit mantissas.
    SmallDecimal x = small_decimal(value);
    if (x.mantissa == 0) return true;
    const Uint128 m = divisor.mantissa;
    if (x.exponent >= divisor.exponent) {
      // divisor.mantissa must divide x.mantissa * 10^(x.exponent - divisor.exponent).
      Uint128 r = x.mantissa % m;
      for (std::int64_t k = x.exponent - divisor.exponent; k > 0 && r != 0; --k) r = (r * 10) % m;
      return r == 0;
    }
    // divisor.mantissa * 10^(divisor.exponent - x.exponent) must divide x.mantissa.
    std::int64_t k = divisor.exponent - x.exponent;
    if (k > 20) return false;  // the divisor would exceed any 64-bit mantissa
    Uint128 q = m;
    for (std::int64_t i = 0; i < k; ++i) q *= 10;
    return q <= x.mantissa && x.mantissa % q == 0;
  }
  // value = X x 10^a, divisor = D x 10^b, D = 2^s x 5^t x E with E prime to 10: the quotient is
  // an integer when E divides X and 2^(s-k), 5^(t-k) do too (k = a - b). X and D end in no zero,
  // so neither is a multiple of 10: with k < 0, or both s - k and t - k above zero, it is not.
  Decimal x = to_decimal(value);
  if (x.digits.empty()) return true;
  if (divisor.digits.empty()) return false;
  const std::int64_t k = x.exponent - divisor.exponent;
  if (k < 0) return false;
  std::string e = divisor.digits;
  std::int64_t s = 0;
  std::int64_t t = 0;
  while (divide_exactly(e, 2)) ++s;
  while (divide_exactly(e, 5)) ++t;
  if (s - k > 0 && !divisible_by_power(x.digits, 2, s - k)) return false;
  if (t - k > 0 && !divisible_by_power(x.digits, 5, t - k)) return false;
  return digits_divisible(x.digits, e);
}

bool is_integral(const json::Value& number) {
  if (!number.is_f64()) return true;
  if (!number.number_digits().empty()) {
    Decimal d = to_decimal(number);
    return d.digits.empty() || d.exponent >= 0;
  }
  double d = number.as_f64();
  return std::isfinite(d) && d == std::trunc(d);
}

std::string number_text(const json::Value& number) {
  if (std::string_view text = number.number_digits(); !text.empty()) return std::string(text);
  if (number.is_u64()) return std::to_string(number.as_u64());
  if (number.is_i64()) return std::to_string(number.as_i64());
  // Beyond 2^53 a fixed form would spell out the double's binary value rather than the shortest
  // digits it stands for.
  const double d = number.as_f64();
  char buf[64];
  auto res = std::fabs(d) >= 9007199254740992.0 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                                                 : std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, static_cast<std::size_t>(res.ptr - buf));
}

std::string_view kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return "boolean";
    case json::Value::Kind::Uint:
    case json::Value::Kind::Int:
    case json::Value::Kind::Float: return "number";
    case json::Value::Kind::String: return "string";
    case json::Value::Kind::Array: return "array";
    case json::Value::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace json::schema
