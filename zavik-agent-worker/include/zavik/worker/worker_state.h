// WorkerState: the one state that the request router and every run task share for the life of
// the process, built once by build_worker_state after the first request line has arrived.
//
// Thread-safety: `config`, `build_hash`, `startup_assessments`, `store`, `runtime` and
// `host_bridge` are set during construction and never changed afterwards; they are read without
// a lock (the store, the runtime's members and the bridge's maps lock internally). Every mutable member sits in its own
// base::Guarded, or locks internally (the two trees); a poisoned lock is reported as
// not_initialized on the request path.
//
// Lock order wherever two are held: `active_runs` before a run's SteeringQueue or RunControl,
// and a run's SteeringQueue before its RunControl. None of these is held across a store call,
// a tree operation or a wait; the trees and the store take only their own lock.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/cancellation.h"
#include "base/guarded.h"
#include "json/value.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/budget_tree.h"
#include "zavik/runtime/event_sink.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/session_tree.h"
#include "zavik/runtime/steering.h"
#include "zavik/worker/host_bridge.h"
#include "zavik/worker/request_id_guard.h"
#include "zavik/worker/worker_config.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {

// One running session's entry in `active_runs`: written by the session start, removed when the
// run finishes, used by the session control requests and by a child's start (its parent's
// budget node).
struct ActiveRun {
  std::string budget_node_id;         // the session's node in `budget_tree`
  std::string parent_budget_node_id;  // the node it was reserved under
  base::CancellationToken cancel;     // a clone of the run's token: cancelling it cancels the run
  std::shared_ptr<runtime::RunControl> run_control;
  std::shared_ptr<runtime::SteeringQueue> steering;
  // The session's lock among all workers on the store; dropped with the entry, before the
  // reply goes out, so the host may start the session again anywhere at once.
  std::shared_ptr<runtime::SessionHold> hold;
};

using ActiveRuns = std::unordered_map<std::string, ActiveRun>;

struct WorkerState {
  WorkerState(WorkerConfig c, std::string hash);

  // The configuration after validate_worker_binding (canonical root, resolved store path).
  const WorkerConfig config;
  // SHA-256 of the worker's own executable, 64 lowercase hexadecimal digits.
  const std::string build_hash;
  // The recovery assessments of every session as computed at start-up, already in their JSON
  // form (recovery_assessment_value), in computed order. Reported by health.
  json::Array startup_assessments;

  // The session store (locks internally).
  std::shared_ptr<runtime::SessionStore> store;
  // The runtime every run works through: store, model provider, tool executor, event sink,
  // projection store and artifact staging.
  std::shared_ptr<const runtime::AgentRuntime> runtime;

  // The worker's active sessions: at most 8, at most 8 children per parent (locks internally).
  runtime::SessionTree session_tree;
  base::Guarded<RequestIdGuard> request_ids;
  base::Guarded<ActiveRuns> active_runs;
  // Budget nodes under the root "__project_worker_budget__" (locks internally).
  runtime::BudgetTree budget_tree;
  base::Guarded<bool> initialized{false};

  // The worker's pending requests to its host; the host's replies go to it. Null only when
  // the state is built without one (then those replies are refused).
  std::shared_ptr<HostBridge> host_bridge;
};

// The SHA-256 of the running executable (read through /proc/self/exe).
std::expected<std::string, WorkerError> executable_build_hash();

// Builds the state from the configuration (taken over), installing `sink` into the agent
// runtime. `bridge` is the worker's host bridge, required with a model configuration. The first
// failure is returned.
std::expected<std::shared_ptr<WorkerState>, WorkerError> build_worker_state(
    WorkerConfig config, std::shared_ptr<runtime::EventSink> sink, std::shared_ptr<HostBridge> bridge);

}  // namespace zavik::worker
