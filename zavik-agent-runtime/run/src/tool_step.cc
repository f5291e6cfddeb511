/*
 * Runs one tool call inside a session run and checkpoints each stage so that an interrupted run
 * can resume the call. execute_tool_step first charges the tool-call budget and makes sure the
 * assistant message announcing the call is in the stored transcript. It then moves the run through
 * the Preflight, ToolExecuting, ResultCommitting and Projecting phases, with tool.started and
 * tool.completed events around the backend call. The output's artifacts are adopted before the
 * result message is appended and saved. A cancellation of the whole run cancels the run instead of
 * producing a result.
 */
#include "zavik/runtime/tool_step.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "run_state.h"
#include "zavik/runtime/artifact_adoption.h"
#include "zavik/runtime/tool_lifecycle_event.h"

namespace zavik::runtime {
namespace {

using detail::Payload;

// How far back the assistant's tool-call message is looked for: a crash after it was recorded
// leaves it at the transcript's end or just before the messages that followed it.
constexpr std::size_t kAssistantLookback = 4;

bool has_recent_tool_call_message(const std::vector<RuntimeMessage>& transcript, const std::string& tool_call_id) {
  // Scans only the last four messages, or all of them when there are fewer. For example, with 10
  // messages it checks indices 6 to 9. The conditional keeps the unsigned subtraction from
  // wrapping when there are four or fewer messages.
  const std::size_t from = transcript.size() > kAssistantLookback ? transcript.size() - kAssistantLookback : 0;
  return std::any_of(transcript.begin() + static_cast<std::ptrdiff_t>(from), transcript.end(),
                     [&](const RuntimeMessage& m) {
                       return m.role == MessageRole::Assistant && m.tool_call_id == tool_call_id;
                     });
}

}  // namespace

std::expected<void, RuntimeError> execute_tool_step(const AgentRuntime& runtime, const SessionStartInput& input,
                                                    std::vector<RuntimeMessage>& transcript, ToolCall call,
                                                    const base::CancellationToken& run_token, RunControl& control,
                                                    SteeringQueue& steering, RunEventList& events) {
  const RunIdentity run{input.session_id, input.run_id};
  // The budget is charged first, before the transcript or any event is touched.
  ZAVIK_RUN_TRY(runtime.store->consume_tool_call_budget(run.session_id, run.run_id, base::now_epoch_ms()));
  // Classes may be absent for a tool; the optional is passed as it is to the *_or_null helpers
  // that fill the step context.
  const std::optional<ToolClasses> classes = runtime.tool_backend->tool_classes(call.tool_name);
  // Every payload of this step carries the call id, the tool name and recoveryResume set to true.
  auto call_ids = [&] {
    return Payload()
        .with("toolCallId", json::Value(call.tool_call_id))
        .with("toolName", json::Value(call.tool_name))
        .with("recoveryResume", json::Value(true));
  };
  auto step_context = [&] {
    return call_ids()
        .with("toolArguments", call.arguments)
        .with("sideEffect", detail::side_effect_or_null(classes))
        .with("idempotency", detail::idempotency_or_null(classes))
        .with("recovery", detail::recovery_or_null(classes));
  };

  // A resumed step must not record the assistant's call a second time. The message is appended and
  // saved only when the lookback finds no assistant message with this call id.
  if (!has_recent_tool_call_message(transcript, call.tool_call_id)) {
    RuntimeMessage assistant;
    assistant.role = MessageRole::Assistant;
    assistant.tool_call_id = call.tool_call_id;
    assistant.tool_name = call.tool_name;
    assistant.tool_arguments = call.arguments;
    assistant.model_id = runtime.model_backend->profile().model_id;
    transcript.push_back(std::move(assistant));
    // The transcript is saved with the call before any phase is checkpointed for it.
    ZAVIK_RUN_TRY(runtime.store->save_session_messages(run.session_id, transcript));
  }

  ZAVIK_RUN_TRY(transition_run_phase(runtime, run, RunPhase::Preflight, step_context(), events));
  ZAVIK_RUN_TRY(append_run_event(runtime, run, "tool.started", call_ids().with("arguments", call.arguments), events));
  ZAVIK_RUN_TRY(transition_run_phase(runtime, run, RunPhase::ToolExecuting, step_context(), events));
  // The step gets its own cancellation, built from the run token, the run control and the steering
  // queue. If it cannot be made, the step ends before the tool runs.
  auto step = begin_step_cancellation(run_token, control, steering);
  ZAVIK_RUN_TRY(step);

  const ToolCallContext context{run.session_id, run.run_id, input.permission_mode};
  auto executed = runtime.tool_backend->execute(call, context, *step);
  ToolOutput output;
  if (executed) {
    output = std::move(*executed);
  } else if (executed.error().is_cancelled() && run_token.is_cancelled()) {
    ZAVIK_RUN_TRY(cancel_session_run(runtime, run, run_token, events));
    return std::unexpected(RuntimeError::cancelled());
  } else {
    // A steer's cancellation included: the steer stays queued for the passes to apply.
    output = detail::tool_error_output(format_tool_error(executed.error()));
  }

  // Adoption comes before ResultCommitting. When it fails, the result message below is never
  // appended or saved.
  ZAVIK_RUN_TRY(adopt_run_artifacts(runtime, run, output, events));
  ZAVIK_RUN_TRY(transition_run_phase(runtime, run, RunPhase::ResultCommitting, step_context(), events));
  ZAVIK_RUN_TRY(append_run_event(runtime, run, "tool.completed",
                                 call_ids()
                                     .with("content", json::Value(output.content))
                                     .with("isError", json::Value(output.is_error))
                                     .with("governance", tool_lifecycle_event_list_value(output.lifecycle)),
                                 events));
  // The content is moved out of the output only after the tool.completed payload has been built
  // from it.
  RuntimeMessage result;
  result.role = MessageRole::Tool;
  result.content = std::move(output.content);
  result.tool_call_id = call.tool_call_id;
  result.tool_name = call.tool_name;
  result.is_error = output.is_error;
  transcript.push_back(std::move(result));
  // The result is saved before Projecting, so the stored transcript holds it before the projection
  // outbox is drained.
  ZAVIK_RUN_TRY(runtime.store->save_session_messages(run.session_id, transcript));

  // Projecting records only the call ids, not the full step context.
  ZAVIK_RUN_TRY(transition_run_phase(runtime, run, RunPhase::Projecting, call_ids(), events));
  ZAVIK_RUN_TRY(drain_projection_outbox(runtime));
  return {};
}

}  // namespace zavik::runtime
