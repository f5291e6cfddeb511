/*
 * Converts runtime events to JSON values, one at a time or as an array in the span's order, with
 * each element made by runtime_event_value.
 */
#include "zavik/runtime/runtime_event.h"

namespace zavik::runtime {

json::Value runtime_event_value(const RuntimeEvent& event) { return json::to_value(event); }

json::Value runtime_event_list_value(std::span<const RuntimeEvent> events) {
  json::Array out;
  out.reserve(events.size());
  for (const RuntimeEvent& e : events) out.push_back(runtime_event_value(e));
  return json::Value(std::move(out));
}

}  // namespace zavik::runtime
