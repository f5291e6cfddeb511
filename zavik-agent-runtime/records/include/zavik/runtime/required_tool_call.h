// RequiredToolCall: a tool call that a run must make, by tool name and argument list. Travels
// in the "requiredToolCalls" list of a start input; the run loop schedules these itself.
//
// A plain value with a field table for the JSON codecs. Stateless; any thread may read or
// write calls it owns.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

struct RequiredToolCall {
  std::string tool_name;
  std::vector<json::Value> arguments;  // a JSON array of any values, null included

  bool operator==(const RequiredToolCall&) const = default;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::RequiredToolCall> {
  using R = zavik::runtime::RequiredToolCall;
  static constexpr std::string_view name = "RequiredToolCall";
  static constexpr auto fields = std::make_tuple(
      json::req("toolName", &R::tool_name),
      json::req("arguments", &R::arguments));
};
