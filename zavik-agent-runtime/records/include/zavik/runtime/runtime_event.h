// RuntimeEvent: one committed step of a session run, as the session store appended it. Its JSON
// value form (keys in byte order) is what replies and run results nest; the outgoing event frame
// is written straight to text by event_frame.h.
//
// Thread safety: a plain value; the writers only read it and any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

struct RuntimeEvent {
  std::string event_id;
  std::string worker_instance_id;
  std::string scope_id;
  std::string session_id;
  std::string run_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> model_call_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> idempotency_key;
  std::uint64_t sequence = 0;
  std::string causation_id;
  std::string correlation_id;
  std::string event_type;
  json::Value payload;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::RuntimeEvent> {
  using T = zavik::runtime::RuntimeEvent;
  static constexpr std::string_view name = "RuntimeEvent";
  static constexpr auto fields = std::make_tuple(
      json::req("eventId", &T::event_id),
      json::req("workerInstanceId", &T::worker_instance_id),
      json::req("scopeId", &T::scope_id),
      json::req("sessionId", &T::session_id),
      json::req("runId", &T::run_id),
      json::opt("turnId", &T::turn_id),
      json::opt("modelCallId", &T::model_call_id),
      json::opt("toolCallId", &T::tool_call_id),
      json::opt("idempotencyKey", &T::idempotency_key),
      json::req("sequence", &T::sequence),
      json::req("causationId", &T::causation_id),
      json::req("correlationId", &T::correlation_id),
      json::req("eventType", &T::event_type),
      json::req("payload", &T::payload));
};

namespace zavik::runtime {

// The event's fourteen members as an object value; the payload is copied.
json::Value runtime_event_value(const RuntimeEvent& event);
// A JSON array of runtime_event_value of each event, in order.
json::Value runtime_event_list_value(std::span<const RuntimeEvent> events);

}  // namespace zavik::runtime
