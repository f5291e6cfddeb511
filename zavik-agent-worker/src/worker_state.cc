#include "zavik/worker/worker_state.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "zavik/runtime/artifact_error.h"
#include "zavik/runtime/artifact_staging.h"
#include "zavik/runtime/fixture_model_provider.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/runtime/recovery_assessment.h"
#include "zavik/runtime/recovery_decision.h"
#include "zavik/runtime/run_events.h"
#include "zavik/runtime/store_error.h"
#include "zavik/runtime/store_preflight.h"
#include "zavik/tools/fixture_tools.h"
#include "zavik/worker/continuation_key_file.h"
#include "zavik/worker/host_credential_broker.h"
#include "zavik/worker/model_provider_setup.h"
#include "zavik/worker/registry_tool_executor.h"
#include "zavik/worker/worker_binding.h"

namespace zavik::worker {

WorkerState::WorkerState(WorkerConfig c, std::string hash)
    : config(std::move(c)),
      build_hash(std::move(hash)),
      session_tree(config.project_id, runtime::kWorkerMaxActiveSessions, runtime::kWorkerMaxChildren),
      budget_tree(std::string(runtime::kProjectWorkerBudgetNodeId), runtime::kProjectWorkerBudget) {}

std::expected<std::string, WorkerError> executable_build_hash() {
  auto hash = base::sha256_file_hex("/proc/self/exe");
  if (!hash) return std::unexpected(WorkerErrorKind::ModelConfiguration);
  return std::move(*hash);
}

std::expected<std::shared_ptr<WorkerState>, WorkerError> build_worker_state(
    WorkerConfig config, std::shared_ptr<runtime::EventSink> sink, std::shared_ptr<HostBridge> bridge) {
  // 1. Binding checks.
  auto validated = validate_worker_binding(std::move(config));
  if (!validated) return std::unexpected(validated.error());

  // 2. Build hash of the running executable.
  auto hash = executable_build_hash();
  if (!hash) return std::unexpected(hash.error());

  // 3-7. Preflight backup, store open with its binding checks, integrity check, and the first
  //      backup of a store created just now.
  const WorkerConfig& cfg = *validated;
  auto store = runtime::preflight_session_store(cfg.session_store, cfg.project_id,
                                                cfg.root_fingerprint, cfg.worker_id);
  if (!store) {
    if (store.error().kind == runtime::StorePreflightError::Kind::BackupNotReplaceable) {
      return std::unexpected(WorkerErrorKind::ModelConfiguration);
    }
    return std::unexpected(WorkerError::store(runtime::format_store_error(store.error().store)));
  }

  // The store's continuation key, created by its first start and read by every later one: a
  // model's reasoning signatures are sealed under it.
  auto continuation_key = provision_continuation_key(cfg.session_store);
  if (!continuation_key) return std::unexpected(WorkerError::store(std::move(continuation_key.error())));

  // 8. Model provider and tool executor: the fixture model and the fixture tools without a
  //    model configuration; with one, the provider its configuration picks, which gets each
  //    call's credential from the host through the bridge's broker, and the registry
  //    executor, whose tools run in the host over the same bridge. A model configuration never
  //    falls back to the fixture.
  std::shared_ptr<const runtime::ModelProvider> provider;
  std::shared_ptr<const runtime::ToolExecutor> executor;
  if (cfg.model) {
    if (!bridge) return std::unexpected(WorkerErrorKind::ModelConfiguration);
    auto built = build_model_provider(*cfg.model, std::make_shared<HostCredentialBroker>(bridge));
    if (!built) return std::unexpected(built.error());
    provider = std::move(*built);
    auto registry = build_registry_executor(cfg, cfg.model->tools, cfg.model->permission_grant, bridge, *store);
    if (!registry) return std::unexpected(registry.error());
    executor = std::move(*registry);
  } else {
    provider = std::make_shared<runtime::FixtureModelProvider>();
    executor = std::make_shared<tools::FixtureToolExecutor>();
  }

  // 9. The projection database beside the store.
  const auto& store_path = validated->session_store;
  auto projection = runtime::open_projection_store(runtime::projection_store_path(store_path));
  if (!projection) {
    return std::unexpected(WorkerError::store(runtime::format_store_error(projection.error())));
  }

  // 10-11. Artifact staging beside the store, and a sweep of what was staged over a day ago
  //        and never adopted.
  auto staging = runtime::open_artifact_staging(runtime::artifact_staging_folder(store_path));
  if (!staging) {
    return std::unexpected(WorkerError::artifact(runtime::format_artifact_error(staging.error())));
  }
  auto swept = (*staging)->sweep_unadopted_artifacts(runtime::artifact_sweep_cutoff(base::now_epoch_ms()));
  if (!swept) {
    return std::unexpected(WorkerError::artifact(runtime::format_artifact_error(swept.error())));
  }

  // 12. The AgentRuntime; adopted artifacts go below the canonical project root.
  runtime::AgentRuntime assembled =
      runtime::new_agent_runtime(cfg.project_id, *store, std::move(provider), std::move(executor));
  assembled = runtime::set_runtime_event_sink(std::move(assembled), std::move(sink));
  assembled = runtime::set_runtime_projection_store(std::move(assembled), std::move(*projection));
  assembled = runtime::set_runtime_artifact_staging(std::move(assembled), std::move(*staging), cfg.project_root);
  assembled = runtime::set_runtime_continuation_key(std::move(assembled), *continuation_key);
  auto agent_runtime = std::make_shared<const runtime::AgentRuntime>(std::move(assembled));

  // 13. One drain of the projection outbox: what an earlier worker committed and did not
  //     project is projected now.
  if (auto drained = runtime::drain_projection_outbox(*agent_runtime); !drained) {
    return std::unexpected(WorkerError::store(runtime::format_store_error(drained.error())));
  }

  // 14. Recovery assessments of every session, as health reports them from now on.
  auto assessments = runtime::load_recovery_assessments(**store);
  if (!assessments) {
    return std::unexpected(WorkerError::store(runtime::format_store_error(assessments.error())));
  }

  // 15. The remaining members: session tree, request-id window, active runs, budget tree and
  //     the initialized flag (made by the constructor), and the host bridge.
  auto state = std::make_shared<WorkerState>(std::move(*validated), std::move(*hash));
  state->store = std::move(*store);
  state->runtime = std::move(agent_runtime);
  state->host_bridge = std::move(bridge);
  json::Value listed = runtime::recovery_assessment_list_value(*assessments);
  state->startup_assessments = std::move(listed.as_array());
  return state;
}

}  // namespace zavik::worker
