// Whole runs through run_agent_loop with the fixture model and the fixture tools, the real
// session store, projection database and artifact staging in a scratch folder, and a recording
// sink. The test does the per-run task's part around the loop (run input and budget before,
// state words after). Expected values are worked out by hand from the fixture model's answers:
// the calibrated estimate of each compiled list, the reservation of 92416 + 16384 tokens at
// 1.0 / 3.0 USD per million, and the reported usage (3 in, 3 out for text, 3 in, 1 out for the
// tool call).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "json/parse.h"
#include "json/writer.h"
#include "run_support.h"
#include "zavik/runtime/artifact_staging.h"
#include "zavik/runtime/fixture_model_provider.h"
#include "zavik/runtime/projection_store.h"
#include "zavik/tools/fixture_tools.h"

namespace zavik::runtime {
namespace {

using testing::event_trail;
using testing::find_event;
using testing::payload_text;
using testing::RunFixture;
using testing::RunHandles;

// The worker's runtime over the fixture's store: fixture model and tools, sink, projection
// store and artifact staging beside the store file.
std::shared_ptr<const AgentRuntime> fixture_runtime(RunFixture& f) {
  // Each setter is handed the runtime with std::move, and its return value replaces it, so the
  // runtime is reassigned at every step.
  AgentRuntime runtime = new_agent_runtime(std::string(testing::kRunProject), f.store(),
                                           std::make_shared<FixtureModelProvider>(),
                                           std::make_shared<tools::FixtureToolExecutor>());
  runtime = set_runtime_event_sink(std::move(runtime), f.sink());
  runtime = set_runtime_projection_store(std::move(runtime), f.projection());
  // Staging uses a folder derived from the store path. A "project" folder beside the store file is
  // created and passed along with it.
  auto staging = open_artifact_staging(artifact_staging_folder(f.store_path()));
  EXPECT_TRUE(staging.has_value());
  std::filesystem::create_directory(f.store_path().parent_path() / "project");
  runtime = set_runtime_artifact_staging(std::move(runtime), *staging, f.store_path().parent_path() / "project");
  // Returned as a shared const runtime so that several runs, including the eight threads in the
  // last test, can use one instance.
  return std::make_shared<const AgentRuntime>(std::move(runtime));
}

// The per-run task around the loop: rows before, state words after.
std::expected<SessionRunResult, RuntimeError> run_task(RunFixture& f, const std::shared_ptr<const AgentRuntime>& runtime,
                                                       const SessionStartInput& input) {
  // prepare writes the run-input and budget rows for this input before the loop starts.
  f.prepare(input);
  RunHandles handles;
  // Each run gets fresh cancellation, steering and control handles; nothing in these tests
  // triggers them.
  auto result = run_agent_loop(input, runtime, handles.token, handles.steering, handles.control);
  // The same state word goes to both the budget row and the run-input row, depending only on
  // whether the loop returned a result.
  const char* state = result ? "settled" : "failed";
  EXPECT_TRUE(f.store()->set_budget_state(input.session_id, input.run_id, state, base::now_epoch_ms()).has_value());
  EXPECT_TRUE(f.store()->set_run_input_state(input.session_id, input.run_id, state, base::now_epoch_ms()).has_value());
  return result;
}

SessionStartInput input_for(std::string session, std::string run, std::string content) {
  SessionStartInput input;
  input.project_id = std::string(testing::kRunProject);
  input.session_id = std::move(session);
  input.run_id = std::move(run);
  input.content = std::move(content);
  return input;
}

std::vector<std::string> texts(const std::vector<RuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const RuntimeEvent& e : events) out.push_back(json::to_string(runtime_event_value(e)));
  return out;
}

// after lets a later run read only its own events. For example, the second run of a session reads
// from after the first run's last sequence.
std::vector<RuntimeEvent> stored_events(RunFixture& f, const std::string& session, std::uint64_t after = 0) {
  auto events = f.store()->read_events_after(session, after);
  EXPECT_TRUE(events.has_value());
  return events ? *events : std::vector<RuntimeEvent>{};
}

// One checkpoints row. The defaulted == lets whole vectors of rows be compared in one expectation.
struct CheckpointRow {
  std::int64_t sequence;
  std::string phase;
  std::string context_json;
  bool operator==(const CheckpointRow&) const = default;
};

// Rows come back in sequence order. A missing column becomes -1 or "", which cannot match an
// expected row. A step error ends the loop the same way the end of the rows does.
std::vector<CheckpointRow> checkpoint_rows(RunFixture& f, const std::string& session, const std::string& run) {
  auto db = f.raw();
  auto stmt = db.prepare(
      "SELECT sequence, phase, context_json FROM checkpoints WHERE session_id = ?1 AND run_id = ?2 ORDER BY sequence");
  EXPECT_TRUE(stmt.has_value());
  std::vector<CheckpointRow> rows;
  if (!stmt) return rows;
  stmt->bind_all(session, run);
  while (stmt->step().value_or(false)) {
    rows.push_back({stmt->integer(0).value_or(-1), stmt->text(1).value_or(""), stmt->text(2).value_or("")});
  }
  return rows;
}

// Every event committed so far: delivered, projected once, and each causation the event
// before it in its session (the run id for a session's first event).
void expect_delivered_and_chained(RunFixture& f) {
  // Counts events across every session in the store, so the checks cover every run made with this
  // fixture.
  const std::int64_t events = f.query_int("SELECT COUNT(*) FROM runtime_events").value_or(-1);
  EXPECT_GT(events, 0);
  // Every outbox row must be delivered, and there must be as many outbox rows as events: one row
  // per event with none left waiting.
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NOT NULL"), events);
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM projection_outbox"), events);
  auto projection = sqlite::Db::open(projection_store_path(f.store_path()));
  ASSERT_TRUE(projection.has_value());
  // Receipts and projected events must each equal the event count, so no event was projected twice
  // or skipped.
  EXPECT_EQ(projection->query_row("SELECT COUNT(*) FROM projection_receipts")->integer(0).value_or(-1), events);
  EXPECT_EQ(projection->query_row("SELECT COUNT(*) FROM projected_events")->integer(0).value_or(-1), events);
  // Joins each event to the one just before it in its session. A row counts as a mismatch if its
  // causation is neither the previous event's id nor, when there is no previous event, the run id,
  // or if its correlation is not the run id. The first event of a second run in the same session
  // therefore points at the previous run's last event.
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM runtime_events e LEFT JOIN runtime_events p ON p.session_id = "
                        "e.session_id AND p.sequence = e.sequence - 1 WHERE e.causation_id <> COALESCE(p.event_id, "
                        "e.run_id) OR e.correlation_id <> e.run_id"),
            0);
  // A session whose sequences start at 1 and whose maximum equals its count has no gap, given that
  // sequences are distinct within a session.
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM (SELECT session_id FROM runtime_events GROUP BY session_id "
                        "HAVING MIN(sequence) <> 1 OR MAX(sequence) <> COUNT(*))"),
            0);
}

