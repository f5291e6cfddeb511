/*
 * Formats dollar amounts as exact decimal text with six places, and writes RunUsage with costUsd
 * as that text in a JSON string, or as null for a non-finite amount. format_cost_usd splits the
 * double into an integer times a power of two and rounds half to even in integer arithmetic.
 */
#include "zavik/runtime/run_result.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace zavik::runtime {
namespace {

__extension__ using U128 = unsigned __int128;

constexpr std::uint64_t kMillion = 1000000;

std::string u128_digits(U128 v) {
  std::string s;
  do {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(s.begin(), s.end());
  return s;
}

// Decimal digits of m * 2^e, exactly (e >= 0). Limbs in base 10^9, least significant first.
std::string shifted_digits(std::uint64_t m, int e) {
  constexpr std::uint32_t kBase = 1000000000;
  std::vector<std::uint32_t> limbs;
  // Requires m != 0: otherwise limbs stays empty and back() below has no element. format_cost_usd
  // only calls this with a positive m.
  for (std::uint64_t v = m; v != 0; v /= kBase) limbs.push_back(static_cast<std::uint32_t>(v % kBase));
  // Shifting at most 30 bits at a time keeps each limb times 2^30 plus carry inside 64 bits. For
  // example, m = 1 and e = 40 give limbs [73741824, 1], then [511627776, 1099], printed as
  // 1099511627776.
  while (e > 0) {
    const int step = std::min(e, 30);
    e -= step;
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t x = (static_cast<std::uint64_t>(limb) << step) + carry;
      limb = static_cast<std::uint32_t>(x % kBase);
      carry = x / kBase;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  std::string s = std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    s.append(9 - part.size(), '0');
    s.append(part);
  }
  return s;
}

}  // namespace

std::string format_cost_usd(double usd) {
  if (!std::isfinite(usd)) return {};
  std::string out = usd < 0 ? "-" : "";
  const double a = std::fabs(usd);
  if (a == 0) return out + "0.000000";

  // a = m * 2^e exactly, with m a 53-bit integer (subnormals included).
  int exp2 = 0;
  const double frac = std::frexp(a, &exp2);
  std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  int e = exp2 - 53;
  // Dropping trailing zero bits keeps k below as small as possible. For example, 0.5 starts as
  // 2^52 * 2^-53 and ends as 1 * 2^-1.
  while ((m & 1) == 0 && e < 0) {
    m >>= 1;
    ++e;
  }

  // Any whole number of dollars ends here: 3.0 strips to m = 3, e = 0 and prints 3.000000.
  if (e >= 0) return out + shifted_digits(m, e) + ".000000";

  // millionths = round_half_even(m * 10^6 / 2^k); m * 10^6 < 2^73, so 128 bits hold it.
  const int k = -e;
  const U128 x = static_cast<U128>(m) * kMillion;
  U128 q = 0;
  if (k < 100) {
    q = x >> k;
    const U128 rem = x - (q << k);
    const U128 half = static_cast<U128>(1) << (k - 1);
    // Ties round to even. 1/128 gives q = 7812 with rem 64 = half and stays 0.007812, while 3/128
    // gives odd q = 23437 with rem 64 and becomes 0.023438.
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  }
  // else: x < 2^73 is below half of 2^k, so the value rounds to zero.

  std::string digits = u128_digits(q);
  // Pads to at least seven digits so that an amount under one dollar keeps a leading 0. For
  // example, 500000 becomes 0.500000.
  if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
  digits.insert(digits.size() - 6, 1, '.');
  return out + digits;
}

json::Value run_usage_value(const RunUsage& usage) { return json::to_value(usage); }

namespace {

void write_cost_text(double usd, std::string& out) {
  const std::string text = format_cost_usd(usd);
  if (text.empty()) {
    out.append("null");
  } else {
    json::write_string(text, out);
  }
}

json::Value cost_value(double usd) {
  std::string text = format_cost_usd(usd);
  return text.empty() ? json::Value() : json::Value(std::move(text));
}

}  // namespace

json::Value run_result_value(const SessionRunResult& result) { return json::to_value(result); }

}  // namespace zavik::runtime

void json::Codec<zavik::runtime::RunUsage>::write_text(const zavik::runtime::RunUsage& usage,
                                                       std::string& out) {
  out.append(R"({"inputTokens":)");
  json::write_u64(usage.input_tokens, out);
  out.append(R"(,"outputTokens":)");
  json::write_u64(usage.output_tokens, out);
  out.append(R"(,"costUsd":)");
  zavik::runtime::write_cost_text(usage.cost_usd, out);
  out.push_back('}');
}

json::Value json::Codec<zavik::runtime::RunUsage>::write_value(const zavik::runtime::RunUsage& usage) {
  json::Object o;
  o.insert("inputTokens", json::Value::from_u64(usage.input_tokens));
  o.insert("outputTokens", json::Value::from_u64(usage.output_tokens));
  o.insert("costUsd", zavik::runtime::cost_value(usage.cost_usd));
  return json::Value(std::move(o));
}
