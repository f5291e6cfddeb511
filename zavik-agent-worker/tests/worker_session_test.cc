// Whole sessions through the real worker binary with the fixture model and tools, on a real
// store: every frame a committed event (byte for byte what the store holds), the reply holding
// the same events, replay, resume and the rows a run leaves; then runs that end otherwise, each
// with its reply class, its state words and its one stderr line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.h"
#include "session_support.h"
#include "zavik/runtime/runtime_event.h"
#include "zavik/runtime/session_store.h"

namespace zavik::worker::testing {
namespace {

std::string events_text(const std::vector<runtime::RuntimeEvent>& events) {
  return json::to_string(runtime::runtime_event_list_value(events));
}

// What the host sees of a one-pass fixture session on "hello": each event's type and payload.
const std::vector<std::pair<std::string, std::string>> kHelloEvents = {
    {"checkpoint.created", R"({"phase":"planned"})"},
    {"session.started",
     R"({"agentSession":null,"contextVersions":{"persona":"","policy":"","projectProfile":"","skillSet":"",)"
     R"("toolGrant":""},"effectiveThinkingMode":"auto","modelId":"captured-model","providerId":"captured",)"
     R"("recovery":null,"requestedThinkingMode":"auto","sessionBudget":null})"},
    {"checkpoint.created", R"({"phase":"sampling"})"},
    {"turn.started", R"({"modelCallId":"modelcall_run_1_1","pass":1,"turnId":"turn_run_1_1"})"},
    {"context.compiled",
     R"({"accounting":{"budgetTokens":92416,"exact":false,"inputTokensAfter":47,"inputTokensBefore":47,)"
     R"("pinnedMessages":1,"tokenizerId":"zavik-calibrated-text-v1"},"modelCallId":"modelcall_run_1_1",)"
     R"("retainedMessages":1,"turnId":"turn_run_1_1"})"},
    {"budget.model.reserved",
     R"({"costMicrousd":141568,"modelCallId":"modelcall_run_1_1","tokens":108800,"turnId":"turn_run_1_1"})"},
    {"message.delta",
     R"({"content":"captured: hello","delta":"captured: hello","modelCallId":"modelcall_run_1_1",)"
     R"("turnId":"turn_run_1_1"})"},
    {"budget.model.settled",
     R"({"costMicrousd":12,"inputTokens":3,"modelCallId":"modelcall_run_1_1","outputTokens":3,)"
     R"("turnId":"turn_run_1_1"})"},
    {"checkpoint.created", R"({"phase":"result_committing"})"},
    {"checkpoint.created", R"({"phase":"projecting"})"},
    {"session.settled",
     R"({"modelCallId":"modelcall_run_1_1","stopReason":"end_turn","turnId":"turn_run_1_1",)"
     R"("usage":{"costUsd":"0.000012","inputTokens":3,"outputTokens":3}})"},
    {"checkpoint.created", R"({"phase":"settled"})"},
};

bool is_event_id(const std::string& id) {
  if (id.size() != 36 || !id.starts_with("evt_")) return false;
  return id.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

TEST(WorkerSession, AFixtureSessionFrameByFrame) {
  WorkerSandbox sb;
  SessionHost host(sb);
  const std::string reply = host.call("s-1", "session.start", start_params("session_1", "run_1", "hello"));

  StoreView store(sb.store);
  const auto events = store.events("session_1");
  ASSERT_EQ(events.size(), kHelloEvents.size());
  ASSERT_EQ(host.seen.size(), kHelloEvents.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const runtime::RuntimeEvent& e = events[i];
    // The frame is the committed event, member for member, in the frame's order.
    EXPECT_EQ(host.seen[i], frame_of(e));
    EXPECT_TRUE(host.seen[i].starts_with(R"({"kind":"event","protocolVersion":"zavik.agent/v1","eventId":")"));
    EXPECT_EQ(e.sequence, i + 1);
    EXPECT_EQ(e.causation_id, i == 0 ? "run_1" : events[i - 1].event_id);
    EXPECT_EQ(e.correlation_id, "run_1");
    EXPECT_TRUE(is_event_id(e.event_id)) << e.event_id;
    EXPECT_EQ(e.scope_id, "proj-1");
    EXPECT_EQ(e.worker_instance_id, "worker-1");
    EXPECT_EQ(e.session_id, "session_1");
    EXPECT_EQ(e.run_id, "run_1");
    EXPECT_EQ(e.event_type, kHelloEvents[i].first);
    EXPECT_EQ(json::to_string(e.payload), kHelloEvents[i].second);
    // The pass's ids are lifted into the event's own members.
    const bool in_pass = e.payload.get("turnId") != nullptr;
    EXPECT_EQ(e.turn_id, in_pass ? std::optional<std::string>("turn_run_1_1") : std::nullopt);
    EXPECT_EQ(e.model_call_id, in_pass ? std::optional<std::string>("modelcall_run_1_1") : std::nullopt);
    EXPECT_EQ(e.tool_call_id, std::nullopt);
    EXPECT_EQ(e.idempotency_key, std::nullopt);
  }
  // The reply comes last and holds the same events.
  EXPECT_EQ(reply, R"({"id":"s-1","jsonrpc":"2.0","result":{"events":)" + events_text(events) +
                       R"(,"finalText":"captured: hello","runId":"run_1","sessionId":"session_1",)"
                       R"("usage":{"costUsd":"0.000012","inputTokens":3,"outputTokens":3}}})");

  // Replay from the start, from the end (nothing), and past the end (the store's refusal).
  EXPECT_EQ(host.call("r-0", "events.replay", R"({"sessionId":"session_1","afterSequence":0})"),
            R"({"id":"r-0","jsonrpc":"2.0","result":{"events":)" + events_text(events) + "}}");
  EXPECT_EQ(host.call("r-12", "events.replay", R"({"sessionId":"session_1","afterSequence":12})"),
            R"({"id":"r-12","jsonrpc":"2.0","result":{"events":[]}})");
  EXPECT_EQ(host.call("r-13", "events.replay", R"({"sessionId":"session_1","afterSequence":13})"),
            R"({"error":{"class":"session_store_error","code":-32000,)"
            R"("message":"session store binding does not match worker scope","retryable":false},)"
            R"("id":"r-13","jsonrpc":"2.0"})");
  EXPECT_EQ(host.call("r-5", "events.replay", R"({"sessionId":"session_1","afterSequence":10})"),
            R"({"id":"r-5","jsonrpc":"2.0","result":{"events":)" +
                events_text(std::vector<runtime::RuntimeEvent>(events.begin() + 10, events.end())) + "}}");

  EXPECT_EQ(host.call("m-1", "session.resume", R"({"sessionId":"session_1"})"),
            R"({"id":"m-1","jsonrpc":"2.0","result":{"events":)" + events_text(events) +
                R"(,"state":{"highWaterSequence":12,"lastMessage":"captured: hello","pendingFollowups":[],)"
                R"("phase":"settled","sessionId":"session_1","terminalEvent":"session.settled",)"
                R"("usage":{"costUsd":"0.000012","inputTokens":3,"outputTokens":3}}}})");
  // A settled session has nothing to recover.
  EXPECT_EQ(host.call("i-1", "recovery.inspect"), R"({"id":"i-1","jsonrpc":"2.0","result":{"assessments":[]}})");
  // No frame came besides the twelve events and the replies.
  EXPECT_EQ(host.seen.size(), kHelloEvents.size());

  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(host.process().stderr_text(), "");
  StoreView after(sb.store);
  EXPECT_EQ(after.run_state("session_1", "run_1"), "settled");
  EXPECT_EQ(after.budget_state("session_1", "run_1"), "settled");
  // The default budget less the one model call (3 + 3 tokens, 12 micro-USD).
  EXPECT_EQ(after.count("SELECT remaining_tokens FROM session_budgets"), 127994);
  EXPECT_EQ(after.count("SELECT remaining_cost_microusd FROM session_budgets"), 9999988);
  EXPECT_EQ(after.count("SELECT COUNT(*) FROM projection_outbox WHERE delivered_at_ms IS NOT NULL"), 12);
  EXPECT_EQ(after.count("SELECT COUNT(*) FROM projection_outbox"), 12);
  EXPECT_EQ(projected_count(sb.store, "session_1"), 12);
}

// A store holding the schema (and any trigger `sql` adds), made before the worker starts.
void prepare_store(const WorkerSandbox& sb, std::string_view sql) {
  auto store = runtime::open_session_store(sb.store, "proj-1", sb.fingerprint, "worker-1");
  ASSERT_TRUE(store.has_value()) << store.error().text();
  if (sql.empty()) return;
  auto done = (*store)->with_connection([&](runtime::sqlite::Db& db) -> std::expected<void, runtime::StoreError> {
    if (auto r = db.execute_batch(sql); !r) return std::unexpected(runtime::store_error(r.error()));
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

TEST(WorkerSession, HowRunsEnd) {
  struct Case {
    const char* name;
    std::string params;
    std::string trigger;       // added to the store before the worker starts
    const char* error_class;   // nullptr: the run settles
    const char* run_state;     // "" when the row is missing
    const char* budget_state;
    std::int64_t events;
    std::string stderr_line;
  };
  const Case cases[] = {
      {"a tool call and a second pass", start_params("s", "run_1", "please use tool"), "", nullptr, "settled",
       "settled", 24, ""},
      {"a budget the first reservation does not fit",
       start_params("s", "run_1", "hello",
                    R"("sessionBudget":{"tokens":1000,"costMicrousd":0,"wallMs":60000,"toolCalls":1})"),
       "", "session_budget", "needs_attention", "needs_attention", 5,
       "agent run failed: session budget is unavailable or exceeded\n"},
      {"a tool outside the allowed ids",
       start_params("s", "run_1", "use tool", R"("allowedToolIds":["other_tool"])"), "", "tool_not_allowed",
       "failed", "failed", 9, "agent run failed: tool is outside the Session permission grant: fixture_read\n"},
      {"a recovery with nothing stored to recover",
       start_params("s", "run_1", "hello",
                    R"("recovery":{"sourceRunId":"run_0","sourceSequence":1,"mode":"resume_model","toolCall":null})"),
       "", "recovery_unavailable", "failed", "failed", 1,
       "agent run failed: recovery context is unavailable or unsafe\n"},
      // A settled run whose final state word cannot be written: the result is lost and the run
      // input keeps "active" (its state word is not attempted).
      {"the settled state word refused", start_params("s", "run_1", "hello"),
       "CREATE TRIGGER refuse_settle BEFORE UPDATE OF state ON session_budgets WHEN NEW.state = 'settled' "
       "BEGIN SELECT RAISE(ABORT, 'settle refused'); END;",
       "session_store_error", "active", "active", 12, "agent run failed: settle refused\n"},
      // The budget row cannot be stored: the run never starts.
      {"the budget row refused", start_params("s", "run_1", "hello"),
       "CREATE TRIGGER refuse_budget BEFORE INSERT ON session_budgets BEGIN SELECT RAISE(ABORT, 'no budget'); END;",
       "session_store_error", "active", "", 0, "agent run failed: no budget\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerSandbox sb;
    prepare_store(sb, c.trigger);
    SessionHost host(sb);
    const std::string reply = host.call("s-1", "session.start", c.params);
    const auto frames = host.seen;
    if (c.error_class == nullptr) {
      EXPECT_TRUE(reply.starts_with(R"({"id":"s-1","jsonrpc":"2.0","result":{"events":[)")) << reply;
      EXPECT_EQ(reply.find(R"("error")"), std::string::npos);
    } else {
      EXPECT_EQ(reply, std::string(R"({"error":{"class":")") + c.error_class +
                           R"(","code":-32010,"message":"agent run failed","retryable":false},"id":"s-1",)"
                           R"("jsonrpc":"2.0"})");
    }
    // The same session id starts again at once: its place was given back before the reply.
    EXPECT_EQ(host.call("s-2", "session.start", start_params("s", "run_2", "again")).find(R"("duplicate_session")"),
              std::string::npos);
    EXPECT_EQ(host.finish(), 0);
    // One line per failed run (the second run meets the same trigger), none for a settled one.
    EXPECT_EQ(host.process().stderr_text(), c.stderr_line + (c.trigger.empty() ? "" : c.stderr_line));
    StoreView store(sb.store);
    EXPECT_EQ(store.run_state("s", "run_1"), c.run_state);
    EXPECT_EQ(store.budget_state("s", "run_1"), c.budget_state);
    // Every frame of the run is one of its committed events, in order.
    auto events = store.events("s");
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.events));
    ASSERT_GE(events.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], frame_of(events[i])) << i;
  }
}

}  // namespace
}  // namespace zavik::worker::testing