// The trail of a run that takes one text-only pass, with checkpoint events shown by phase. In a
// fresh session the checkpoints sit at sequences 1, 3, 9, 10 and 12.
const std::vector<std::string> kTextRunTrail = {
    "checkpoint.created(planned)",
    "session.started",
    "checkpoint.created(sampling)",
    "turn.started",
    "context.compiled",
    "budget.model.reserved",
    "message.delta",
    "budget.model.settled",
    "checkpoint.created(result_committing)",
    "checkpoint.created(projecting)",
    "session.settled",
    "checkpoint.created(settled)",
};

// The members a message carries when it is not a tool call, spliced into the expected transcript
// JSON.
constexpr std::string_view kNullMembers =
    R"("toolCallId":null,"toolName":null,"toolArguments":null,"isError":false,"resources":[],)";

TEST(RunFixtureTest, ASimplePromptSettlesWithItsRecordsWorkedOutByHand) {
  RunFixture f;
  auto runtime = fixture_runtime(f);
  SessionStartInput input = f.input("hi");
  // The system prompt "S" becomes the first transcript message, ahead of the user's "hi".
  input.system_prompt = "S";
  input.context_versions.persona = "persona_1";
  auto result = run_task(f, runtime, input);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());

  EXPECT_EQ(event_trail(result->events), kTextRunTrail);
  const auto& events = result->events;
  EXPECT_EQ(payload_text(*find_event(events, "session.started")),
            R"({"agentSession":null,"contextVersions":{"persona":"persona_1","policy":"","projectProfile":"",)"
            R"("skillSet":"","toolGrant":""},"effectiveThinkingMode":"auto","modelId":"captured-model",)"
            R"("providerId":"captured","recovery":null,"requestedThinkingMode":"auto","sessionBudget":null})");
  // 92416 is the context budget and 93 is the calibrated estimate of the two messages. Both
  // messages are retained, so the before and after counts match.
  EXPECT_EQ(payload_text(*find_event(events, "context.compiled")),
            R"({"accounting":{"budgetTokens":92416,"exact":false,"inputTokensAfter":93,"inputTokensBefore":93,)"
            R"("pinnedMessages":2,"tokenizerId":"zavik-calibrated-text-v1"},"modelCallId":"modelcall_run_one_1",)"
            R"("retainedMessages":2,"turnId":"turn_run_one_1"})");
  // The reservation covers 92416 input plus 16384 output tokens, 108800 in all. Its cost is 92416
  // × 1.0 + 16384 × 3.0 = 92416 + 49152 = 141568 micro-USD.
  EXPECT_EQ(payload_text(*find_event(events, "budget.model.reserved")),
            R"({"costMicrousd":141568,"modelCallId":"modelcall_run_one_1","tokens":108800,"turnId":"turn_run_one_1"})");
  EXPECT_EQ(payload_text(*find_event(events, "message.delta")),
            R"({"content":"captured: hi","delta":"captured: hi","modelCallId":"modelcall_run_one_1",)"
            R"("turnId":"turn_run_one_1"})");
  // Settled from the reported usage: 3 in × 1.0 + 3 out × 3.0 = 12 micro-USD, shown in
  // session.settled as costUsd "0.000012".
  EXPECT_EQ(payload_text(*find_event(events, "budget.model.settled")),
            R"({"costMicrousd":12,"inputTokens":3,"modelCallId":"modelcall_run_one_1","outputTokens":3,)"
            R"("turnId":"turn_run_one_1"})");
  EXPECT_EQ(payload_text(*find_event(events, "session.settled")),
            R"({"modelCallId":"modelcall_run_one_1","stopReason":"end_turn","turnId":"turn_run_one_1",)"
            R"("usage":{"costUsd":"0.000012","inputTokens":3,"outputTokens":3}})");
  // The store lifts the pass's ids into the event's own fields.
  EXPECT_EQ(find_event(events, "message.delta")->turn_id, "turn_run_one_1");
  EXPECT_EQ(find_event(events, "message.delta")->model_call_id, "modelcall_run_one_1");

  const std::string ids = R"({"modelCallId":"modelcall_run_one_1","turnId":"turn_run_one_1"})";
  // Checkpoint sequences match their places in the trail. The planned checkpoint has no ids yet,
  // and only the sampling checkpoint adds the pass number to them.
  EXPECT_EQ(checkpoint_rows(f, "session_run", "run_one"),
            (std::vector<CheckpointRow>{
                {1, "planned", "{}"},
                {3, "sampling", R"({"modelCallId":"modelcall_run_one_1","pass":1,"turnId":"turn_run_one_1"})"},
                {9, "result_committing", ids},
                {10, "projecting", ids},
                {12, "settled", ids},
            }));
  // Only the assistant message names a model; the system and user messages carry modelId null.
  EXPECT_EQ(f.query_text("SELECT messages_json FROM sessions WHERE session_id = 'session_run'"),
            std::string(R"([{"role":"system","content":"S",)") + std::string(kNullMembers) +
                R"("modelId":null,"continuation":null},{"role":"user","content":"hi",)" + std::string(kNullMembers) +
                R"("modelId":null,"continuation":null},{"role":"assistant","content":"captured: hi",)" +
                std::string(kNullMembers) + R"("modelId":"captured-model","continuation":null}])");
  // The default budget less what the call used: 3 + 3 tokens, 12 micro-USD, no tool call.
  EXPECT_EQ(f.budget_row(), (RunFixture::BudgetRow{127994, 9999988, 64, "settled"}));
  EXPECT_EQ(f.query_text("SELECT state FROM session_run_inputs WHERE run_id = 'run_one'"), "settled");

  EXPECT_EQ(result->session_id, "session_run");
  EXPECT_EQ(result->run_id, "run_one");
  EXPECT_EQ(result->final_text, "captured: hi");
  EXPECT_EQ(json::to_string(run_usage_value(result->usage)),
            R"({"costUsd":"0.000012","inputTokens":3,"outputTokens":3})");
  // The returned list, the sink's record and the stored log agree event for event.
  EXPECT_EQ(texts(result->events), texts(f.sink()->events()));
  EXPECT_EQ(texts(result->events), texts(stored_events(f, "session_run")));
  expect_delivered_and_chained(f);
}

