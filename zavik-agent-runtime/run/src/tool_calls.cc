// The end of a model pass: its tool calls one after another, or the committed answer, the
// queued messages and, when nothing was queued, the settled run.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "base/clock.h"
#include "run_state.h"
#include "zavik/runtime/artifact_adoption.h"
#include "zavik/runtime/run_loop.h"
#include "zavik/runtime/tool_lifecycle_event.h"

namespace zavik::runtime::detail {

// Each of these helpers yields null when the classes are absent or the one class asked for is
// missing.
json::Value side_effect_or_null(const std::optional<ToolClasses>& classes) {
  return classes && classes->side_effect ? side_effect_value(*classes->side_effect) : json::Value();
}

json::Value idempotency_or_null(const std::optional<ToolClasses>& classes) {
  return classes && classes->idempotency ? idempotency_value(*classes->idempotency) : json::Value();
}

json::Value recovery_or_null(const std::optional<ToolClasses>& classes) {
  return classes && classes->recovery ? tool_recovery_value(*classes->recovery) : json::Value();
}

ToolOutput tool_error_output(std::string content) {
  ToolOutput output;
  output.content = std::move(content);
  output.is_error = true;
  return output;
}

namespace {

// The tool result recorded when a queued steer cut the call.
constexpr std::string_view kSteerResult = "Tool execution was cancelled by user steer.";

Payload pass_ids(const PassOutput& pass) {
  return Payload().with("turnId", json::Value(pass.turn_id)).with("modelCallId", json::Value(pass.model_call_id));
}

// An empty allowed list allows every tool; otherwise the name must match an entry exactly.
bool is_allowed(const SessionStartInput& input, const std::string& tool_name) {
  return input.allowed_tool_ids.empty() ||
         std::find(input.allowed_tool_ids.begin(), input.allowed_tool_ids.end(), tool_name) !=
             input.allowed_tool_ids.end();
}

// Next goes on to the pass's following call; Replan stops the pass's calls so a new pass plans
// with the steer.
enum class CallEnd { Next, Replan };

// One tool call of the pass, from the allowed check to its projected result.
std::expected<CallEnd, RuntimeError> run_tool_call(RunState& s, const PassOutput& pass, const ToolCall& call) {
  // A fresh Payload each time, because with() and value() work only on an rvalue and use the
  // object up.
  auto call_ids = [&] {
    return pass_ids(pass)
        .with("toolCallId", json::Value(call.tool_call_id))
        .with("toolName", json::Value(call.tool_name));
  };
  // A blocked call fails the whole run: the phase becomes Failed, tool.blocked is recorded, and no
  // budget is used and the transcript is left as it was.
  if (!is_allowed(s.input, call.tool_name)) {
    auto blocked = [&] {
      return Payload()
          .with("class", json::Value("tool_not_allowed"))
          .with("toolCallId", json::Value(call.tool_call_id))
          .with("toolName", json::Value(call.tool_name));
    };
    ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::Failed, blocked(), s.events));
    ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "tool.blocked", blocked(), s.events));
    return std::unexpected(RuntimeError::tool_not_allowed(call.tool_name));
  }

  // Budget is consumed before the call enters the transcript; a failure here ends the run.
  ZAVIK_RUN_TRY(s.runtime.store->consume_tool_call_budget(s.run.session_id, s.run.run_id, base::now_epoch_ms()));
  ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "budget.tool.reserved",
                                 call_ids().with("toolArguments", call.arguments), s.events));
  const std::optional<ToolClasses> classes = s.runtime.tool_backend->tool_classes(call.tool_name);
  auto tool_context = [&] {
    return call_ids()
        .with("toolArguments", call.arguments)
        .with("sideEffect", side_effect_or_null(classes))
        .with("idempotency", idempotency_or_null(classes))
        .with("recovery", recovery_or_null(classes));
  };

  // Each call gets its own assistant message carrying the pass's full answer and continuation, so
  // a pass with two calls repeats the same answer twice.
  RuntimeMessage assistant;
  assistant.role = MessageRole::Assistant;
  assistant.content = pass.answer;
  assistant.tool_call_id = call.tool_call_id;
  assistant.tool_name = call.tool_name;
  assistant.tool_arguments = call.arguments;
  assistant.model_id = s.profile.model_id;
  assistant.continuation = pass.continuation;
  s.transcript.push_back(std::move(assistant));

  // Phases advance Preflight, then ToolExecuting after tool.started, then ResultCommitting and
  // Projecting below.
  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::Preflight, tool_context(), s.events));
  ZAVIK_RUN_TRY(
      append_run_event(s.runtime, s.run, "tool.started", call_ids().with("arguments", call.arguments), s.events));
  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::ToolExecuting, tool_context(), s.events));
  // Each call runs under its own step token, so a steer can cancel this call alone.
  auto step = begin_step_cancellation(s.run_token, s.control, s.steering);
  ZAVIK_RUN_TRY(step);

  const ToolCallContext context{s.run.session_id, s.run.run_id, s.input.permission_mode};
  auto executed = s.runtime.tool_backend->execute(call, context, *step);
  bool cut_by_steer = false;
  ToolOutput output;
  // A success keeps its output. A cancellation is sorted below. Any other tool error becomes error
  // output that is fed back to the model, and the run goes on.
  if (executed) {
    output = std::move(*executed);
  } else if (executed.error().is_cancelled()) {
    // Cancellation of the whole run takes precedence over a steer.
    if (s.run_token.is_cancelled()) {
      ZAVIK_RUN_TRY(cancel_session_run(s.runtime, s.run, s.run_token, s.events));
      return std::unexpected(RuntimeError::cancelled());
    }
    auto steer = has_queued_steer(s.steering);
    ZAVIK_RUN_TRY(steer);
    // Cancelled by the host's steer, which it withdrew before the run could apply it: nothing
    // to replan with, so the run stops as the host's cancellation, on record.
    if (!*steer) return end_cancelled_run(s.runtime, s.run, s.events);
    // A steer is still queued: the call is recorded as cut, and the steer is applied once the
    // result is committed.
    output = tool_error_output(std::string(kSteerResult));
    cut_by_steer = true;
  } else {
    output = tool_error_output(format_tool_error(executed.error()));
  }

  ZAVIK_RUN_TRY(adopt_run_artifacts(s.runtime, s.run, output, s.events));
  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::ResultCommitting, tool_context(), s.events));
  ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "tool.completed",
                                 call_ids()
                                     .with("content", json::Value(output.content))
                                     .with("isError", json::Value(output.is_error))
                                     .with("governance", tool_lifecycle_event_list_value(output.lifecycle)),
                                 s.events));
  // The result pairs with the assistant message through tool_call_id; saving it here keeps the
  // call and its result together in the store.
  RuntimeMessage result;
  result.role = MessageRole::Tool;
  result.content = std::move(output.content);
  result.tool_call_id = call.tool_call_id;
  result.tool_name = call.tool_name;
  result.is_error = output.is_error;
  s.transcript.push_back(std::move(result));
  ZAVIK_RUN_TRY(s.runtime.store->save_session_messages(s.run.session_id, s.transcript));

  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::Projecting, call_ids(), s.events));
  // The projection outbox is drained after every call, not only at the end of the pass.
  ZAVIK_RUN_TRY(drain_projection_outbox(s.runtime));

  if (cut_by_steer) {
    // The steer message comes after the tool result, so the order is assistant call, tool result,
    // steer message.
    auto applied = apply_steer_messages(s.runtime, s.run, s.steering, s.transcript, s.events, kCancelCurrentAndReplan);
    ZAVIK_RUN_TRY(applied);
    if (*applied) return CallEnd::Replan;
    // The host withdrew the steer that cut the call before the run could apply it.
    return end_cancelled_run(s.runtime, s.run, s.events);
  }
  return CallEnd::Next;
}

}  // namespace

