/*
 * Copies each descriptor's tool id, in order, into the list of offered ids.
 */
#include "zavik/runtime/stream_protocol.h"

namespace zavik::runtime {

std::vector<std::string> offered_tool_ids(std::span<const ToolDescriptor> tools) {
  std::vector<std::string> ids;
  ids.reserve(tools.size());
  for (const ToolDescriptor& tool : tools) ids.push_back(tool.tool_id);
  return ids;
}

}  // namespace zavik::runtime
