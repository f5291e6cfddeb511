// The per-run task: the body of the thread the main loop starts for each admitted run. It
// stores the session row, the run input and the budget row, runs the session to its end, writes
// the outcome's state word on the budget and the run input, builds the reply (the run's result,
// or the -32010 error whose class comes from the run's error), releases the session's place in
// the worker, and only then queues the reply: a host holding the reply may start the same
// session again at once. A failed run writes one "agent run failed: " line to stderr. A
// recovering run also settles, before its reply, the row of the dispatch that started it
// ("completed", "cancelled" or "failed"; never left "running").
//
// Thread-safety: run_session_task runs on its own thread, concurrently with the main loop and
// other runs; it reaches shared state only through the store, the trees, `active_runs` (one
// lock period in finish_session_run) and the frame queue. If the process ends meanwhile the
// task is abandoned where it stands: no state word, no reply.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zavik/runtime/runtime_error.h"
#include "zavik/worker/frame_sender.h"
#include "zavik/worker/session_start.h"
#include "zavik/worker/worker_error.h"
#include "zavik/worker/worker_state.h"

namespace zavik::worker {

inline constexpr std::string_view kRunFailedPrefix = "agent run failed: ";
inline constexpr std::string_view kCleanupFailedPrefix = "agent session cleanup failed: ";

// The state word of a run's outcome on its budget and run input: "needs_attention" for the
// store's budget refusal, "cancelled", or "failed" (a success is "settled").
std::string_view run_failure_state(const runtime::RuntimeError& error);

void run_session_task(FrameSender sender, std::shared_ptr<WorkerState> state, SessionRunJob job);

// Removes the session's active-run entry, unregisters it and releases its budget node.
std::expected<void, WorkerError> finish_session_run(WorkerState& state, std::string_view session_id);

}  // namespace zavik::worker
