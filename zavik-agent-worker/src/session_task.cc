#include "zavik/worker/session_task.h"

#include <utility>

#include "base/clock.h"
#include "zavik/runtime/budget_tree.h"
#include "zavik/runtime/checkpoints.h"
#include "zavik/runtime/run_loop.h"
#include "zavik/runtime/run_result.h"
#include "zavik/runtime/session_tree.h"
#include "zavik/runtime/store_error.h"
#include "zavik/worker/recovery_dispatch.h"
#include "zavik/worker/stderr_line.h"

namespace zavik::worker {

std::string_view run_failure_state(const runtime::RuntimeError& error) {
  if (error.kind() == runtime::RuntimeErrorKind::Store &&
      error.store_error().kind() == runtime::StoreErrorKind::BudgetUnavailable) {
    return "needs_attention";
  }
  if (error.kind() == runtime::RuntimeErrorKind::Cancelled) return "cancelled";
  return "failed";
}

std::expected<void, WorkerError> finish_session_run(WorkerState& state, std::string_view session_id) {
  std::optional<ActiveRun> entry;
  {
    auto runs = state.active_runs.lock();
    if (!runs) return std::unexpected(WorkerErrorKind::NotInitialized);
    if (auto it = (*runs)->find(std::string(session_id)); it != (*runs)->end()) {
      entry = std::move(it->second);
      (*runs)->erase(it);
    }
  }
  runtime::unregister_session(state.session_tree, session_id);
  if (!entry) return {};
  if (runtime::release_budget_node(state.budget_tree, entry->parent_budget_node_id, entry->budget_node_id) !=
      runtime::BudgetTreeOutcome::Done) {
    return std::unexpected(WorkerErrorKind::SessionBudgetExceeded);
  }
  return {};
}

namespace {

// A recovering run's end settles the row of the dispatch that started it: "completed" (detail:
// the run id), "cancelled" (the run id) or "failed" (the run's error text). A run that failed
// before its loop ran gives the interrupted run back its "active" state first, so the same
// dispatch can be made again. Best effort: the reply goes out whatever happens here.
void settle_dispatch_row(WorkerState& state, const runtime::SessionRecoveryInput& recovery,
                         std::string_view session_id, const std::string& run_id, bool loop_ran,
                         const std::expected<runtime::SessionRunResult, runtime::RuntimeError>& outcome) {
  const std::uint64_t now = base::now_epoch_ms();
  if (!loop_ran) (void)state.store->reactivate_run(session_id, recovery.source_run_id, now);
  std::string_view row_state = "completed";
  std::string detail = run_id;
  if (!outcome) {
    if (outcome.error().kind() == runtime::RuntimeErrorKind::Cancelled) {
      row_state = "cancelled";
    } else {
      row_state = "failed";
      detail = runtime::format_runtime_error(outcome.error());
    }
  }
  (void)runtime::upsert_recovery_dispatch(*state.store, session_id, recovery.source_run_id, recovery.source_sequence,
                                          recovery_dispatch_action(recovery), row_state, std::move(detail), now);
}

}  // namespace

void run_session_task(FrameSender sender, std::shared_ptr<WorkerState> state, SessionRunJob job) {
  const std::string session_id = job.input.session_id;
  const std::string run_id = job.input.run_id;
  const std::optional<runtime::SessionRecoveryInput> recovery = job.input.recovery;
  runtime::SessionStore& store = *state->store;
  bool loop_ran = false;

  auto run = [&]() -> std::expected<runtime::SessionRunResult, runtime::RuntimeError> {
    // 1. The runtime's project (a run never writes under another project).
    if (job.input.project_id != job.runtime->project_id) return std::unexpected(runtime::RuntimeError::wrong_project());
    // 2-6. The rows the run needs; a failure here ends the run without a state word.
    if (auto r = store.ensure_session_row(session_id); !r) return std::unexpected(r.error());
    const std::uint64_t now = base::now_epoch_ms();
    if (auto r = store.save_run_input(job.input, now); !r) return std::unexpected(r.error());
    if (auto r = store.create_session_budget(session_id, run_id, session_budget_of(job.input), now); !r) {
      return std::unexpected(r.error());
    }
    // 7. The run.
    loop_ran = true;
    auto outcome = runtime::run_agent_loop(std::move(job.input), job.runtime, job.cancel, job.steering,
                                           job.run_control);
    // 8. The state word: budget first, then the run input. A failed write replaces the outcome.
    const std::string_view word = outcome ? std::string_view("settled") : run_failure_state(outcome.error());
    const std::uint64_t ended = base::now_epoch_ms();
    if (auto r = store.set_budget_state(session_id, run_id, word, ended); !r) return std::unexpected(r.error());
    if (auto r = store.set_run_input_state(session_id, run_id, word, ended); !r) return std::unexpected(r.error());
    return outcome;
  };
  auto outcome = run();

  // 9. The reply, and a stderr line for a failure.
  std::string reply;
  if (outcome) {
    reply = json_response_frame(job.request_id, runtime::run_result_value(*outcome));
  } else {
    write_stderr(std::string(kRunFailedPrefix) + runtime::format_runtime_error(outcome.error()) + "\n");
    reply = run_failure_frame(job.request_id, runtime::runtime_error_class(outcome.error()));
  }

  if (recovery) settle_dispatch_row(*state, *recovery, session_id, run_id, loop_ran, outcome);

  // 10. The session's place in the worker goes before the reply does.
  if (auto finished = finish_session_run(*state, session_id); !finished) {
    write_stderr(std::string(kCleanupFailedPrefix) + worker_error_message(finished.error()) + "\n");
  }

  // 11. The reply; a writer that has stopped drops it.
  (void)sender.send(std::move(reply));
}

}  // namespace zavik::worker
