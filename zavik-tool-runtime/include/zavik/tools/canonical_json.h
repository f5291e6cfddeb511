// Canonical JSON of any value, and the SHA-256 over it that binds an approval to the exact
// arguments of a call. The text has no white space, object members sorted by the bytes of
// their keys at every depth, integers in decimal, other numbers in their shortest round-trip
// form with a fraction or an exponent (1 and 1.0 differ), and strings escaped minimally
// (only the quotation mark, the backslash and control characters).
//
// Pure functions: any thread.
#pragma once

#include <string>

#include "json/value.h"

namespace zavik::tools {

std::string canonical_json(const json::Value& value);

// SHA-256 of canonical_json(value), as 64 lowercase hexadecimal digits.
std::string arguments_sha256(const json::Value& value);

}  // namespace zavik::tools