TEST(RunFixtureTest, AToolCallTakesTheModelThroughTwoPasses) {
  RunFixture f;
  auto runtime = fixture_runtime(f);
  SessionStartInput input = input_for("session_tool", "run_tool", "please use tool");
  // The limits are 200000 tokens, a cost limit of 0, 60000 ms of wall time and 5 tool calls, as
  // echoed in the sessionBudget member of session.started.
  input.session_budget = SessionBudget{200000, 0, 60000, 5};
  auto result = run_task(f, runtime, input);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());

  // There are 24 events. Pass 1 ends in a tool call with no message.delta, the tool goes through
  // preflight, executing and committing, and pass 2 gives the answer.
  EXPECT_EQ(event_trail(result->events),
            (std::vector<std::string>{
                "checkpoint.created(planned)", "session.started",
                // pass 1: the tool call, no text
                "checkpoint.created(sampling)", "turn.started", "context.compiled", "budget.model.reserved",
                "budget.model.settled",
                // its tool call
                "budget.tool.reserved", "checkpoint.created(preflight)", "tool.started",
                "checkpoint.created(tool_executing)", "checkpoint.created(result_committing)", "tool.completed",
                "checkpoint.created(projecting)",
                // pass 2: the answer
                "checkpoint.created(sampling)", "turn.started", "context.compiled", "budget.model.reserved",
                "message.delta", "budget.model.settled", "checkpoint.created(result_committing)",
                "checkpoint.created(projecting)", "session.settled", "checkpoint.created(settled)"}));
  const auto& events = result->events;
  EXPECT_EQ(payload_text(*find_event(events, "session.started")),
            R"({"agentSession":null,"contextVersions":{"persona":"","policy":"","projectProfile":"","skillSet":"",)"
            R"("toolGrant":""},"effectiveThinkingMode":"auto","modelId":"captured-model","providerId":"captured",)"
            R"("recovery":null,"requestedThinkingMode":"auto","sessionBudget":{"costMicrousd":0,"tokens":200000,)"
            R"("toolCalls":5,"wallMs":60000}})");
  // Pass 1 reports 3 in and 1 out, costing 3 × 1.0 + 1 × 3.0 = 6 micro-USD.
  EXPECT_EQ(payload_text(*find_event(events, "budget.model.settled")),
            R"({"costMicrousd":6,"inputTokens":3,"modelCallId":"modelcall_run_tool_1","outputTokens":1,)"
            R"("turnId":"turn_run_tool_1"})");
  EXPECT_EQ(payload_text(*find_event(events, "budget.tool.reserved")),
            R"({"modelCallId":"modelcall_run_tool_1","toolArguments":{"text":"fixture evidence"},)"
            R"("toolCallId":"toolcall_fixture_01","toolName":"fixture_read","turnId":"turn_run_tool_1"})");
  EXPECT_EQ(payload_text(*find_event(events, "tool.started")),
            R"({"arguments":{"text":"fixture evidence"},"modelCallId":"modelcall_run_tool_1",)"
            R"("toolCallId":"toolcall_fixture_01","toolName":"fixture_read","turnId":"turn_run_tool_1"})");
  EXPECT_EQ(payload_text(*find_event(events, "tool.completed")),
            R"({"content":"fixture evidence","governance":[],"isError":false,"modelCallId":"modelcall_run_tool_1",)"
            R"("toolCallId":"toolcall_fixture_01","toolName":"fixture_read","turnId":"turn_run_tool_1"})");
  EXPECT_EQ(find_event(events, "tool.completed")->tool_call_id, "toolcall_fixture_01");
  // Totals over both passes are 3 + 3 = 6 tokens in, 1 + 3 = 4 tokens out, and 6 + 12 = 18
  // micro-USD.
  EXPECT_EQ(payload_text(*find_event(events, "session.settled")),
            R"({"modelCallId":"modelcall_run_tool_2","stopReason":"end_turn","turnId":"turn_run_tool_2",)"
            R"("usage":{"costUsd":"0.000018","inputTokens":6,"outputTokens":4}})");
  // The second pass sees the call and its result: 168 estimated tokens in three messages.
  std::vector<std::string> compiled;
  // Collects the context.compiled payloads in trail order, one per pass.
  for (const RuntimeEvent& e : events) {
    if (e.event_type == "context.compiled") compiled.push_back(payload_text(e));
  }
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_EQ(compiled[1],
            R"({"accounting":{"budgetTokens":92416,"exact":false,"inputTokensAfter":168,"inputTokensBefore":168,)"
            R"("pinnedMessages":2,"tokenizerId":"zavik-calibrated-text-v1"},"modelCallId":"modelcall_run_tool_2",)"
            R"("retainedMessages":3,"turnId":"turn_run_tool_2"})");

  // The preflight, tool_executing and result_committing checkpoints share this context. The
  // projecting checkpoint at 14 comes after tool.completed and keeps only the ids and the tool
  // name.
  const std::string tool_context =
      R"({"idempotency":null,"modelCallId":"modelcall_run_tool_1","recovery":null,"sideEffect":null,)"
      R"("toolArguments":{"text":"fixture evidence"},"toolCallId":"toolcall_fixture_01","toolName":"fixture_read",)"
      R"("turnId":"turn_run_tool_1"})";
  const std::string ids2 = R"({"modelCallId":"modelcall_run_tool_2","turnId":"turn_run_tool_2"})";
  EXPECT_EQ(checkpoint_rows(f, "session_tool", "run_tool"),
            (std::vector<CheckpointRow>{
                {1, "planned", "{}"},
                {3, "sampling", R"({"modelCallId":"modelcall_run_tool_1","pass":1,"turnId":"turn_run_tool_1"})"},
                {9, "preflight", tool_context},
                {11, "tool_executing", tool_context},
                {12, "result_committing", tool_context},
                {14, "projecting",
                 R"({"modelCallId":"modelcall_run_tool_1","toolCallId":"toolcall_fixture_01",)"
                 R"("toolName":"fixture_read","turnId":"turn_run_tool_1"})"},
                {15, "sampling", R"({"modelCallId":"modelcall_run_tool_2","pass":2,"turnId":"turn_run_tool_2"})"},
                {21, "result_committing", ids2},
                {22, "projecting", ids2},
                {24, "settled", ids2},
            }));
  // The assistant's tool-call message has empty content and carries the arguments. The tool
  // message carries the result with toolArguments null.
  EXPECT_EQ(f.query_text("SELECT messages_json FROM sessions WHERE session_id = 'session_tool'"),
            std::string(R"([{"role":"user","content":"please use tool",)") + std::string(kNullMembers) +
                R"("modelId":null,"continuation":null},)"
                R"({"role":"assistant","content":"","toolCallId":"toolcall_fixture_01","toolName":"fixture_read",)"
                R"("toolArguments":{"text":"fixture evidence"},"isError":false,"resources":[],)"
                R"("modelId":"captured-model","continuation":null},)"
                R"({"role":"tool","content":"fixture evidence","toolCallId":"toolcall_fixture_01",)"
                R"("toolName":"fixture_read","toolArguments":null,"isError":false,"resources":[],)"
                R"("modelId":null,"continuation":null},)"
                R"({"role":"assistant","content":"tool result: fixture evidence",)" +
                std::string(kNullMembers) + R"("modelId":"captured-model","continuation":null}])");
  // No cost limit: the cost stays 0; 3 + 1 and 3 + 3 tokens and one tool call used.
  auto db = f.raw();
  auto row = db.query_row(
      "SELECT remaining_tokens, remaining_cost_microusd, remaining_tool_calls, state FROM session_budgets "
      "WHERE session_id = 'session_tool'");
  ASSERT_TRUE(row.has_value());
  // 200000 − (3 + 1) − (3 + 3) = 199990 tokens, and 5 − 1 = 4 tool calls.
  EXPECT_EQ(row->integer(0).value_or(-1), 199990);
  EXPECT_EQ(row->integer(1).value_or(-1), 0);
  EXPECT_EQ(row->integer(2).value_or(-1), 4);
  EXPECT_EQ(row->text(3).value_or(""), "settled");
  EXPECT_EQ(result->final_text, "tool result: fixture evidence");
  EXPECT_EQ(texts(result->events), texts(f.sink()->events()));
  EXPECT_EQ(texts(result->events), texts(stored_events(f, "session_tool")));
  expect_delivered_and_chained(f);
}

