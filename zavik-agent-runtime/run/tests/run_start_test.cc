// Run start and the recovery tool step: what a run makes of the stored transcript and context
// versions (rebase, initial messages, legacy imports), how a recovery run resumes, and the tool
// step that re-runs an interrupted call. Real store files; a scripted model and tools.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "json/parse.h"
#include "json/writer.h"
#include "run_support.h"
#include "zavik/runtime/session_context_versions.h"
#include "zavik/runtime/tool_step.h"

namespace zavik::runtime {
namespace {

using testing::call_item;
using testing::contents_of;
using testing::done_item;
using testing::event_trail;
using testing::find_event;
using testing::payload_text;
using testing::RunFixture;
using testing::RunHandles;
using testing::ScriptedCall;
using testing::ScriptedToolCall;
using testing::text_item;

// Sets only role and content; every other field keeps its default.
RuntimeMessage message(MessageRole role, std::string content) {
  RuntimeMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Builds an empty assistant message that carries a call id and the tool name "t", the same name
// the tests' ToolCall values use.
RuntimeMessage tool_call_message(std::string call_id) {
  RuntimeMessage m = message(MessageRole::Assistant, "");
  m.tool_call_id = std::move(call_id);
  m.tool_name = "t";
  return m;
}

// Sets only the persona version, so persona("p1") and persona("p2") differ in that one field.
SessionContextVersions persona(std::string version) {
  SessionContextVersions v;
  v.persona = std::move(version);
  return v;
}

// What an earlier run left: its transcript and, when given, the versions of its session.started.
void seed(RunFixture& f, const std::vector<RuntimeMessage>& transcript,
          const std::optional<SessionContextVersions>& versions) {
  // The transcript is saved first. With versions, a session.started event from "run_old" carries
  // them as contextVersions so the next run can read them as the previous versions. Without
  // versions no event is written, which yields previousContextVersions null below.
  ASSERT_TRUE(f.store()->save_session_messages(f.run().session_id, transcript).has_value());
  if (!versions) return;
  json::Object payload;
  payload.insert("contextVersions", context_versions_value(*versions));
  ASSERT_TRUE(
      f.store()->append_runtime_event(f.run().session_id, "run_old", "session.started", json::Value(std::move(payload)))
          .has_value());
}

std::vector<RuntimeMessage> transcript(const RunFixture& f) {
  auto loaded = f.store()->load_session_messages(f.run().session_id);
  // A failed load is recorded as a failed expectation and yields an empty transcript, so the
  // caller's checks still run.
  EXPECT_TRUE(loaded.has_value());
  return loaded ? *loaded : std::vector<RuntimeMessage>{};
}

std::vector<std::string> roles(const std::vector<RuntimeMessage>& messages) {
  std::vector<std::string> out;
  // Each role is kept as its JSON text, quotes included, for example "\"assistant\"".
  for (const RuntimeMessage& m : messages) out.push_back(json::to_string(json::to_value(m.role)));
  return out;
}

// ---- Transcript and context versions ----

TEST(RunStartTest, TheStoredTranscriptMeetsTheNewInput) {
  // Both are serialized the same way as in session.transitioned's payload, so the expected payload
  // strings can be spliced from them.
  const std::string v1 = json::to_string(context_versions_value(persona("p1")));
  const std::string v2 = json::to_string(context_versions_value(persona("p2")));
  struct Case {
    std::string name;
    std::vector<RuntimeMessage> stored;
    std::optional<SessionContextVersions> stored_versions;
    std::optional<std::string> system_prompt;
    SessionContextVersions versions;
    std::vector<std::string> expected;  // contents of the transcript the model is sent
    std::string transitioned;           // session.transitioned's payload; "" for none
  };
  // Traced from the expected lists: when versions change and a prompt is given, every stored
  // system message ("S" and "late") is dropped and the new prompt leads. Without a prompt, "S"
  // stays and no transition is recorded. With no recorded versions, previousContextVersions is
  // null but the rebase still happens. i1 is sent when the stored transcript has at most one
  // message, yet it is not sent after "a" and "b". In the one-stored-message case the given prompt
  // "S" is not sent at all.
  const std::vector<Case> cases = {
      {"a new session", {}, std::nullopt, "S", persona("p1"), {"S", "i1", "hi"}, ""},
      {"a later run with the same versions",
       {message(MessageRole::System, "S"), message(MessageRole::User, "a"), message(MessageRole::Assistant, "b")},
       persona("p1"), "S", persona("p1"), {"S", "a", "b", "hi"}, ""},
      {"changed versions and a prompt",
       {message(MessageRole::System, "S"), message(MessageRole::User, "a"), message(MessageRole::System, "late"),
        message(MessageRole::Assistant, "b")},
       persona("p1"), "S2", persona("p2"), {"S2", "a", "b", "hi"},
       R"({"contextVersions":)" + v2 + R"(,"previousContextVersions":)" + v1 + R"(,"rebase":"system_context"})"},
      {"changed versions without a prompt",
       {message(MessageRole::System, "S"), message(MessageRole::User, "a")}, persona("p1"), std::nullopt,
       persona("p2"), {"S", "a", "hi"}, ""},
      {"an earlier transcript without recorded versions",
       {message(MessageRole::User, "a"), message(MessageRole::System, "S")}, std::nullopt, "S2", persona("p1"),
       {"S2", "a", "hi"},
       R"({"contextVersions":)" + v1 + R"(,"previousContextVersions":null,"rebase":"system_context"})"},
      {"one stored message and a prompt", {message(MessageRole::User, "old")}, persona("p1"), "S", persona("p1"),
       {"old", "i1", "hi"}, ""},
      {"a stored system prompt alone, rebased", {message(MessageRole::System, "S")}, persona("p1"), "S2",
       persona("p2"), {"S2", "i1", "hi"},
       R"({"contextVersions":)" + v2 + R"(,"previousContextVersions":)" + v1 + R"(,"rebase":"system_context"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, so stored transcripts and events never carry over between
    // cases.
    RunFixture f;
    seed(f, c.stored, c.stored_versions);
    // A single text answer ends the run after one model turn.
    f.provider()->script(ScriptedCall::answer({text_item("ok"), done_item(1, 1)}));
    SessionStartInput input = f.input("hi");
    input.system_prompt = c.system_prompt;
    input.context_versions = c.versions;
    input.initial_messages = {message(MessageRole::User, "i1")};
    auto result = f.run(input);
    ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
    // Index 0 is the first request the scripted model received.
    EXPECT_EQ(contents_of(f.provider()->seen_messages()[0]), c.expected);
    auto trail = event_trail(result->events);
    ASSERT_GE(trail.size(), 2u);
    // The planned checkpoint comes first. Position 1 then holds session.transitioned when a rebase
    // happened and session.started otherwise.
    EXPECT_EQ(trail[0], "checkpoint.created(planned)");
    const RuntimeEvent* transitioned = find_event(result->events, "session.transitioned");
    if (c.transitioned.empty()) {
      EXPECT_EQ(transitioned, nullptr);
      EXPECT_EQ(trail[1], "session.started");
    } else {
      ASSERT_NE(transitioned, nullptr);
      EXPECT_EQ(trail[1], "session.transitioned");
      EXPECT_EQ(payload_text(*transitioned), c.transitioned);
    }
    // Only the system prompt given is in the stored transcript, and it is first.
    auto stored = transcript(f);
    // The saved transcript ends with the new user input followed by the model's answer.
    EXPECT_EQ(roles(stored).back(), R"("assistant")");
    EXPECT_EQ(stored[stored.size() - 2].content, "hi");
  }
}

TEST(RunStartTest, LegacyTranscriptsAreSavedOnEveryRunButImportedOnlyIntoAnEmptySession) {
  RunFixture f;
  // Yields "session_id import_json" for the legacy id's import row, or nullopt when there is no
  // such row.
  auto import_of = [&](const std::string& legacy_id) {
    return f.query_text("SELECT session_id || ' ' || import_json FROM active_session_imports WHERE legacy_id = '" +
                        legacy_id + "'");
  };
  // A failed query gives -1, which no real count can equal.
  auto legacy_count = [&] { return f.query_int("SELECT COUNT(*) FROM legacy_transcripts").value_or(-1); };

  SessionStartInput first = f.input("hi");
  first.legacy_source_id = "legacy_1";
  first.legacy_provenance = json::parse(R"({"from":"node"})").value();
  first.initial_messages = {message(MessageRole::User, "i1")};
  first.legacy_transcripts = {LegacyTranscriptImport{"legacy_t1", json::parse("[1]").value()}};
  f.provider()->script(ScriptedCall::answer({text_item("ok"), done_item(1, 1)}));
  ASSERT_TRUE(f.run(first).has_value());
  // The import row keeps each initial message with all its fields, nulls included, plus the legacy
  // id, the provenance as given and source "node_pi".
  EXPECT_EQ(import_of("legacy_1"),
            R"(session_run {"initialMessages":[{"content":"i1","continuation":null,"isError":false,"modelId":null,)"
            R"("resources":[],"role":"user","toolArguments":null,"toolCallId":null,"toolName":null}],)"
            R"("legacyId":"legacy_1","provenance":{"from":"node"},"source":"node_pi"})");
  EXPECT_EQ(legacy_count(), 1);

  // The session has a transcript now: no import, but the legacy transcripts are still kept.
  SessionStartInput second = first;
  second.run_id = "run_two";
  second.legacy_source_id = "legacy_2";
  second.legacy_transcripts = {LegacyTranscriptImport{"legacy_t2", json::Value()}};
  f.provider()->script(ScriptedCall::answer({text_item("ok"), done_item(1, 1)}));
  ASSERT_TRUE(f.run(second).has_value());
  // No import row is written for legacy_2 because the session already has a transcript, yet the
  // legacy transcript count still rises to 2.
  EXPECT_EQ(import_of("legacy_2"), std::nullopt);
  EXPECT_EQ(legacy_count(), 2);

  // A recovery keeps the session as it is: nothing saved, no new user message.
  SessionStartInput recovery = second;
  recovery.run_id = "run_three";
  recovery.legacy_transcripts = {LegacyTranscriptImport{"legacy_t3", json::Value()}};
  // The fields are the source run "run_two", source sequence 5, ResumeModel, and no tool call.
  recovery.recovery = SessionRecoveryInput{"run_two", 5, SessionRecoveryMode::ResumeModel, std::nullopt};
  f.provider()->script(ScriptedCall::answer({text_item("resumed"), done_item(1, 1)}));
  ASSERT_TRUE(f.run(recovery).has_value());
  // The count stays at 2, so legacy_t3 is not saved by the recovery run.
  EXPECT_EQ(legacy_count(), 2);
  // The third request holds i1 and the two earlier exchanges (hi, ok), each of which was added
  // once. The recovery adds no "hi" of its own, and the second run did not add i1 again.
  EXPECT_EQ(contents_of(f.provider()->seen_messages()[2]),
            (std::vector<std::string>{"i1", "hi", "ok", "hi", "ok"}));
}

// ---- Recovery runs ----

TEST(RunStartTest, ARecoveryRunWithoutUsableContextIsRefused) {
  struct Case {
    std::string name;
    std::vector<RuntimeMessage> stored;
    SessionRecoveryMode mode;
    std::vector<std::string> trail;
  };
  // An empty transcript is refused before session.started is written. The tool modes without a
  // ToolCall get as far as recovery.resumed and are refused there.
  const std::vector<Case> cases = {
      {"an empty transcript", {}, SessionRecoveryMode::ResumeModel, {"checkpoint.created(planned)"}},
      {"a tool mode without its call", {message(MessageRole::User, "a")}, SessionRecoveryMode::ResumeTool,
       {"checkpoint.created(planned)", "session.started", "recovery.resumed"}},
      {"retry without its call", {message(MessageRole::User, "a")}, SessionRecoveryMode::RetryToolSameKey,
       {"checkpoint.created(planned)", "session.started", "recovery.resumed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    seed(f, c.stored, std::nullopt);
    SessionStartInput input = f.input("ignored");
    input.recovery = SessionRecoveryInput{"run_old", 7, c.mode, std::nullopt};
    auto result = f.run(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(runtime_error_class(result.error()), "recovery_unavailable");
    EXPECT_EQ(event_trail(f.sink()->events()), c.trail);
    // A refused recovery leaves the stored transcript exactly as seeded.
    EXPECT_EQ(contents_of(transcript(f)), contents_of(c.stored));
    // A trail of three entries marks the tool-mode cases. Their recovery.resumed payload names the
    // mode by its wire name, the source run id and the sequence, and their session.started payload
    // holds a recovery object.
    if (c.trail.size() == 3) {
      EXPECT_EQ(payload_text(f.sink()->events()[2]),
                R"({"mode":")" + json::to_value(c.mode).as_string() + R"(","sourceRunId":"run_old","sourceSequence":7})");
      EXPECT_NE(payload_text(f.sink()->events()[1]).find(R"("recovery":{"mode":")"), std::string::npos);
    }
  }
}

TEST(RunStartTest, ARetriedToolCallRunsBeforeTheModelIsAsked) {
  RunFixture f;
  seed(f, {message(MessageRole::User, "a"), tool_call_message("c9")}, persona(""));
  // The classes set here appear as their wire names in the checkpoint contexts checked below.
  f.tools()->set_classes("t", ToolClasses{ToolSideEffect::ReadOnly, ToolIdempotency::Intrinsic, ToolRecovery::RetrySameKey});
  f.tools()->script(ScriptedToolCall::output("again"));
  f.provider()->script(ScriptedCall::answer({text_item("done"), done_item(1, 1)}));
  SessionStartInput input = f.input("ignored");
  input.recovery = SessionRecoveryInput{"run_old", 3, SessionRecoveryMode::RetryToolSameKey,
                                        ToolCall{"c9", "t", json::parse(R"({"k":1})").value()}};
  input.allowed_tool_ids = {"other"};  // the step is not held to the allowed list
  auto result = f.run(input);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  // The whole tool step, from preflight to projecting, runs between recovery.resumed and the first
  // sampling checkpoint. After it comes one ordinary model turn, which writes its own
  // result_committing and projecting checkpoints.
  EXPECT_EQ(event_trail(result->events),
            (std::vector<std::string>{"checkpoint.created(planned)", "session.started", "recovery.resumed",
                                      "checkpoint.created(preflight)", "tool.started",
                                      "checkpoint.created(tool_executing)", "checkpoint.created(result_committing)",
                                      "tool.completed", "checkpoint.created(projecting)",
                                      "checkpoint.created(sampling)", "turn.started", "context.compiled",
                                      "budget.model.reserved", "message.delta", "budget.model.settled",
                                      "checkpoint.created(result_committing)", "checkpoint.created(projecting)",
                                      "session.settled", "checkpoint.created(settled)"}));
  // The same context is expected in the preflight, tool_executing and first result_committing
  // checkpoints. It carries the classes, the arguments from the recovery's ToolCall and
  // recoveryResume true.
  const std::string context =
      R"({"idempotency":"intrinsic","recovery":"retry_same_key","recoveryResume":true,"sideEffect":"read_only",)"
      R"("toolArguments":{"k":1},"toolCallId":"c9","toolName":"t"})";
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints WHERE phase = 'preflight'"), context);
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints WHERE phase = 'tool_executing'"), context);
  // The model turn writes a second result_committing checkpoint, so ORDER BY sequence LIMIT 1
  // picks the tool step's row.
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints WHERE phase = 'result_committing' ORDER BY sequence "
                         "LIMIT 1"),
            context);
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints WHERE phase = 'projecting' ORDER BY sequence LIMIT 1"),
            R"({"recoveryResume":true,"toolCallId":"c9","toolName":"t"})");
  EXPECT_EQ(payload_text(*find_event(result->events, "tool.started")),
            R"({"arguments":{"k":1},"recoveryResume":true,"toolCallId":"c9","toolName":"t"})");
  EXPECT_EQ(payload_text(*find_event(result->events, "tool.completed")),
            R"({"content":"again","governance":[],"isError":false,"recoveryResume":true,"toolCallId":"c9",)"
            R"("toolName":"t"})");
  // No budget.tool.reserved event appears anywhere in this run.
  EXPECT_EQ(find_event(result->events, "budget.tool.reserved"), nullptr);
  // The model picks up after the tool result; no new user message.
  EXPECT_EQ(contents_of(f.provider()->seen_messages()[0]), (std::vector<std::string>{"a", "", "again"}));
  // The tool sees the session and run ids and Manual permission mode.
  EXPECT_EQ(f.tools()->seen_contexts()[0], (ToolCallContext{"session_run", "run_one", PermissionMode::Manual}));
  EXPECT_EQ(f.budget_row().tool_calls, 63);
}

// ---- The tool step itself ----

struct StepRun {
  // The step's result, the events it recorded and the transcript as it was after the step.
  std::expected<void, RuntimeError> outcome;
  RunEventList events;
  std::vector<RuntimeMessage> transcript;
};

// Calls execute_tool_step directly with call c9, tool "t" and argument "arg", under Delegated
// permission and an optional budget. The fixture is prepared with this input before its runtime is
// taken. The transcript is moved into StepRun and changed there in place.
StepRun run_step(RunFixture& f, std::vector<RuntimeMessage> transcript, const RunHandles& handles,
                 std::optional<SessionBudget> budget = std::nullopt) {
  SessionStartInput input = f.input("ignored");
  input.session_budget = budget;
  input.permission_mode = PermissionMode::Delegated;
  f.prepare(input);
  StepRun run{{}, {}, std::move(transcript)};
  AgentRuntime runtime = f.runtime();
  run.outcome = execute_tool_step(runtime, input, run.transcript, ToolCall{"c9", "t", json::Value("arg")}, handles.token,
                                  *handles.control, *handles.steering, run.events);
  return run;
}

TEST(RunStartTest, TheStepRestoresTheToolCallMessageOnlyWhenTheLastFourLackIt) {
  struct Case {
    std::string name;
    std::vector<RuntimeMessage> transcript;
    std::size_t assistants_after;  // messages carrying c9's call in the end
  };
  const auto filler = [](int n) {
    std::vector<RuntimeMessage> out;
    for (int i = 0; i < n; ++i) out.push_back(message(MessageRole::User, "m" + std::to_string(i)));
    return out;
  };
  auto with_call_at = [&](int from_end) {
    auto t = filler(6);
    // Inserting at end() - (from_end - 1) leaves from_end - 1 fillers after the call. For example,
    // from_end 5 inserts at end() - 4, making the call fifth from the end.
    t.insert(t.end() - (from_end - 1), tool_call_message("c9"));
    return t;
  };
  // A call within the last four messages is reused, while one fifth from the end gets a second
  // copy appended. A message for another call id (c8) does not count, and an empty transcript also
  // gets one.
  const std::vector<Case> cases = {
      {"the last message", with_call_at(1), 1},
      {"four from the end", with_call_at(4), 1},
      {"five from the end", with_call_at(5), 2},
      {"another call's message", [&] { auto t = filler(2); t.push_back(tool_call_message("c8")); return t; }(), 1},
      {"an empty transcript", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    ASSERT_TRUE(f.store()->save_session_messages(f.run().session_id, c.transcript).has_value());
    f.tools()->script(ScriptedToolCall::output("r"));
    RunHandles handles;
    StepRun run = run_step(f, c.transcript, handles);
    ASSERT_TRUE(run.outcome.has_value()) << format_runtime_error(run.outcome.error());
    std::size_t carrying = 0;
    for (const RuntimeMessage& m : run.transcript) {
      carrying += m.role == MessageRole::Assistant && m.tool_call_id == "c9";
    }
    EXPECT_EQ(carrying, c.assistants_after);
    // In the cases that add a message, the restored message sits just before the tool result. It
    // has empty content, the step's arguments and the model id "captured-model".
    if (c.assistants_after == 2 || c.transcript.empty() || c.name == "another call's message") {
      const RuntimeMessage& added = run.transcript[run.transcript.size() - 2];
      EXPECT_EQ(added.content, "");
      EXPECT_EQ(added.tool_arguments, json::Value("arg"));
      EXPECT_EQ(added.model_id, "captured-model");
    }
    EXPECT_EQ(run.transcript.back().role, MessageRole::Tool);
    // The step saves the transcript it builds, so the store matches it exactly.
    EXPECT_EQ(transcript(f), run.transcript);
    EXPECT_EQ(f.tools()->seen_contexts()[0].permission_mode, PermissionMode::Delegated);
  }
}

TEST(RunStartTest, TheStepForAToolWithoutClassesWritesNulls) {
  RunFixture f;
  // Without set_classes the three class fields are written as null.
  f.tools()->script(ScriptedToolCall::error(ToolError::timed_out()));
  RunHandles handles;
  StepRun run = run_step(f, {}, handles);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(f.query_text("SELECT context_json FROM checkpoints WHERE phase = 'tool_executing'"),
            R"({"idempotency":null,"recovery":null,"recoveryResume":true,"sideEffect":null,"toolArguments":"arg",)"
            R"("toolCallId":"c9","toolName":"t"})");
  // A failing tool is a committed result, not a failed step.
  EXPECT_EQ(payload_text(*find_event(run.events, "tool.completed")),
            R"({"content":"tool execution timed out","governance":[],"isError":true,"recoveryResume":true,)"
            R"("toolCallId":"c9","toolName":"t"})");
}

TEST(RunStartTest, TheStepEndsByBudgetSteerOrCancel) {
  // No tool call left: refused before the step records anything.
  {
    RunFixture f;
    RunHandles handles;
    ASSERT_TRUE(f.store()->save_session_messages(f.run().session_id, {}).has_value());
    SessionStartInput input = f.input("x");
    input.session_budget = SessionBudget{1000, 0, 60000, 1};
    f.prepare(input);
    // One tool call is taken from the store before the step runs, so the step finds none left.
    ASSERT_TRUE(f.store()->consume_tool_call_budget("session_run", "run_one", base::now_epoch_ms()).has_value());
    std::vector<RuntimeMessage> transcript;
    RunEventList events;
    auto outcome = execute_tool_step(f.runtime(), input, transcript, ToolCall{"c9", "t", json::Value()},
                                     handles.token, *handles.control, *handles.steering, events);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(runtime_error_class(outcome.error()), "session_budget");
    // A refusal here records no event, stores none and does not even restore the call message.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM runtime_events"), 0);
    EXPECT_TRUE(transcript.empty());
  }
  // A steer cuts the call: its result says so, and the steer waits for the passes.
  {
    RunFixture f;
    f.tools()->script(ScriptedToolCall::blocking());
    RunHandles handles;
    // The tool blocks, so the step runs on another thread. wait_blocked makes the steer arrive
    // while the call is in progress.
    auto step = std::async(std::launch::async, [&] { return run_step(f, {}, handles); });
    ASSERT_TRUE(f.tools()->wait_blocked());
    handles.deliver("steer", "later");
    StepRun run = step.get();
    ASSERT_TRUE(run.outcome.has_value()) << format_runtime_error(run.outcome.error());
    EXPECT_EQ(payload_text(*find_event(run.events, "tool.completed")),
              R"({"content":"tool execution was cancelled","governance":[],"isError":true,"recoveryResume":true,)"
              R"("toolCallId":"c9","toolName":"t"})");
    // The step still commits the cancelled result and ends at the projecting checkpoint.
    EXPECT_EQ(event_trail(run.events).back(), "checkpoint.created(projecting)");
    auto queued = handles.steering->lock();
    ASSERT_TRUE(queued.has_value());
    // The steer stays queued, one entry, for the next pass to apply.
    EXPECT_EQ((*queued)->size(), 1u);
  }
  // session.cancel during the call: cancelled, and no result is committed.
  {
    RunFixture f;
    f.tools()->script(ScriptedToolCall::blocking());
    RunHandles handles;
    auto step = std::async(std::launch::async, [&] { return run_step(f, {}, handles); });
    ASSERT_TRUE(f.tools()->wait_blocked());
    handles.token.cancel();
    StepRun run = step.get();
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(runtime_error_class(run.outcome.error()), "cancelled");
    // Cancellation ends at the cancelled checkpoint and session.cancelled, with no
    // result_committing checkpoint or tool.completed.
    EXPECT_EQ(event_trail(run.events),
              (std::vector<std::string>{"checkpoint.created(preflight)", "tool.started",
                                        "checkpoint.created(tool_executing)", "checkpoint.created(cancelled)",
                                        "session.cancelled"}));
    EXPECT_EQ(run.transcript.size(), 1u);  // the restored call message only
  }
}

TEST(RunStartTest, ASteerLeftByTheStepReplansTheFirstPass) {
  RunFixture f;
  seed(f, {message(MessageRole::User, "a")}, std::nullopt);
  f.tools()->script(ScriptedToolCall::blocking());
  f.provider()->script(ScriptedCall::blocking_call());  // cut at once by the queued steer
  f.provider()->script(ScriptedCall::answer({text_item("replanned"), done_item(1, 1)}));
  SessionStartInput input = f.input("ignored");
  // ResumeTool with a ToolCall runs the step first. The steer delivered during the blocked tool
  // both cuts the tool and, still queued, cuts the first model call.
  input.recovery = SessionRecoveryInput{"run_old", 2, SessionRecoveryMode::ResumeTool, ToolCall{"c9", "t", json::Value()}};
  RunHandles handles;
  f.prepare(input);
  // The whole loop runs on another thread so the test can wait for the tool to block and then
  // steer.
  auto run = std::async(std::launch::async, [&] { return RunFixture::run_loop(f.runtime(), input, handles); });
  ASSERT_TRUE(f.tools()->wait_blocked());
  handles.deliver("steer", "do B");
  auto result = run.get();
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  // The order is the stored "a", the restored empty call message, the cancelled result, the
  // steer's text as a message, and the replanned answer.
  EXPECT_EQ(contents_of(transcript(f)),
            (std::vector<std::string>{"a", "", "tool execution was cancelled", "do B", "replanned"}));
  EXPECT_EQ(payload_text(*find_event(result->events, "session.steer.applied")),
            R"({"content":"do B","semantic":"cancel_current_and_replan"})");
}

}  // namespace
}  // namespace zavik::runtime
