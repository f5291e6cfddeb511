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

}  // namespace

int compare_numbers(const json::Value& a, const json::Value& b) {
  using K = json::Value::Kind;
  K ka = a.kind();
  K kb = b.kind();
  if (ka == K::Uint && kb == K::Uint) return sign(a.as_u64() < b.as_u64(), a.as_u64() > b.as_u64());
  if (ka == K::Int && kb == K::Int) return sign(a.as_i64() < b.as_i64(), a.as_i64() > b.as_i64());
  if (ka == K::Float && kb == K::Float) return sign(a.as_f64() < b.as_f64(), a.as_f64() > b.as_f64());
  if (ka == K::Uint && kb == K::Int) return 1;
  if (ka == K::Int && kb == K::Uint) return -1;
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

std::uint64_t hash_number(const json::Value& v) {
  // Integral values hash as integers, whatever their form, so 1 and 1.0 collide as they must.
  if (v.is_u64()) return mix(3, v.as_u64());
  if (v.is_i64()) return mix(4, static_cast<std::uint64_t>(v.as_i64()));
  double d = v.as_f64();
  if (d == std::trunc(d)) {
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

Decimal to_decimal(const json::Value& number) {
  Decimal d;
  if (number.is_u64()) {
    d.mantissa = number.as_u64();
  } else if (number.is_i64()) {
    d.negative = true;
    d.mantissa = static_cast<std::uint64_t>(-(number.as_i64() + 1)) + 1;
  } else {
    double v = number.as_f64();
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') {
      d.negative = true;
      ++i;
    }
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

bool is_multiple_of(const json::Value& value, const Decimal& divisor) {
  Decimal x = to_decimal(value);
  if (x.mantissa == 0) return true;
  if (divisor.mantissa == 0) return false;
  const Uint128 m = divisor.mantissa;
  if (x.exponent >= divisor.exponent) {
    // divisor.mantissa must divide x.mantissa * 10^(x.exponent - divisor.exponent).
    Uint128 r = x.mantissa % m;
    for (std::int32_t k = x.exponent - divisor.exponent; k > 0 && r != 0; --k) r = (r * 10) % m;
    return r == 0;
  }
  // divisor.mantissa * 10^(divisor.exponent - x.exponent) must divide x.mantissa.
  std::int32_t k = divisor.exponent - x.exponent;
  if (k > 20) return false;  // the divisor would exceed any 64-bit mantissa
  Uint128 q = m;
  for (std::int32_t i = 0; i < k; ++i) q *= 10;
  return q <= x.mantissa && x.mantissa % q == 0;
}

bool is_integral(const json::Value& number) {
  if (!number.is_f64()) return true;
  double d = number.as_f64();
  return std::isfinite(d) && d == std::trunc(d);
}

std::string number_text(const json::Value& number) {
  if (number.is_u64()) return std::to_string(number.as_u64());
  if (number.is_i64()) return std::to_string(number.as_i64());
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, number.as_f64());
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
