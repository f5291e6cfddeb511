// AgentRuntime: the one object every session run of the worker works through: the project id,
// the session store, the model and tool back ends, and the optional places a run's events and
// artifacts flow into (artifact staging, event sink, projection store, continuation key).
//
// Assembled by value at worker start-up (new_agent_runtime, then the set_runtime_* steps), then
// frozen as std::shared_ptr<const AgentRuntime>; from then on no member changes. The runtime
// has no lock of its own: its members are safe for concurrent use (the stores lock internally,
// provider, executor and sink take concurrent calls), so any number of run threads share it.
// The shared members live at least as long as the runtime.
//
// The worker installs the continuation key of its store (kept in a file beside the store);
// without one, the first reasoning signature a model sends ends its run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zavik/runtime/artifact_staging.h"
#include "zavik/runtime/event_sink.h"
#include "zavik/runtime/model_provider.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/tool_executor.h"

namespace zavik::runtime {

// The folder below the project root that tool artifacts are adopted into.
inline constexpr std::string_view kAdoptedArtifactsFolder = "artifacts/agent-kernel";

// Where tool artifacts are staged, and the project whose artifact folder they are adopted
// into. Adoption walks from the root down to the folder without following links, so the
// root and the folder below it are kept apart.
struct RuntimeArtifactStaging {
  std::shared_ptr<ArtifactStaging> staging;
  std::filesystem::path project_root;
};

using ContinuationKey = std::array<std::uint8_t, 32>;

struct AgentRuntime {
  std::string project_id;                         // the worker's project id
  std::optional<RuntimeArtifactStaging> staging;  // none: no staging installed
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<const ModelProvider> model_backend;
  std::shared_ptr<const ToolExecutor> tool_backend;
  std::shared_ptr<EventSink> event_sink;           // null: events are not emitted
  std::shared_ptr<ProjectionStore> projection;     // null: drains deliver nothing
  std::optional<ContinuationKey> continuation_key; // seals provider continuations
};

// A runtime without staging, event sink, projection store or continuation key.
AgentRuntime new_agent_runtime(std::string project_id, std::shared_ptr<SessionStore> store,
                               std::shared_ptr<const ModelProvider> model_backend,
                               std::shared_ptr<const ToolExecutor> tool_backend);

// Builder steps: each replaces (and releases) what was installed before.
AgentRuntime set_runtime_event_sink(AgentRuntime runtime, std::shared_ptr<EventSink> sink);
AgentRuntime set_runtime_projection_store(AgentRuntime runtime, std::shared_ptr<ProjectionStore> projection);
// Installs the staging and the project root (the worker's canonical root) whose
// "artifacts/agent-kernel" folder receives adopted artifacts.
AgentRuntime set_runtime_artifact_staging(AgentRuntime runtime, std::shared_ptr<ArtifactStaging> staging,
                                          std::filesystem::path project_root);
// Installs the key that seals the model's reasoning signatures.
AgentRuntime set_runtime_continuation_key(AgentRuntime runtime, const ContinuationKey& key);

}  // namespace zavik::runtime
