/*
 * Serializes one runtime event into a frame string and queues it on the sender, ignoring whether
 * the send succeeded.
 */
#include "zavik/worker/event_frames.h"

#include <string>

#include "zavik/runtime/event_frame.h"

namespace zavik::worker {

void emit_event_frame(const FrameSender& sender, const runtime::RuntimeEvent& event) {
  std::string frame;
  frame.reserve(128);
  runtime::serialize_event_frame(runtime::EventFrame{event}, frame);
  (void)sender.send(std::move(frame));
}

}  // namespace zavik::worker
