// Parsing a whole JSON text into a JSON value.
//
// A repeated key in an object keeps its last value; numbers become u64 / i64 / f64 as the value
// model assigns them; nesting deeper than 127 arrays or objects fails with "recursion limit
// exceeded". Errors carry the line and column where the reader stopped.
//
// Stateless: any thread may call parse at any time.
#pragma once

#include <string_view>

#include "json/error.h"
#include "json/value.h"

namespace json {

// Reads one value; only whitespace may follow it ("trailing characters" otherwise). The text
// may hold NUL bytes (inside strings they are refused as control characters, as raw bytes
// elsewhere as unexpected characters).
ReadResult<Value> parse(std::string_view text);

}  // namespace json
