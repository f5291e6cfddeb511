// SessionBudget: the resources granted to one run: model tokens, cost in micro-USD, wall-clock
// milliseconds and tool calls.
//
// A plain value with a field table for the JSON codecs. Stateless; any thread may call the
// functions here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/reader.h"
#include "json/value.h"

namespace zavik::runtime {

struct SessionBudget {
  std::uint64_t tokens = 0;
  std::uint64_t cost_microusd = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t tool_calls = 0;

  bool operator==(const SessionBudget&) const = default;
};

// What a run is granted when its start input carries no budget.
inline constexpr SessionBudget kDefaultSessionBudget{
    .tokens = 128000, .cost_microusd = 10000000, .wall_ms = 600000, .tool_calls = 64};

// Text path at a reader's position, as a start input's member: the optional form reads the word
// null as no budget, otherwise the record body. Errors carry the reader's position.
json::ReadResult<std::optional<SessionBudget>> deserialize_session_budget(json::Reader& reader);
json::ReadResult<SessionBudget> decode_session_budget(json::Reader& reader);

// The budget as an object value with all four members, for event payloads. Cannot fail.
json::Value session_budget_value(const SessionBudget& budget);

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::SessionBudget> {
  using R = zavik::runtime::SessionBudget;
  static constexpr std::string_view name = "SessionBudget";
  static constexpr auto fields = std::make_tuple(
      json::req("tokens", &R::tokens),
      json::req("costMicrousd", &R::cost_microusd),
      json::req("wallMs", &R::wall_ms),
      json::req("toolCalls", &R::tool_calls));
};
