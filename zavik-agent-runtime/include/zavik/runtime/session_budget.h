// SessionBudget: the resources granted to one run: model tokens, cost in micro-USD, wall-clock
// milliseconds and tool calls.
//
// A plain value with a field table for the JSON codecs. Stateless; any thread may call the
// functions here.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "json/codec.h"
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
