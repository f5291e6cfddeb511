// Artifact adoption: the files a tool result carries (each an ArtifactRef whose resource holds
// the bytes inline as a Base64 data URL) are checked, staged in the artifact staging database,
// adopted into the project's artifact folder as "<artifactId>--<name>", and recorded with an
// artifact.adopted event. Every tool result of a run passes through here before it is
// committed; without artifact staging installed nothing happens.
//
// Thread-safety: runs on the run's thread; staging serialises its own work, so runs may adopt at
// the same time.
#pragma once

#include <expected>

#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/run_events.h"
#include "zavik/runtime/runtime_error.h"
#include "zavik/runtime/tool_output.h"

namespace zavik::runtime {

// Adopts the structured result's artifacts in list order; the first failure ends the call and
// what was adopted before it stays. A reference that is invalid or carries no decodable preview
// fails with Context / InvalidResource; an artifact id outside [A-Za-z0-9._-] or a name that is
// not one plain file name fails with "artifact path is invalid", both before anything is staged.
std::expected<void, RuntimeError> adopt_run_artifacts(const AgentRuntime& runtime, const RunIdentity& run,
                                                      const ToolOutput& output, RunEventList& events);

// Whether `name` can be an adopted file's own name: one plain component, no "/" or "\", no NUL,
// not "." or "..", no drive prefix (a letter and ":").
bool is_plain_artifact_name(std::string_view name);

}  // namespace zavik::runtime