TEST(RunFixtureTest, ASecondRunOfTheSessionContinuesItsTranscriptAndLog) {
  RunFixture f;
  auto runtime = fixture_runtime(f);
  SessionStartInput first = f.input("hi");
  first.system_prompt = "S";
  first.context_versions.persona = "persona_1";
  // second is copied from first, so it carries this initial message too, yet the transcript
  // checked below holds it only once.
  first.initial_messages = {queued_user_message("ignored later")};
  ASSERT_TRUE(run_task(f, runtime, first).has_value());
  // The sink is shared by both runs. Its size at this point is the number of events from the first
  // run.
  const std::size_t first_events = f.sink()->events().size();

  SessionStartInput second = first;
  second.run_id = "run_two";
  second.content = "again";
  auto result = run_task(f, runtime, second);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  // Unchanged versions: no rebase, no second copy of the initial messages, one new user message.
  EXPECT_EQ(event_trail(result->events), kTextRunTrail);
  // The second run's first event is numbered right after the first run's last event, and its
  // causation is that last event.
  EXPECT_EQ(result->events.front().sequence, first_events + 1);
  EXPECT_EQ(result->events.front().causation_id, f.sink()->events()[first_events - 1].event_id);
  // 241 estimated tokens over five retained messages: S, the initial message, hi, the first answer
  // and "again".
  EXPECT_EQ(payload_text(*find_event(result->events, "context.compiled")),
            R"({"accounting":{"budgetTokens":92416,"exact":false,"inputTokensAfter":241,"inputTokensBefore":241,)"
            R"("pinnedMessages":2,"tokenizerId":"zavik-calibrated-text-v1"},"modelCallId":"modelcall_run_two_1",)"
            R"("retainedMessages":5,"turnId":"turn_run_two_1"})");
  auto transcript = f.store()->load_session_messages("session_run");
  ASSERT_TRUE(transcript.has_value());
  std::vector<std::string> contents;
  for (const RuntimeMessage& m : *transcript) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"S", "ignored later", "hi", "captured: hi", "again",
                                                "captured: again"}));
  EXPECT_EQ(result->final_text, "captured: again");
  // Each run settles its own budget row.
  EXPECT_EQ(f.budget_row("run_one"), (RunFixture::BudgetRow{127994, 9999988, 64, "settled"}));
  EXPECT_EQ(f.budget_row("run_two"), (RunFixture::BudgetRow{127994, 9999988, 64, "settled"}));
  // Reading from after first_events returns only the second run's events.
  EXPECT_EQ(texts(result->events), texts(stored_events(f, "session_run", first_events)));
  expect_delivered_and_chained(f);
}

