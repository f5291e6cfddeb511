// One model pass of a session run: pass limit, cancellation, context, budget, the streamed
// call, required tool calls and settlement.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "run_state.h"
#include "zavik/runtime/context_compiler.h"
#include "zavik/runtime/continuation_sealing.h"
#include "zavik/runtime/model_call_budget.h"
#include "zavik/runtime/model_provider.h"

namespace zavik::runtime::detail {
namespace {

// The run's token has fired: cancelled and session.cancelled are recorded and the run ends.
std::unexpected<RuntimeError> cancelled_run(RunState& s) {
  if (auto cancelled = cancel_session_run(s.runtime, s.run, s.run_token, s.events); !cancelled) {
    return std::unexpected(std::move(cancelled.error()));
  }
  return std::unexpected(RuntimeError::cancelled());
}

// Records the phase failed and run.failed with one payload, then ends the run with `error`
// (or with the store's error when recording fails).
std::unexpected<RuntimeError> failed_pass(RunState& s, json::Value payload, RuntimeError error) {
  if (auto phase = transition_run_phase(s.runtime, s.run, RunPhase::Failed, payload, s.events); !phase) {
    return std::unexpected(RuntimeError(std::move(phase.error())));
  }
  if (auto event = append_run_event(s.runtime, s.run, "run.failed", std::move(payload), s.events); !event) {
    return std::unexpected(RuntimeError(std::move(event.error())));
  }
  return std::unexpected(std::move(error));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Each message.delta carries the whole answer so far, which hosts read. So that what a pass
// stores stays within a few times its answer (however small the pieces a model sends), a piece
// is recorded at once only while the "content" bytes recorded by the pass, this one's included,
// stay within kDeltaCopies times the answer plus kDeltaSlack; otherwise it waits and goes out
// with the next piece that fits, or before the next item that is not a piece. An answer of a
// few thousand characters is recorded piece by piece; a longer one in pieces of a growing share
// of it. At most (kDeltaCopies + 1) times the answer plus kDeltaSlack is stored.
constexpr std::uint64_t kDeltaCopies = 8;
constexpr std::uint64_t kDeltaSlack = 256 * 1024;

}  // namespace

std::expected<std::optional<PassOutput>, RuntimeError> run_model_pass(RunState& s) {
  if (s.pass_count >= kMaxPasses) {
    ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::NeedsAttention,
                                       Payload().with("class", json::Value("pass_limit")), s.events));
    ZAVIK_RUN_TRY(
        append_run_event(s.runtime, s.run, "run.blocked", Payload().with("class", json::Value("pass_limit")), s.events));
    return std::unexpected(RuntimeError::pass_limit());
  }
  PassOutput pass;
  pass.number = ++s.pass_count;
  const std::string n = std::to_string(pass.number);
  pass.turn_id = "turn_" + s.run.run_id + "_" + n;
  pass.model_call_id = "modelcall_" + s.run.run_id + "_" + n;
  auto ids = [&pass] {
    return Payload().with("turnId", json::Value(pass.turn_id)).with("modelCallId", json::Value(pass.model_call_id));
  };

