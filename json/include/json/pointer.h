// JSON Pointer lookup (RFC 6901): "/" between reference tokens, "~1" for "/" and "~0" for "~"
// inside a token. An array is indexed by decimal digits without leading zeros ("0", "12"); "-"
// and every other token name no element of an array. The empty pointer names the root.
//
// A pointer that is not well formed (it neither is empty nor begins with "/", or a "~" is not
// followed by "0" or "1") names nothing.
//
// Pure functions: any thread may call them; the value belongs to the caller.
#pragma once

#include <string_view>

#include "json/value.h"

namespace json {

// The value the pointer names inside `root`, or nullptr when there is none.
const Value* find_pointer(const Value& root, std::string_view pointer);
Value* find_pointer(Value& root, std::string_view pointer);

}  // namespace json