TEST(RunFixtureTest, ARequiredCallIsScheduledWhenTheModelMakesNone) {
  RunFixture f;
  auto runtime = fixture_runtime(f);
  SessionStartInput input = input_for("session_req", "run_req", "hi");
  json::Object arguments;
  arguments.insert("text", json::Value("required evidence"));
  // One required call of fixture_read with a single text argument.
  input.required_tool_calls = {RequiredToolCall{"fixture_read", {json::Value(std::move(arguments))}}};
  auto result = run_task(f, runtime, input);
  ASSERT_TRUE(result.has_value()) << format_runtime_error(result.error());
  // The model answers pass 1 with text and no call, so the required call is scheduled after that
  // message.delta and runs before pass 2.
  EXPECT_EQ(event_trail(result->events),
            (std::vector<std::string>{
                "checkpoint.created(planned)", "session.started", "checkpoint.created(sampling)", "turn.started",
                "context.compiled", "budget.model.reserved", "message.delta", "required_tool.scheduled",
                "budget.model.settled", "budget.tool.reserved", "checkpoint.created(preflight)", "tool.started",
                "checkpoint.created(tool_executing)", "checkpoint.created(result_committing)", "tool.completed",
                "checkpoint.created(projecting)", "checkpoint.created(sampling)", "turn.started", "context.compiled",
                "budget.model.reserved", "message.delta", "budget.model.settled",
                "checkpoint.created(result_committing)", "checkpoint.created(projecting)", "session.settled",
                "checkpoint.created(settled)"}));
  EXPECT_EQ(payload_text(*find_event(result->events, "required_tool.scheduled")),
            R"({"modelCallId":"modelcall_run_req_1","toolCallId":"required_run_req_1_1","toolName":"fixture_read",)"
            R"("turnId":"turn_run_req_1"})");
  EXPECT_EQ(payload_text(*find_event(result->events, "tool.completed")),
            R"({"content":"required evidence","governance":[],"isError":false,"modelCallId":"modelcall_run_req_1",)"
            R"("toolCallId":"required_run_req_1_1","toolName":"fixture_read","turnId":"turn_run_req_1"})");
  // The scheduled call's assistant message carries the pass's answer; the model then answers
  // from the tool result, which leaves 169 estimated tokens.
  EXPECT_NE(payload_text(result->events[18]).find(R"("inputTokensBefore":169)"), std::string::npos);
  EXPECT_EQ(result->final_text, "tool result: required evidence");
  // Two text passes of 3 in and 3 out each give 6 and 6 tokens and 12 + 12 = 24 micro-USD.
  EXPECT_EQ(json::to_string(run_usage_value(result->usage)),
            R"({"costUsd":"0.000024","inputTokens":6,"outputTokens":6})");
  expect_delivered_and_chained(f);
}

