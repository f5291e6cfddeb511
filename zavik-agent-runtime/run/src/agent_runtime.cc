/*
 * Assembles an AgentRuntime value. new_agent_runtime sets the project id, the store and the model
 * and tool backends. Each set_runtime_* function takes a runtime by value, sets one optional part
 * and returns it, so the calls nest as set_runtime_event_sink(new_agent_runtime(...), sink). A
 * part that is never set keeps the AgentRuntime's default value.
 */
#include "zavik/runtime/agent_runtime.h"

#include <utility>

namespace zavik::runtime {

AgentRuntime new_agent_runtime(std::string project_id, std::shared_ptr<SessionStore> store,
                               std::shared_ptr<const ModelProvider> model_backend,
                               std::shared_ptr<const ToolExecutor> tool_backend) {
  AgentRuntime runtime;
  runtime.project_id = std::move(project_id);
  runtime.store = std::move(store);
  runtime.model_backend = std::move(model_backend);
  runtime.tool_backend = std::move(tool_backend);
  return runtime;
}

AgentRuntime set_runtime_event_sink(AgentRuntime runtime, std::shared_ptr<EventSink> sink) {
  runtime.event_sink = std::move(sink);
  return runtime;
}

AgentRuntime set_runtime_projection_store(AgentRuntime runtime, std::shared_ptr<ProjectionStore> projection) {
  runtime.projection = std::move(projection);
  return runtime;
}

AgentRuntime set_runtime_artifact_staging(AgentRuntime runtime, std::shared_ptr<ArtifactStaging> staging,
                                          std::filesystem::path project_root) {
  // The staging backend and the project root it adopts into are stored together as one
  // RuntimeArtifactStaging.
  runtime.staging = RuntimeArtifactStaging{std::move(staging), std::move(project_root)};
  return runtime;
}

AgentRuntime set_runtime_continuation_key(AgentRuntime runtime, const ContinuationKey& key) {
  runtime.continuation_key = key;
  return runtime;
}

}  // namespace zavik::runtime
