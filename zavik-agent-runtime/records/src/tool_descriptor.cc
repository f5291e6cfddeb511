/*
 * Reads one ToolDescriptor, or an array of them, from a JSON value taken by move, returning the
 * records or the first error.
 */
#include "zavik/runtime/tool_descriptor.h"

#include <utility>

namespace zavik::runtime {

json::ReadResult<ToolDescriptor> read_tool_descriptor(json::Value value) {
  return json::from_value<ToolDescriptor>(std::move(value));
}

json::ReadResult<std::vector<ToolDescriptor>> read_tool_descriptor_list(json::Value value) {
  return json::from_value<std::vector<ToolDescriptor>>(std::move(value));
}

}  // namespace zavik::runtime
