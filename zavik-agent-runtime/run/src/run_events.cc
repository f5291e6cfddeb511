#include "zavik/runtime/run_events.h"

#include <mutex>
#include <utility>

#include "base/clock.h"

namespace zavik::runtime {
namespace {

// The commit has happened: the sink gets a copy (outside every store lock), the list the event.
void deliver_committed(const AgentRuntime& runtime, RuntimeEvent event, RunEventList& events) {
  if (runtime.event_sink) runtime.event_sink->emit(event);
  events.push_back(std::move(event));
}

}  // namespace

std::expected<void, StoreError> transition_run_phase(const AgentRuntime& runtime, const RunIdentity& run,
                                                     RunPhase phase, const json::Value& context,
                                                     RunEventList& events) {
  auto event = runtime.store->append_checkpoint_event(run.session_id, run.run_id, run_phase_word(phase), context,
                                                      base::now_epoch_ms());
  if (!event) return std::unexpected(std::move(event.error()));
  deliver_committed(runtime, std::move(*event), events);
  return {};
}

std::expected<void, StoreError> append_run_event(const AgentRuntime& runtime, const RunIdentity& run,
                                                 std::string_view event_type, json::Value payload,
                                                 RunEventList& events) {
  auto event = runtime.store->append_runtime_event(run.session_id, run.run_id, event_type, std::move(payload));
  if (!event) return std::unexpected(std::move(event.error()));
  deliver_committed(runtime, std::move(*event), events);
  return {};
}

std::expected<std::uint64_t, StoreError> drain_projection_outbox(const AgentRuntime& runtime) {
  if (!runtime.projection) return 0;
  // Drains take turns: two at once would fetch the same undelivered events and each project
  // and mark all of them, so runs ending together would do their outbox's work several times
  // over. The lock is held across the store's and the projection store's calls, which take only
  // their own locks; nothing else takes it.
  static std::mutex one_drain_at_a_time;
  std::lock_guard<std::mutex> turn(one_drain_at_a_time);
  std::uint64_t delivered = 0;
  for (;;) {
    auto batch = runtime.store->fetch_undelivered_outbox(kOutboxDrainBatch);
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) return delivered;
    for (const RuntimeEvent& event : *batch) {
      if (auto projected = runtime.projection->project_event(event); !projected) {
        return std::unexpected(std::move(projected.error()));
      }
      if (auto marked = runtime.store->mark_outbox_delivered(event.event_id, base::now_epoch_ms()); !marked) {
        return std::unexpected(std::move(marked.error()));
      }
      ++delivered;
    }
  }
}

}  // namespace zavik::runtime
