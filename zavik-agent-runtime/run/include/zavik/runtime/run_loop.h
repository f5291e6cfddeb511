// The session run: run_agent_loop carries one run from its SessionStartInput to its outcome, a
// SessionRunResult or a RuntimeError.
//
//  - Run start: the phase planned; the stored transcript and context versions; a rebase onto
//    the new system prompt when the versions changed; the legacy import; the new user message;
//    session.started; the resumption of a recovery run (its interrupted tool call run again).
//  - Passes: up to 8 streamed model calls, each compiled, reserved and settled, a steer
//    replanning the current pass.
//  - Pass end: the pass's tool calls one by one; after a pass without tool calls, queued
//    messages start another pass, otherwise the run settles.
//
// Every event is committed to the store first, then handed to the runtime's sink, then kept for
// the result. Whatever ends the run, a model call reservation still armed is given back in full.
//
// Thread-safety: run_agent_loop blocks the calling thread for the whole run; the worker gives
// each run a thread of its own. Any number of runs may share one runtime. While a run goes on,
// other threads may fire its token (session.cancel) and use its steering queue and run control
// (session.deliver, session.queue.clear) under their own locks.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/cancellation.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/run_result.h"
#include "zavik/runtime/runtime_error.h"
#include "zavik/runtime/session_context_versions.h"
#include "zavik/runtime/session_start_input.h"
#include "zavik/runtime/steering.h"

namespace zavik::runtime {

// The run's text line on stderr when the drain after a settled run fails; the run still
// returns its result, since everything it did is committed and the next drain delivers it.
inline constexpr std::string_view kSettledDrainFailedPrefix = "projection drain after settle failed: ";

// The caller (the per-run task) has stored the session row, the run input and the budget row.
std::expected<SessionRunResult, RuntimeError> run_agent_loop(SessionStartInput input,
                                                             std::shared_ptr<const AgentRuntime> runtime,
                                                             base::CancellationToken run_token,
                                                             std::shared_ptr<SteeringQueue> steering,
                                                             std::shared_ptr<RunControl> control);

// True only when there are previous versions and they differ from `current` in any of the five
// texts.
bool context_versions_changed(const std::optional<SessionContextVersions>& previous,
                              const SessionContextVersions& current);

}  // namespace zavik::runtime
