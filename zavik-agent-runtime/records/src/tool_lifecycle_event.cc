/*
 * Reads a ToolLifecycleEvent from a JSON value and converts events back to JSON values, one at a
 * time or as an array.
 */
#include "zavik/runtime/tool_lifecycle_event.h"

#include <utility>

namespace zavik::runtime {

json::ReadResult<ToolLifecycleEvent> read_tool_lifecycle_event(json::Value value) {
  return json::from_value<ToolLifecycleEvent>(std::move(value));
}

json::Value tool_lifecycle_event_value(const ToolLifecycleEvent& event) {
  return json::to_value(event);
}

// Elements keep the span's order, and an empty span gives an empty array.
json::Value tool_lifecycle_event_list_value(std::span<const ToolLifecycleEvent> events) {
  json::Array out;
  out.reserve(events.size());
  for (const ToolLifecycleEvent& e : events) out.push_back(tool_lifecycle_event_value(e));
  return json::Value(std::move(out));
}

}  // namespace zavik::runtime
