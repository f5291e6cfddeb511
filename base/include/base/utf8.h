// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
// Stateless; any thread.
#pragma once

#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view text);

}  // namespace base
