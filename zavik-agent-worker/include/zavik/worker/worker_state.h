// WorkerState: the one state that the request router and every run task share for the life of
// the process, built once by build_worker_state after the first request line has arrived.
//
// Thread-safety: `config`, `build_hash` and `startup_assessments` are immutable after
// construction and read without a lock. Every mutable member sits in its own base::Guarded;
// a poisoned lock is reported as not_initialized on the request path. No code path holds two
// of these locks at once.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/guarded.h"
#include "json/value.h"
#include "zavik/runtime/artifact_staging.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/runtime/session_store.h"
#include "zavik/worker/host_bridge.h"
#include "zavik/worker/request_id_guard.h"
#include "zavik/worker/worker_config.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {

struct WorkerState {
  WorkerState(WorkerConfig c, std::string hash) : config(std::move(c)), build_hash(std::move(hash)) {}

  // The configuration after validate_worker_binding (canonical root, resolved store path).
  const WorkerConfig config;
  // SHA-256 of the worker's own executable, 64 lowercase hexadecimal digits.
  const std::string build_hash;
  // The recovery assessments of every session as computed at start-up, already in their JSON
  // form (recovery_assessment_value), in computed order. Reported by health.
  json::Array startup_assessments;

  // The session store (locks internally).
  std::shared_ptr<runtime::SessionStore> store;
  // The projection database and artifact staging, opened at start-up; handed to the agent
  // runtime once it exists. Both lock internally.
  std::shared_ptr<runtime::ProjectionStore> projection;
  std::shared_ptr<runtime::ArtifactStaging> staging;

  base::Guarded<RequestIdGuard> request_ids;
  base::Guarded<bool> initialized{false};

  // The worker's pending requests to its host; the host's replies go to it. Null only when
  // the state is built without one (then those replies are refused).
  std::shared_ptr<HostBridge> host_bridge;

  // Members installed as their subsystems land, in this construction order:
  //   runtime (AgentRuntime with provider, tool executor, event sink,
  //   projection store and artifact staging), session_tree (project id, 8, 8), active_runs
  //   (session id -> ActiveRun, one mutex), budget_tree (root "__project_worker_budget__").
};

// The SHA-256 of the running executable (read through /proc/self/exe).
std::expected<std::string, WorkerError> executable_build_hash();

// Builds the state from the configuration (taken over) and the worker's host bridge (required
// when the configuration has a model configuration). The first failure is returned.
std::expected<std::shared_ptr<WorkerState>, WorkerError> build_worker_state(WorkerConfig config,
                                                                            std::shared_ptr<HostBridge> bridge);

}  // namespace zavik::worker
