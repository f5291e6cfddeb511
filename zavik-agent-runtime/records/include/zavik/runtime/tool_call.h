// ToolCall: one call of a tool by its call identifier, tool name and arguments.
//
// A plain value with a field table for the JSON codecs. Its value form is what the tool runtime
// puts under "toolCall" in approval and leaf requests. Stateless; any thread may read or write
// calls it owns.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

struct ToolCall {
  std::string tool_call_id;
  std::string tool_name;
  json::Value arguments;  // any JSON value; null is held as the null value

  bool operator==(const ToolCall&) const = default;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::ToolCall> {
  using R = zavik::runtime::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::make_tuple(
      json::req("toolCallId", &R::tool_call_id),
      json::req("toolName", &R::tool_name),
      json::req("arguments", &R::arguments));
};
