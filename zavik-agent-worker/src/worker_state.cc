#include "zavik/worker/worker_state.h"

#include "base/crypto.h"
#include "zavik/runtime/store_error.h"
#include "zavik/runtime/store_preflight.h"
#include "zavik/worker/worker_binding.h"

namespace zavik::worker {

std::expected<std::string, WorkerError> executable_build_hash() {
  auto hash = base::sha256_file_hex("/proc/self/exe");
  if (!hash) return std::unexpected(WorkerErrorKind::ModelConfiguration);
  return std::move(*hash);
}

std::expected<std::shared_ptr<WorkerState>, WorkerError> build_worker_state(WorkerConfig config) {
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

  // 8.   Model provider and tool executor (fixture without a model configuration; with one,
  //      the host bridge, credential broker, provider by id and registry executor):
  //      wired in with the providers and the tool runtime.
  // 9-13. Projection store, artifact staging and its sweep, the AgentRuntime with its sink,
  //      projection store and staging, one drain of the projection outbox: wired in with the
  //      run loop.
  // 14.  Start-up recovery assessments into startup_assessments: wired in with the store.

  // 15. The remaining members: request-id window, initialized flag (and, when they land, the
  //     session tree, active runs, budget tree and host bridge).
  auto state = std::make_shared<WorkerState>(std::move(*validated), std::move(*hash));
  state->store = std::move(*store);
  return state;
}

}  // namespace zavik::worker