TEST(RunFixtureTest, EightRunsOnEightThreadsShareOneRuntime) {
  RunFixture f;
  auto runtime = fixture_runtime(f);
  constexpr int kRuns = 8;
  std::vector<SessionStartInput> inputs;
  for (int i = 0; i < kRuns; ++i) {
    // Even-numbered runs ask for a tool and produce 24 events. Odd-numbered runs take the 12-event
    // text trail, each with distinct content.
    inputs.push_back(input_for("session_par_" + std::to_string(i), "run_par_" + std::to_string(i),
                               i % 2 == 0 ? "please use tool" : "hi " + std::to_string(i)));
    // Every run's rows are prepared on the main thread before any thread starts. These runs skip
    // run_task, so no state words are written afterwards.
    f.prepare(inputs.back());
  }
  // Each slot starts as a cancelled error and is replaced by its own thread's result. A thread
  // that never wrote its slot would therefore fail the check below.
  std::vector<std::expected<SessionRunResult, RuntimeError>> results(kRuns, std::unexpected(RuntimeError::cancelled()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // i is captured by value and each thread writes only results[i], so no two threads touch the
    // same slot.
    threads.emplace_back([&, i] {
      RunHandles handles;
      results[i] = run_agent_loop(inputs[i], runtime, handles.token, handles.steering, handles.control);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << format_runtime_error(results[i].error());
    EXPECT_EQ(results[i]->events.size(), i % 2 == 0 ? 24u : 12u);
    EXPECT_EQ(results[i]->final_text, i % 2 == 0 ? "tool result: fixture evidence" : "captured: hi " + std::to_string(i));
    // Each run's list is its own session's log, numbered from 1 without a gap.
    for (std::size_t k = 0; k < results[i]->events.size(); ++k) {
      EXPECT_EQ(results[i]->events[k].sequence, k + 1);
      EXPECT_EQ(results[i]->events[k].session_id, inputs[i].session_id);
    }
    EXPECT_EQ(texts(results[i]->events), texts(stored_events(f, inputs[i].session_id)));
  }
  // The shared sink receives every run's events: 4 × 24 + 4 × 12 = 144.
  EXPECT_EQ(f.sink()->events().size(), 4u * 24 + 4u * 12);
  expect_delivered_and_chained(f);
}

}  // namespace
}  // namespace zavik::runtime
