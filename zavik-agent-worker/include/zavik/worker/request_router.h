// The request router: one request line in, one RequestOutcome or WorkerError out. It owns the
// admission checks every request passes, in this order: frame size, request shape, protocol
// version, credentials, repeated request id, handshake state; then it dispatches on the method.
//
// Thread-safety: called by the main loop only, one line at a time; it takes the state's locks
// one at a time and holds none when it returns.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zavik/worker/session_start.h"
#include "zavik/worker/worker_error.h"
#include "zavik/worker/worker_state.h"

namespace zavik::worker {

inline constexpr std::size_t kMaxFrameBytes = 16777216;

struct Response {
  std::string frame;
};
// A session run handed back to the main loop, which starts it on a thread of its own; the run
// sends its own reply when it ends.
struct Deferred {
  SessionRunJob job;
};
struct Shutdown {
  std::string frame;
};
using RequestOutcome = std::variant<Response, Deferred, Shutdown>;

// What the router learnt about the line's raw request id, so that an error reply need not read
// a large line a second time. Unset: the caller reads it with raw_request_id.
struct RawIdHint {
  bool known = false;
  std::optional<std::string> id;
};

std::expected<RequestOutcome, WorkerError> handle_host_request(WorkerState& state,
                                                               std::string_view line,
                                                               RawIdHint* hint = nullptr);

}  // namespace zavik::worker
