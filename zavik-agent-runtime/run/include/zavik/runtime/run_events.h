// Run events: how a session run records its steps. Every event is committed to the session
// store first (with its projection outbox row, and for a phase change its checkpoint row, in one
// transaction), then handed to the runtime's EventSink, then kept in the run's own event list.
// So the host never sees an event that is not committed, and the run's result lists exactly the
// events the run recorded. The outbox drain copies committed events into the projection store.
//
// Thread-safety: a run calls transition_run_phase and append_run_event on its own thread with
// its own event list; the store serialises them. drain_projection_outbox may be called from any
// number of threads at once (runs, recovery dispatch, start-up): the calls take turns, each
// delivering what is undelivered when its turn comes, so every event is projected and marked
// once; projection is idempotent besides, so an event delivered twice (a drain that stopped
// between projecting and marking) changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/run_phase.h"
#include "zavik/runtime/runtime_event.h"
#include "zavik/runtime/store_error.h"

namespace zavik::runtime {

// The running session's ids; every store call of the run addresses the store with them.
struct RunIdentity {
  std::string session_id;
  std::string run_id;
};

// The events a run has recorded so far, in store order; the run's result reports them.
using RunEventList = std::vector<RuntimeEvent>;

// Most outbox events one drain fetches at a time.
inline constexpr std::uint64_t kOutboxDrainBatch = 256;

// Records that the run entered `phase`: a "checkpoint.created" event with payload
// {"phase": <word>} and a checkpoints row holding `context` as its JSON text, in one
// transaction. A store failure leaves store, sink and list untouched.
std::expected<void, StoreError> transition_run_phase(const AgentRuntime& runtime, const RunIdentity& run,
                                                     RunPhase phase, const json::Value& context,
                                                     RunEventList& events);

// Records any other run event. A store failure leaves store, sink and list untouched.
std::expected<void, StoreError> append_run_event(const AgentRuntime& runtime, const RunIdentity& run,
                                                 std::string_view event_type, json::Value payload,
                                                 RunEventList& events);

// Projects every undelivered outbox event (in batches of kOutboxDrainBatch, by session then
// sequence) and marks each delivered. Returns how many this call projected and marked; 0 at
// once without a projection store. The first failure ends the call: events marked before it
// stay marked, the rest wait for the next drain.
std::expected<std::uint64_t, StoreError> drain_projection_outbox(const AgentRuntime& runtime);

}  // namespace zavik::runtime
