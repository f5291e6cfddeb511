// The worker's EventSink: every committed run event becomes one event frame on the frame queue
// ({"kind":"event","protocolVersion":"zavik.agent/v1", then the event's members in one flat
// object}), queued with the same blocking send as every other frame. So a host that stops
// reading stdout holds each run right after its latest commit, and no event is dropped while
// the writer runs.
//
// Thread-safety: one sink is shared by every run; emit may be called from any threads at once.
// Its only state is its own clone of the FrameSender.
#pragma once

#include "zavik/runtime/event_sink.h"
#include "zavik/runtime/runtime_event.h"
#include "zavik/worker/frame_sender.h"

namespace zavik::worker {

// Builds the event's frame and queues it, blocking while the queue is full. A closed queue
// (the writer has stopped) drops the frame silently; the event is committed either way.
void emit_event_frame(const FrameSender& sender, const runtime::RuntimeEvent& event);

class FrameEventSink final : public runtime::EventSink {
 public:
  explicit FrameEventSink(FrameSender sender) : sender_(std::move(sender)) {}
  void emit(runtime::RuntimeEvent event) override { emit_event_frame(sender_, event); }

 private:
  FrameSender sender_;
};

}  // namespace zavik::worker
