// ToolLifecycleEvent: one step in the life of a tool call (started, updated, completed, ...),
// as a leaf tool's output reports it or the tool runtime adds it. Read from a JSON value inside a
// tool output; written as a JSON value into the payload of a tool.completed event.
//
// Thread safety: a plain value; readers and writers are stateless and any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

struct ToolLifecycleEvent {
  std::uint64_t sequence = 0;
  std::string event_type;
  std::string tool_call_id;
  json::Value payload;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::ToolLifecycleEvent> {
  using T = zavik::runtime::ToolLifecycleEvent;
  static constexpr std::string_view name = "ToolLifecycleEvent";
  static constexpr auto fields = std::make_tuple(
      json::req("sequence", &T::sequence),
      json::req("eventType", &T::event_type),
      json::req("toolCallId", &T::tool_call_id),
      json::req("payload", &T::payload));
};

namespace zavik::runtime {

// Consumes the value.
json::ReadResult<ToolLifecycleEvent> read_tool_lifecycle_event(json::Value value);

// The event's four members as an object value; the payload is copied (null stays null).
json::Value tool_lifecycle_event_value(const ToolLifecycleEvent& event);
// A JSON array of each event's value, in order ([] for none).
json::Value tool_lifecycle_event_list_value(std::span<const ToolLifecycleEvent> events);

}  // namespace zavik::runtime
