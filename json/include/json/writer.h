// Compact JSON writing: strings, numbers and whole values, appended to a caller's buffer. No
// whitespace is written and no line feed follows. Writing never fails; write_checked also says
// whether the reader would take the text back.
//
// Pure functions over their arguments: any thread may call them at any time; the output buffer
// belongs to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/value.h"

namespace json {

// A quotation mark, the text, a quotation mark. The quotation mark, the reverse solidus and
// U+0008, U+0009, U+000A, U+000C, U+000D take their two-character escapes; every other byte below
// 0x20 takes \u00xx with lowercase hex digits. Nothing else is escaped (not even the solidus,
// U+007F or non-ASCII bytes). The text may hold NUL.
void write_string(std::string_view text, std::string& out);

void write_u64(std::uint64_t v, std::string& out);
void write_i64(std::int64_t v, std::string& out);
// Shortest digits that read back to the same double. Fixed notation when the decimal exponent e
// (v = d.ddd x 10^e) lies in -5..15, an integral value keeping ".0" (100.0, -0.0); otherwise
// d.ddde<exp> with no "+" and no leading zeros (1e16, 1.5e-7). Not finite: null.
void write_f64(double v, std::string& out);

// A whole value; object members come out in the object's byte order of keys.
void write(const Value& v, std::string& out);
std::string to_string(const Value& v);

// Writes v exactly as write() does and, in the same pass, finds what parse() would refuse in
// that text: a string or key that is not UTF-8, or arrays and objects nested deeper than the
// reader's limit. Returns parse()'s error for the text written (message and position, the first
// in text order), or success when parse() would take the text back; so a caller need not parse
// what it has just written.
ReadResult<void> write_checked(const Value& v, std::string& out);

}  // namespace json
