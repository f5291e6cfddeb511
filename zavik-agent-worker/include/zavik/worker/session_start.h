// Session start: the admission of one session run for session.start, session.child.start and a
// recovery dispatch. It checks the request against the worker's scope, registers the session
// in the session tree (under its parent when the parent runs), attaches and reserves its budget
// node, makes sure the session's row exists and records the run in `active_runs`; every step
// that fails takes back what the steps before it did. The SessionRunJob it returns is started
// by the main loop on a thread of its own (run_session_task), which sends the reply when the
// run ends.
//
// One admission refusal beyond the checks of each step: a run id that the store already holds
// a run input for (in this session) is refused, since running it again would overwrite the
// earlier run's stored input and state.
//
// Thread-safety: start_session_run runs on the main loop only (starts never overlap); run
// tasks finish concurrently with it through the same locks, each held for one step only.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/session_budget.h"
#include "zavik/runtime/session_start_input.h"
#include "zavik/runtime/steering.h"
#include "zavik/worker/worker_error.h"
#include "zavik/worker/worker_state.h"

namespace zavik::worker {

// Refusal texts of admission (shown after "request was malformed: ").
inline constexpr std::string_view kChildNeedsParentText = "child Session requires an active parent Session";
inline constexpr std::string_view kParentNotActiveText = "child Session parent is not active";
inline constexpr std::string_view kParentBudgetUnavailableText = "child Session budget parent is unavailable";
inline constexpr std::string_view kRunIdUsedText = "run id has already been used for this session";

// A budget node id for a session without an agent binding: "budget_" + session id.
inline constexpr std::string_view kBudgetNodePrefix = "budget_";

// An admitted run, owned by the main loop until it moves into the run's task.
struct SessionRunJob {
  std::string request_id;                                 // the JSON-RPC id the reply answers
  runtime::SessionStartInput input;                       // the params as read, unchanged
  base::CancellationToken cancel;                         // the run's token; active_runs holds a clone
  std::shared_ptr<runtime::RunControl> run_control;       // created from `cancel`
  std::shared_ptr<const runtime::AgentRuntime> runtime;   // the worker's runtime
  std::shared_ptr<runtime::SteeringQueue> steering;       // empty; active_runs holds a second reference
};

// The budget a run gets: its input's, or the default.
const runtime::SessionBudget& session_budget_of(const runtime::SessionStartInput& input);

std::expected<SessionRunJob, WorkerError> start_session_run(WorkerState& state, std::string request_id,
                                                            runtime::SessionStartInput input, bool child);

}  // namespace zavik::worker
