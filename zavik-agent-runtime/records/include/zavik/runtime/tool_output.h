// ToolOutput and the records nested in it: the result a leaf tool reports through the host's
// leaf.result request (content, error flag, an optional structured result with its resources,
// artifacts, evidence, usage and terminal error, and the call's lifecycle events). Read only,
// from a JSON value; a read that fails keeps nothing of the tree.
//
// Thread safety: plain values; the readers are stateless and any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/resource_ref.h"
#include "zavik/runtime/tool_lifecycle_event.h"

namespace zavik::runtime {

struct ArtifactRef {
  std::string artifact_id;
  std::string name;
  ResourceRef resource;
};

struct EvidenceRef {
  std::string evidence_id;
  std::string kind;  // a free word
  std::string sha256;
  std::optional<ResourceRef> resource;
};

struct ToolUsage {
  std::uint64_t wall_ms = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
};

struct ToolTerminalError {
  std::string error_class;  // JSON key "class"; a free word
  std::string message;
  bool retryable = false;
};

struct StructuredToolResult {
  std::string model_content;
  json::Value display;  // null when absent
  std::vector<ResourceRef> resources;
  std::vector<ArtifactRef> artifacts;
  std::vector<EvidenceRef> evidence;
  ToolUsage usage;  // 0, 0, 0 when absent
  std::optional<ToolTerminalError> error;
};

struct ToolOutput {
  std::string content;
  bool is_error = false;
  std::optional<StructuredToolResult> structured;
  std::vector<ToolLifecycleEvent> lifecycle;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::ArtifactRef> {
  using T = zavik::runtime::ArtifactRef;
  static constexpr std::string_view name = "ArtifactRef";
  static constexpr auto fields = std::make_tuple(
      json::req("artifactId", &T::artifact_id),
      json::req("name", &T::name),
      json::req("resource", &T::resource));
};

template <>
struct json::RecordTraits<zavik::runtime::EvidenceRef> {
  using T = zavik::runtime::EvidenceRef;
  static constexpr std::string_view name = "EvidenceRef";
  static constexpr auto fields = std::make_tuple(
      json::req("evidenceId", &T::evidence_id),
      json::req("kind", &T::kind),
      json::req("sha256", &T::sha256),
      json::opt("resource", &T::resource));
};

template <>
struct json::RecordTraits<zavik::runtime::ToolUsage> {
  using T = zavik::runtime::ToolUsage;
  static constexpr std::string_view name = "ToolUsage";
  static constexpr auto fields = std::make_tuple(
      json::req("wallMs", &T::wall_ms),
      json::req("bytesRead", &T::bytes_read),
      json::req("bytesWritten", &T::bytes_written));
};

template <>
struct json::RecordTraits<zavik::runtime::ToolTerminalError> {
  using T = zavik::runtime::ToolTerminalError;
  static constexpr std::string_view name = "ToolTerminalError";
  static constexpr auto fields = std::make_tuple(
      json::req("class", &T::error_class),
      json::req("message", &T::message),
      json::req("retryable", &T::retryable));
};

template <>
struct json::RecordTraits<zavik::runtime::StructuredToolResult> {
  using T = zavik::runtime::StructuredToolResult;
  static constexpr std::string_view name = "StructuredToolResult";
  static constexpr auto fields = std::make_tuple(
      json::req("modelContent", &T::model_content),
      json::def("display", &T::display),
      json::def("resources", &T::resources),
      json::def("artifacts", &T::artifacts),
      json::def("evidence", &T::evidence),
      json::def("usage", &T::usage),
      json::opt("error", &T::error));
};

template <>
struct json::RecordTraits<zavik::runtime::ToolOutput> {
  using T = zavik::runtime::ToolOutput;
  static constexpr std::string_view name = "ToolOutput";
  static constexpr auto fields = std::make_tuple(
      json::req("content", &T::content),
      json::req("isError", &T::is_error),
      json::opt("structured", &T::structured),
      json::def("lifecycle", &T::lifecycle));
};

namespace zavik::runtime {

// Each consumes the value and returns the record or the first error.
json::ReadResult<ToolOutput> read_tool_output(json::Value value);
json::ReadResult<StructuredToolResult> read_structured_tool_result(json::Value value);
json::ReadResult<ArtifactRef> read_artifact_ref(json::Value value);
json::ReadResult<EvidenceRef> read_evidence_ref(json::Value value);
json::ReadResult<ToolUsage> read_tool_usage(json::Value value);
json::ReadResult<ToolTerminalError> read_tool_terminal_error(json::Value value);

}  // namespace zavik::runtime
