/*
 * Sends a prepared HTTP request and retries after a growing wait when the transport fails or times
 * out, or when the status is 429 or 5xx. A cannot-build error, a cancelled send or a cancellation
 * during the wait ends it at once. On the last attempt, a retryable status is returned as the
 * response and a transport failure becomes a request-failed error.
 */
#include "zavik/runtime/send_with_retry.h"

#include <algorithm>
#include <utility>

#include "base/reason_phrase.h"

namespace zavik::runtime {

// The wait doubles from 200 ms and stops growing at attempt 4: attempts 0 to 3 wait 200, 400, 800
// and 1600 ms, and every later attempt waits 3200 ms.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  return std::chrono::milliseconds(200) * (1u << std::min<std::uint32_t>(attempt, 4));
}

std::expected<base::HttpResponse, ProviderError> send_with_retry(const base::HttpClient& client,
                                                                 const base::HttpRequest& prepared,
                                                                 const base::CancellationToken& token,
                                                                 std::uint32_t max_retries,
                                                                 const BackoffWait& wait) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    // With max_retries 0 the first attempt is already the last, so at most max_retries + 1 sends
    // are made.
    const bool last = attempt == max_retries;
    {
      auto response = client.send(prepared, token);
      if (!response) {
        switch (response.error().kind) {
          case base::HttpErrorKind::CannotBuild:
            return std::unexpected(ProviderError::request_failed("provider request cannot be retried"));
          case base::HttpErrorKind::Cancelled:
            return std::unexpected(ProviderError::cancelled());
          case base::HttpErrorKind::Deadline:
          case base::HttpErrorKind::Transport:
            if (last) return std::unexpected(ProviderError::request_failed(std::move(response.error().text)));
            break;
        }
      } else {
        const int status = response->status();
        const bool retryable = status == 429 || (status >= 500 && status <= 599);
        if (!retryable || last) return std::move(*response);
      }
    }  // an unread answer is dropped here, before the wait, closing its connection
    const auto delay = backoff_delay(attempt);
    const bool fired = wait ? wait(delay, token) : token.wait_for(delay);
    if (fired) return std::unexpected(ProviderError::cancelled());
  }
}

std::string http_status_text(int status) {
  return "HTTP " + std::to_string(status) + " " + std::string(base::reason_phrase(status));
}

}  // namespace zavik::runtime
