// The tool step of a recovery run: one interrupted tool call run again, outside the pass loop,
// before the model is asked anything. It walks the call through preflight, execution, artifact
// adoption, the committed result and projection, marking every checkpoint context and event
// with "recoveryResume": true so a later recovery can tell a resumed call from an ordinary one.
//
// Unlike a call of a pass, the step is not held to the run's allowed tools and records no
// budget.tool.reserved; it restores the assistant's tool-call message when the transcript's
// last four messages lack it; and a steer that cuts the call leaves the steer queued for the
// passes that follow.
//
// Thread-safety: runs on the run's thread; blocks in the tool's execution. Other threads may fire
// the run's token and cancel the step through the RunControl meanwhile.
#pragma once

#include <expected>
#include <vector>

#include "base/cancellation.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/run_events.h"
#include "zavik/runtime/runtime_error.h"
#include "zavik/runtime/runtime_message.h"
#include "zavik/runtime/session_start_input.h"
#include "zavik/runtime/steering.h"
#include "zavik/runtime/tool_call.h"

namespace zavik::runtime {

// A failing tool is no failure of the step: its text becomes the committed result with the
// error flag. The step fails on the budget (no tool call left: class "session_budget", before
// any record), the store, artifact adoption, and on a run cancelled during execution
// (cancelled, session.cancelled, then Cancelled).
std::expected<void, RuntimeError> execute_tool_step(const AgentRuntime& runtime, const SessionStartInput& input,
                                                    std::vector<RuntimeMessage>& transcript, ToolCall call,
                                                    const base::CancellationToken& run_token, RunControl& control,
                                                    SteeringQueue& steering, RunEventList& events);

}  // namespace zavik::runtime
