/*
 * Writes all of a text to standard error, retrying after a signal and waiting in poll while a
 * non-blocking descriptor is full; any other failure drops the rest.
 */
#include "zavik/worker/stderr_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zavik::worker {

void write_stderr(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{STDERR_FILENO, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace zavik::worker
