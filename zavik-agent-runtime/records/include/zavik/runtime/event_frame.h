// EventFrame: the line the worker writes on stdout for each committed event. It is the event's
// fourteen members merged into one object after "kind" and "protocolVersion", written in one pass
// straight into the caller's buffer: no JSON value of the event is built, the payload is not
// copied. The frame borrows the event; it must not outlive it.
//
// Thread safety: stateless; any thread may serialise any frame into its own buffer.
#pragma once

#include <string>
#include <string_view>

#include "zavik/runtime/runtime_event.h"

namespace zavik::runtime {

inline constexpr std::string_view kEventFrameKind = "event";
// The worker protocol identifier; requests carry the same text.
inline constexpr std::string_view kProtocolVersion = "zavik.agent/v1";

struct EventFrame {
  const RuntimeEvent& event;
};

// Appends the frame's compact JSON text (no line end) to `out`. Appending to a string cannot
// fail short of running out of memory, so there is no error to return.
void serialize_event_frame(const EventFrame& frame, std::string& out);

}  // namespace zavik::runtime
