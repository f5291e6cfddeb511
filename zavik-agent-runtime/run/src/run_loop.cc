/*
 * Runs one agent session from start to its settled answer. start_run loads the stored transcript
 * and swaps in a new system prompt when the context versions changed. On a fresh start it adds
 * legacy imports, initial messages and the user message, and on a recovery it may first re-run the
 * interrupted tool step. run_agent_loop then alternates run_model_pass and finish_pass on one
 * shared RunState until finish_pass returns the final text. Every step records its phases and
 * events into state.events, and the result carries them; the first error from any step ends the
 * run.
 */
#include "zavik/runtime/run_loop.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "json/codec.h"
#include "run_state.h"
#include "zavik/runtime/legacy_imports.h"
#include "zavik/runtime/session_budget.h"
#include "zavik/runtime/session_recovery_input.h"
#include "zavik/runtime/tool_step.h"

namespace zavik::runtime {
namespace {

using detail::Payload;
using detail::RunState;

RuntimeMessage system_message(const std::string& prompt) {
  RuntimeMessage message;
  message.role = MessageRole::System;
  message.content = prompt;
  return message;
}

// The user turn carries both the text and the attached resources of the start input.
RuntimeMessage user_message(const SessionStartInput& input) {
  RuntimeMessage message;
  message.role = MessageRole::User;
  message.content = input.content;
  message.resources = input.resources;
  return message;
}

// Dereferences legacy_source_id, so callers must check it is set first; a missing provenance
// becomes a JSON null.
json::Value legacy_import_record(const SessionStartInput& input) {
  return Payload()
      .with("source", json::Value("node_pi"))
      .with("legacyId", json::Value(*input.legacy_source_id))
      .with("initialMessages", json::to_value(input.initial_messages))
      .with("provenance", input.legacy_provenance.value_or(json::Value()))
      .value();
}

// Run start up to the transcript the first pass sees; the recovery's tool step included.
std::expected<void, RuntimeError> start_run(RunState& s) {
  const SessionStartInput& input = s.input;
  SessionStore& store = *s.runtime.store;
  // The run is put in Planned, with an empty object as context, before anything is loaded, so any
  // failure below returns with that phase already recorded.
  ZAVIK_RUN_TRY(transition_run_phase(s.runtime, s.run, RunPhase::Planned, json::Value(json::Object()), s.events));

  auto transcript = store.load_session_messages(s.run.session_id);
  ZAVIK_RUN_TRY(transcript);
  s.transcript = std::move(*transcript);
  // The result is an optional inside an expected: empty means the session never recorded context
  // versions.
  auto previous = load_context_versions(store, s.run.session_id);
  ZAVIK_RUN_TRY(previous);

  // A session that ran before without recorded versions counts as changed too.
  const bool rebase_due = context_versions_changed(*previous, input.context_versions) ||
                          (!previous->has_value() && !s.transcript.empty());
  // Every system message is removed wherever it sits, and the new prompt goes first; e.g. [System
  // A, User, Assistant] becomes [System B, User, Assistant]. Without a system prompt in the input,
  // a due rebase leaves the transcript untouched and no transition is recorded.
  if (rebase_due && input.system_prompt) {
    std::erase_if(s.transcript, [](const RuntimeMessage& m) { return m.role == MessageRole::System; });
    s.transcript.insert(s.transcript.begin(), system_message(*input.system_prompt));
    ZAVIK_RUN_TRY(store.save_session_messages(s.run.session_id, s.transcript));
    ZAVIK_RUN_TRY(append_run_event(
        s.runtime, s.run, "session.transitioned",
        Payload()
            .with("previousContextVersions",
                  previous->has_value() ? context_versions_value(**previous) : json::Value())
            .with("contextVersions", context_versions_value(input.context_versions))
            .with("rebase", json::Value("system_context")),
        s.events));
  }

  // A recovery skips legacy imports, initial messages and the new user message, and runs on the
  // stored transcript as it is.
  if (input.recovery) {
    // A recovery continues stored work; with nothing stored there is nothing to continue.
    if (s.transcript.empty()) return std::unexpected(RuntimeError::recovery_unavailable());
  } else {
    // The import record is written only for a fresh session, that is, one with an empty
    // transcript.
    if (s.transcript.empty() && input.legacy_source_id) {
      ZAVIK_RUN_TRY(record_active_session_import(store, *input.legacy_source_id, s.run.session_id,
                                                 legacy_import_record(input)));
    }
    // Legacy transcripts are saved on every non-recovery start, not only on the first.
    for (const LegacyTranscriptImport& legacy : input.legacy_transcripts) {
      ZAVIK_RUN_TRY(save_legacy_transcript(store, legacy.legacy_id, legacy.transcript));
    }
    if (s.transcript.empty() && input.system_prompt) s.transcript.push_back(system_message(*input.system_prompt));
    // Initial messages go in only while the transcript holds at most the system prompt. With a
    // prompt, a fresh [System] has size 1 ≤ 1 and gets them, while a stored [System, User,
    // Assistant] has size 3 and does not; without a prompt the limit is 0.
    const std::size_t system_prompts = input.system_prompt ? 1 : 0;
    if (s.transcript.size() <= system_prompts) {
      s.transcript.insert(s.transcript.end(), input.initial_messages.begin(), input.initial_messages.end());
    }
    // Each non-recovery start appends its user message, then saves the whole transcript.
    s.transcript.push_back(user_message(input));
    ZAVIK_RUN_TRY(store.save_session_messages(s.run.session_id, s.transcript));
  }

  // Later passes read the profile and effective thinking mode from the state; both the requested
  // and the effective mode go into the event because they can differ.
  const ModelProvider& provider = *s.runtime.model_backend;
  s.profile = provider.profile();
  s.effective_thinking = provider.effective_thinking_mode(input.thinking_mode);
  ZAVIK_RUN_TRY(append_run_event(
      s.runtime, s.run, "session.started",
      Payload()
          .with("providerId", json::Value(s.profile.provider_id))
          .with("modelId", json::Value(s.profile.model_id))
          .with("requestedThinkingMode", json::to_value(input.thinking_mode))
          .with("effectiveThinkingMode", json::to_value(s.effective_thinking))
          .with("contextVersions", context_versions_value(input.context_versions))
          .with("agentSession", input.agent_session ? json::to_value(*input.agent_session) : json::Value())
          .with("sessionBudget", input.session_budget ? session_budget_value(*input.session_budget) : json::Value())
          .with("recovery", input.recovery ? session_recovery_input_value(*input.recovery) : json::Value()),
      s.events));

  if (input.recovery) {
    const SessionRecoveryInput& recovery = *input.recovery;
    ZAVIK_RUN_TRY(append_run_event(s.runtime, s.run, "recovery.resumed",
                                   Payload()
                                       .with("sourceRunId", json::Value(recovery.source_run_id))
                                       .with("sourceSequence", detail::u64(recovery.source_sequence))
                                       .with("mode", recovery_mode_value(recovery.mode)),
                                   s.events));
    // Every mode other than ResumeModel needs the stored tool call, which is executed before the
    // first model pass and appends to the transcript.
    if (recovery.mode != SessionRecoveryMode::ResumeModel) {
      if (!recovery.tool_call) return std::unexpected(RuntimeError::recovery_unavailable());
      ZAVIK_RUN_TRY(execute_tool_step(s.runtime, input, s.transcript, *recovery.tool_call, s.run_token, s.control,
                                      s.steering, s.events));
    }
  }

  // Each argument set becomes one pending entry, in order; a tool with three argument sets queues
  // three calls.
  for (const RequiredToolCall& required : input.required_tool_calls) {
    for (const json::Value& arguments : required.arguments) s.pending_required.emplace_back(required.tool_name, arguments);
  }
  return {};
}

}  // namespace

// False when nothing was recorded before, which is why start_run also treats a non-empty
// transcript without versions as changed.
bool context_versions_changed(const std::optional<SessionContextVersions>& previous,
                              const SessionContextVersions& current) {
  return previous.has_value() && *previous != current;
}

std::expected<SessionRunResult, RuntimeError> run_agent_loop(SessionStartInput input,
                                                             std::shared_ptr<const AgentRuntime> runtime,
                                                             base::CancellationToken run_token,
                                                             std::shared_ptr<SteeringQueue> steering,
                                                             std::shared_ptr<RunControl> control) {
  // RunState holds references into input and into the objects behind the three pointers, so all of
  // them must be non-null; the pointers keep those objects alive for this call.
  RunState state(*runtime, input, run_token, *steering, *control);
  if (auto started = start_run(state); !started) return std::unexpected(std::move(started.error()));
  // The loop has no bound of its own; run_model_pass enforces the pass limit and returns an error
  // when it is reached.
  for (;;) {
    auto pass = detail::run_model_pass(state);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (!*pass) continue;  // a steer cut the pass short: plan again
    auto ended = detail::finish_pass(state, std::move(**pass));
    if (!ended) return std::unexpected(std::move(ended.error()));
    // A value from finish_pass is the final text; an empty optional means another pass is due.
    if (*ended) {
      return SessionRunResult{state.run.session_id, state.run.run_id, std::move(**ended), state.usage,
                              std::move(state.events)};
    }
  }
}

}  // namespace zavik::runtime