  ZAVIK_RUN_TRY(cancel_session_run(s.runtime, s.run, s.run_token, s.events));
  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::Sampling, ids().with("pass", u64(pass.number)),
                                     s.events));
  ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "turn.started", ids().with("pass", u64(pass.number)), s.events));

  auto compiled = compile_context(s.transcript, s.profile);
  ZAVIK_RUN_TRY(compiled);
  const std::uint64_t retained = compiled->messages.size();
  if (compiled->compacted) {
    ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "context.compacted",
                                   ids()
                                       .with("inputTokenEstimateBefore", u64(compiled->input_token_estimate_before))
                                       .with("retainedMessages", u64(retained)),
                                   s.events));
  }
  ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "context.compiled",
                                 ids()
                                     .with("accounting", context_compaction_value(compiled->compaction))
                                     .with("retainedMessages", u64(retained)),
                                 s.events));

  // Reserve the whole input budget plus the output limit; the event shows what was asked for.
  const std::uint64_t budget_tokens = compiled->compaction.budget_tokens;
  const std::uint64_t reserve_tokens = model_call_reserved_tokens(s.profile, budget_tokens);
  const std::uint64_t reserve_cost = model_call_cost_microusd(s.profile, budget_tokens, s.profile.max_output_tokens);
  auto reservation =
      reserve_model_call_budget(s.runtime.store, s.run.session_id, s.run.run_id, reserve_tokens, reserve_cost);
  ZAVIK_RUN_TRY(reservation);
  ZAVIK_RUN_TRY(append_run_event(
      s.runtime, s.run, "budget.model.reserved",
      ids().with("tokens", u64(reserve_tokens)).with("costMicrousd", u64(reserve_cost)), s.events));

  const ModelCallRequest request{s.run.session_id, s.run.run_id, pass.model_call_id, s.input.allowed_tool_ids,
                                 s.effective_thinking};
  auto step = begin_step_cancellation(s.run_token, s.control, s.steering);
  ZAVIK_RUN_TRY(step);

  auto opened = s.runtime.model_backend->stream_completion(compiled->messages, request, *step);
  if (!opened) {
    if (s.run_token.is_cancelled()) return cancelled_run(s);
    if (opened.error().is_cancelled()) {
      auto applied = apply_steer_messages(s.runtime, s.run, s.steering, s.transcript, s.events, kCancelCurrentAndReplan);
      ZAVIK_RUN_TRY(applied);
      if (*applied) return std::nullopt;
    }
    return failed_pass(s, ids().with("class", json::Value("provider_error")), RuntimeError(opened.error()));
  }
  // Declared after everything it may refer to, so it is destroyed first.
  std::unique_ptr<ProviderEventStream> stream = std::move(*opened);

  bool done = false;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::string held;          // answer text received but not yet recorded
  std::uint64_t stored = 0;  // "content" bytes recorded by this pass
  auto record_delta = [&](std::string delta) {
    stored = saturating_add(stored, pass.answer.size());
    return append_run_event(
        s.runtime, s.run, "message.delta",
        ids().with("delta", json::Value(std::move(delta))).with("content", json::Value(pass.answer)), s.events);
  };
  for (;;) {
    auto item = stream->next(s.run_token);
    // Whatever comes now that is not a piece of text, the text held back is recorded first.
    if (!held.empty() && !(item && std::holds_alternative<ProviderStreamEvent>(*item) &&
                           std::holds_alternative<TextDelta>(std::get<ProviderStreamEvent>(*item)))) {
      ZAVIK_RUN_TRY(record_delta(std::exchange(held, {})));
    }
    if (!item) {
      if (item.error() == StreamStop::Woken) return cancelled_run(s);
      if (!done) return failed_pass(s, ids().with("class", json::Value("missing_done")), RuntimeError::missing_done());
      break;
    }
    if (auto* error = std::get_if<ProviderError>(&*item)) {
      if (s.run_token.is_cancelled()) return cancelled_run(s);
      if (error->is_cancelled()) {
        // A steer cut the answer: what was said so far stays in the transcript.
        if (!pass.answer.empty()) {
          RuntimeMessage partial;
          partial.role = MessageRole::Assistant;
          partial.content = pass.answer;
          partial.model_id = s.profile.model_id;
          s.transcript.push_back(std::move(partial));
        }
        auto applied =
            apply_steer_messages(s.runtime, s.run, s.steering, s.transcript, s.events, kCancelCurrentAndReplan);
        ZAVIK_RUN_TRY(applied);
        if (*applied) return std::nullopt;
      }
      return failed_pass(s,
                         ids()
                             .with("class", json::Value("provider_stream_error"))
                             .with("partialOutput", json::Value(!pass.answer.empty())),
                         RuntimeError(*error));
    }
    auto& event = std::get<ProviderStreamEvent>(*item);
    if (auto* text = std::get_if<TextDelta>(&event)) {
      pass.answer += text->text;
      if (held.empty()) {
        held = std::move(text->text);
      } else {
        held += text->text;
      }
      const std::uint64_t content = pass.answer.size();
      if (saturating_add(stored, content) <= saturating_add(kDeltaCopies * content, kDeltaSlack)) {
        // Committed before the next item is read.
        ZAVIK_RUN_TRY(record_delta(std::exchange(held, {})));
      }
    } else if (auto* call = std::get_if<ToolCallEvent>(&event)) {
      pass.tool_calls.push_back(std::move(call->call));
    } else if (auto* signature = std::get_if<ReasoningSignature>(&event)) {
      auto sealed =
          seal_continuation(s.runtime.continuation_key, s.profile.provider_id, s.profile.model_id, signature->signature);
      ZAVIK_RUN_TRY(sealed);
      pass.continuation = std::move(*sealed);
    } else if (auto* stream_error = std::get_if<StreamError>(&event)) {
      return failed_pass(s,
                         ids()
                             .with("class", json::Value(stream_error->error_class))
                             .with("partialOutput", json::Value(!pass.answer.empty())),
                         RuntimeError::provider_stream());
    } else if (auto* finished = std::get_if<StreamDone>(&event)) {
      if (done) return std::unexpected(RuntimeError::provider_stream());
      input_tokens = finished->input_tokens;
      output_tokens = finished->output_tokens;
      done = true;
    }
    // ReasoningDelta: the model's reasoning is never recorded.
  }
  stream.reset();

  // Required calls: each model call takes the first pending one of its name; a pass without
  // tool calls gets every call still pending.
  for (const ToolCall& call : pass.tool_calls) {
    auto it = std::find_if(s.pending_required.begin(), s.pending_required.end(),
                           [&call](const auto& pending) { return pending.first == call.tool_name; });
    if (it != s.pending_required.end()) s.pending_required.erase(it);
  }
  if (pass.tool_calls.empty() && !s.pending_required.empty()) {
    std::uint64_t k = 0;
    while (!s.pending_required.empty()) {
      auto [tool_name, arguments] = std::move(s.pending_required.front());
      s.pending_required.pop_front();
      ToolCall call{"required_" + s.run.run_id + "_" + n + "_" + std::to_string(++k), std::move(tool_name),
                    std::move(arguments)};
      ZAVIK_RUN_TRY(append_run_event(
          s.runtime, s.run, "required_tool.scheduled",
          ids().with("toolCallId", json::Value(call.tool_call_id)).with("toolName", json::Value(call.tool_name)),
          s.events));
      pass.tool_calls.push_back(std::move(call));
    }
  }

  const std::uint64_t actual_tokens = saturating_add(input_tokens, output_tokens);
  const std::uint64_t actual_cost = model_call_cost_microusd(s.profile, input_tokens, output_tokens);
  auto settled = settle_model_call_budget(*reservation, actual_tokens, actual_cost);
  if (settled) add_run_usage(s.usage, s.profile, input_tokens, output_tokens);
  // Recorded even when settlement is refused (a call that used more than it reserved), so the
  // usage the provider reported is not lost with the run.
  ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "budget.model.settled",
                                 ids()
                                     .with("inputTokens", u64(input_tokens))
                                     .with("outputTokens", u64(output_tokens))
                                     .with("costMicrousd", u64(actual_cost)),
                                 s.events));
  ZAVIK_RUN_TRY(settled);
  return pass;
}

}  // namespace zavik::runtime::detail
