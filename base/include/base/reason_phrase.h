// Standard reason phrases of HTTP status codes, for texts such as "HTTP 503 Service
// Unavailable". The phrase comes from this table, never from the server's status line.
//
// Stateless; any thread.
#pragma once

#include <string_view>

namespace base {

// The registered phrase of `code` (413 and 422 keep their long-established names "Payload Too
// Large" and "Unprocessable Entity"), or "<unknown status code>" for a code without one.
std::string_view reason_phrase(int code);

}  // namespace base
