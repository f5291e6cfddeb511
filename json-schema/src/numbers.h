// JSON values compared by value, as schemas compare them: numbers by the exact decimal value
// they were written with, whatever their form (1, 1.0 and 1e0 are equal; 2^64 and 2^64+1 are
// not, nor 1 and 1.0000000000000001), exact "multipleOf" (0.3 is a multiple of 0.1), and a hash
// consistent with that equality. A number's decimal value is the text's digits where the
// reader kept them (json::Value::number_digits), else its integer, else its double's shortest
// decimal form. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json::schema {

// Both must be numbers. Negative, zero or positive as a < b, a == b, a > b.
int compare_numbers(const json::Value& a, const json::Value& b);

// Deep equality with numbers compared by value. Iterative: any depth.
bool equal_values(const json::Value& a, const json::Value& b);

// Consistent with equal_values; looks only at the top levels of deep values.
std::uint64_t hash_value(const json::Value& v);

// A number's decimal value: digits x 10^exponent, the digits without leading or trailing zeros
// ("" for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
  std::uint64_t mantissa = 0;  // the digits as an integer when there are at most 19, else 0
};
Decimal to_decimal(const json::Value& number);

// Whether `value` (a number) is an integer multiple of `divisor` (above zero).
bool is_multiple_of(const json::Value& value, const Decimal& divisor);

// Whether the number has no fractional part (1.0 included).
bool is_integral(const json::Value& number);

// The number as written back: 5, -3, 1.5, 1e+300, or the digits the reader kept.
std::string number_text(const json::Value& number);

// The JSON type of a value as messages name it: "null", "boolean", "number", "string", "array"
// or "object".
std::string_view kind_name(const json::Value& v);

}  // namespace json::schema