// Calls run in order, and the first error abandons the rest. After tool calls it always returns
// empty, so the next pass sees their results.
std::expected<std::optional<std::string>, RuntimeError> finish_pass(RunState& s, PassOutput pass) {
  if (!pass.tool_calls.empty()) {
    for (const ToolCall& call : pass.tool_calls) {
      auto ended = run_tool_call(s, pass, call);
      if (!ended) return std::unexpected(std::move(ended.error()));
      // The steer replans; the pass's remaining calls are dropped without a trace.
      if (*ended == CallEnd::Replan) break;
    }
    return std::nullopt;
  }

  RuntimeMessage answer;
  answer.role = MessageRole::Assistant;
  answer.content = pass.answer;
  answer.model_id = s.profile.model_id;
  answer.continuation = pass.continuation;
  s.transcript.push_back(std::move(answer));
  // The answer is committed and saved before the queue is read, so queued messages always follow
  // it.
  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::ResultCommitting, pass_ids(pass), s.events));
  ZAVIK_RUN_TRY(s.runtime.store->save_session_messages(s.run.session_id, s.transcript));

  auto queued = take_queued_deliveries(s.steering);
  ZAVIK_RUN_TRY(queued);
  // Every delivery becomes a user message with a queue.message.consumed event, and steers also get
  // session.steer.applied. For example, a follow-up and a steer give two messages and three
  // events.
  for (QueuedDelivery& entry : *queued) {
    s.transcript.push_back(queued_user_message(entry.content));
    ZAVIK_RUN_TRY(append_run_event(
        s.runtime, s.run, "queue.message.consumed",
        pass_ids(pass).with("delivery", json::Value(entry.delivery)).with("content", json::Value(entry.content)),
        s.events));
    if (entry.delivery == kSteerDelivery) {
      ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "session.steer.applied",
                                     pass_ids(pass)
                                         .with("semantic", json::Value(kAppendAfterStep))
                                         .with("content", json::Value(std::move(entry.content))),
                                     s.events));
    }
  }
  // Anything queued means another pass, so the run settles only when the queue is empty at this
  // point.
  if (!queued->empty()) {
    ZAVIK_RUN_TRY(s.runtime.store->save_session_messages(s.run.session_id, s.transcript));
    return std::nullopt;
  }

  // Settling records Projecting, a drain, session.settled with the usage, then the Settled phase.
  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::Projecting, pass_ids(pass), s.events));
  ZAVIK_RUN_TRY(drain_projection_outbox(s.runtime));
  ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "session.settled",
                                 pass_ids(pass)
                                     .with("stopReason", json::Value("end_turn"))
                                     .with("usage", run_usage_value(s.usage)),
                                 s.events));
  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::Settled, pass_ids(pass), s.events));
  // The run is settled and committed; what this drain leaves undelivered the next one delivers,
  // so its failure must not turn the settled run into a failed one.
  if (auto drained = drain_projection_outbox(s.runtime); !drained) {
    // One write, so the line never interleaves with another run's.
    const std::string line = std::string(kSettledDrainFailedPrefix) + drained.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // The answer becomes the run's final text and ends run_agent_loop.
  return std::move(pass.answer);
}

}  // namespace zavik::runtime::detail
