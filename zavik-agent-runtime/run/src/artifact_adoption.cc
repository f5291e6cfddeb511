/*
 * Copies the artifacts listed in a tool output into the project. For each one, it checks the
 * resource, decodes the bytes from the preview data URI and checks the id and name. It then stages
 * the bytes, adopts them under the project root as "<id>--<name>" and records artifact.adopted.
 * The first failure ends the call; artifacts adopted before it, and their events, stay.
 */
#include "zavik/runtime/artifact_adoption.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "run_state.h"
#include "zavik/runtime/context_compiler.h"

namespace zavik::runtime {
namespace {

// Only ASCII letters, digits, '-', '.' and '_' are allowed, so an id holds no path separator.
bool is_artifact_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The artifact's bytes: the Base64 text after the preview's first comma.
std::expected<base::Bytes, RuntimeError> preview_bytes(const ResourceRef& resource) {
  // With no preview there are no bytes to adopt, and this is reported as an invalid resource.
  if (!resource.preview_uri) return std::unexpected(RuntimeError(ContextErrorKind::InvalidResource));
  const std::string_view uri = *resource.preview_uri;
  // For "data:text/plain;base64,<text>" only "<text>" is decoded; the prefix itself is checked by
  // validate_resource_ref, not here.
  const std::size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return std::unexpected(RuntimeError(ContextErrorKind::InvalidResource));
  auto bytes = base::base64_decode(uri.substr(comma + 1));
  if (!bytes) return std::unexpected(RuntimeError(ContextErrorKind::InvalidResource));
  return std::move(*bytes);
}

}  // namespace

bool is_plain_artifact_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // "\" and a drive prefix are refused as well: the name must stay one plain file name under
  // Windows path rules too, where either would leave the folder.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A drive prefix such as "C:report" is refused; "ab:c" is kept because its second character is
  // not a colon.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
  return true;
}

std::expected<void, RuntimeError> adopt_run_artifacts(const AgentRuntime& runtime, const RunIdentity& run,
                                                      const ToolOutput& output, RunEventList& events) {
  // When no staging is configured or the output has no structured part, there is nothing to adopt
  // and the call succeeds.
  if (!runtime.staging || !output.structured) return {};
  const RuntimeArtifactStaging& staging = *runtime.staging;
  for (const ArtifactRef& artifact : output.structured->artifacts) {
    if (!validate_resource_ref(artifact.resource)) {
      return std::unexpected(RuntimeError(ContextErrorKind::InvalidResource));
    }
    // Bytes are decoded before the id and name checks, so a bad preview fails as InvalidResource
    // even when the name is bad too.
    auto bytes = preview_bytes(artifact.resource);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (artifact.artifact_id.empty() ||
        !std::all_of(artifact.artifact_id.begin(), artifact.artifact_id.end(), is_artifact_id_char) ||
        !is_plain_artifact_name(artifact.name)) {
      return std::unexpected(RuntimeError(ArtifactError::invalid_path()));
    }
    // Id "a1" and name "report.txt" give "a1--report.txt".
    const std::string file_name = artifact.artifact_id + "--" + artifact.name;

    auto staged = staging.staging->stage_artifact(*bytes);
    ZAVIK_RUN_TRY(staged);
    auto adopted = staging.staging->adopt_staged_artifact(staged->artifact_id, staging.project_root,
                                                          std::filesystem::path(kAdoptedArtifactsFolder), file_name);
    ZAVIK_RUN_TRY(adopted);
    // The event's sha256 is the one the staging call reported, and its path is where adoption put
    // the file.
    ZAVIK_RUN_TRY(append_run_event(runtime, run, "artifact.adopted",
                                   detail::Payload()
                                       .with("artifactId", json::Value(artifact.artifact_id))
                                       .with("name", json::Value(artifact.name))
                                       .with("sha256", json::Value(staged->sha256))
                                       .with("resourceId", json::Value(artifact.resource.resource_id))
                                       .with("path", json::Value(adopted->string())),
                                   events));
  }
  return {};
}

}  // namespace zavik::runtime
