// send_with_retry: one model request sent with the providers' retry rule, and the status text
// an unsuccessful answer ends a call with.
//
// Attempts count from 0; the last is `max_retries` (0: one attempt). Each attempt sends a copy
// of the prepared request under the call's token:
// - a request the client cannot build: RequestFailed "provider request cannot be retried" at
//   once, nothing sent (every copy would fail the same way);
// - the token fired: Cancelled, the transfer dropped;
// - a transport failure or the time limit before the head: retried, or on the last attempt
//   RequestFailed with the client's text;
// - 2xx: the response; 429 and 5xx: retried, or on the last attempt the response; any other
//   status (1xx, 3xx, other 4xx): the response at once. Retry-After is not read.
// Between attempts the wait is backoff_delay(a), raced with the token (Cancelled when it fires,
// and no further attempt).
//
// Thread-safety: stateless; the client may be shared, the wait is called on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/cancellation.h"
#include "base/http_client.h"
#include "zavik/runtime/provider_error.h"

namespace zavik::runtime {

// Waits `delay` unless the token fires first; true when it fired.
using BackoffWait = std::function<bool(std::chrono::milliseconds delay, const base::CancellationToken& token)>;

// The wait after attempt `attempt`: 200 ms shifted left by min(attempt, 4).
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

// An empty `wait` waits on the token itself.
std::expected<base::HttpResponse, ProviderError> send_with_retry(const base::HttpClient& client,
                                                                 const base::HttpRequest& prepared,
                                                                 const base::CancellationToken& token,
                                                                 std::uint32_t max_retries,
                                                                 const BackoffWait& wait = {});

// "HTTP " + the three-digit code + " " + its standard reason phrase (never the server's).
std::string http_status_text(int status);

}  // namespace zavik::runtime
