/*
 * Reads a ToolOutput, and each record nested in it, from a JSON value. Every reader takes the
 * value by move and hands it to the shared codec, which applies the field tables in tool_output.h
 * and stops at the first error.
 */
#include "zavik/runtime/tool_output.h"

#include <utility>

namespace zavik::runtime {

json::ReadResult<ToolOutput> read_tool_output(json::Value value) {
  return json::from_value<ToolOutput>(std::move(value));
}
json::ReadResult<StructuredToolResult> read_structured_tool_result(json::Value value) {
  return json::from_value<StructuredToolResult>(std::move(value));
}
json::ReadResult<ArtifactRef> read_artifact_ref(json::Value value) {
  return json::from_value<ArtifactRef>(std::move(value));
}
json::ReadResult<EvidenceRef> read_evidence_ref(json::Value value) {
  return json::from_value<EvidenceRef>(std::move(value));
}
json::ReadResult<ToolUsage> read_tool_usage(json::Value value) {
  return json::from_value<ToolUsage>(std::move(value));
}
json::ReadResult<ToolTerminalError> read_tool_terminal_error(json::Value value) {
  return json::from_value<ToolTerminalError>(std::move(value));
}

}  // namespace zavik::runtime
