// EventSink: where a run's committed events go besides the store and the run's own list. The
// worker implements it by queueing one event frame per event for stdout.
//
// Thread-safety: one sink is shared (std::shared_ptr) by every run; `emit` may be called from
// any number of threads at once. It is called only after the event's store commit, outside
// every store lock, in the order of each run's store sequence. It cannot fail the run: whatever
// it does with the event is its own business.
#pragma once

#include "zavik/runtime/runtime_event.h"

namespace zavik::runtime {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Takes over one committed event.
  virtual void emit(RuntimeEvent event) = 0;
};

}  // namespace zavik::runtime
