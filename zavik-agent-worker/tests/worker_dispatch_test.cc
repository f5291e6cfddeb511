// Recovery dispatch through the real worker on stores seeded the way interrupted runs leave
// them: one table over the checkpoint's phase and context (which decide action and boundary),
// with the reply, the dispatch rows and the state words each dispatch leaves; the mode and tool
// call a recovering run gets; the run ids it may take; and the refusals, which write no row and
// leave the interrupted run "active".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "json/writer.h"
#include "session_support.h"
#include "zavik/runtime/session_store.h"

namespace zavik::worker::testing {
namespace {

using runtime::SessionBudget;

constexpr SessionBudget kRoomyBudget{.tokens = 500000, .cost_microusd = 0, .wall_ms = 600000, .tool_calls = 5};

constexpr std::string_view kToolContext =
    R"("toolCallId":"toolcall_fixture_01","toolName":"fixture_read","toolArguments":{"text":"fixture evidence"})";

struct Seed {
  std::string session;
  std::string phase;
  std::string context = "{}";
  bool delta_after = false;
  SessionBudget budget = kRoomyBudget;
  bool tool_calls_used = false;  // the run took every tool call it had
  bool cost_used = false;        // the run reserved all of its cost limit
};

std::shared_ptr<runtime::SessionStore> open_store(const WorkerSandbox& sb) {
  auto store = runtime::open_session_store(sb.store, "proj-1", sb.fingerprint, "worker-1");
  EXPECT_TRUE(store.has_value()) << store.error().text();
  return store ? *store : nullptr;
}

// An interrupted run "run_1": its input, budget and transcript, session.started at sequence 1
// and the checkpoint at sequence 2 (a message.delta at 3 when asked).
void seed(runtime::SessionStore& s, const Seed& seed) {
  const std::uint64_t now = base::now_epoch_ms();
  runtime::SessionStartInput input;
  input.project_id = "proj-1";
  input.session_id = seed.session;
  input.run_id = "run_1";
  input.content = "hello";
  ASSERT_TRUE(s.save_run_input(input, now));
  ASSERT_TRUE(s.create_session_budget(seed.session, "run_1", seed.budget, now));
  runtime::RuntimeMessage user;
  user.role = runtime::MessageRole::User;
  user.content = "hello";
  ASSERT_TRUE(s.save_session_messages(seed.session, {user}));
  ASSERT_TRUE(s.append_runtime_event(seed.session, "run_1", "session.started", json::Value(json::Object())));
  ASSERT_TRUE(s.append_checkpoint_event(seed.session, "run_1", seed.phase, parse(seed.context), now));
  if (seed.delta_after) {
    ASSERT_TRUE(s.append_runtime_event(seed.session, "run_1", "message.delta", parse(R"({"content":"par"})")));
  }
  if (seed.tool_calls_used) {
    for (std::uint64_t i = 0; i < seed.budget.tool_calls; ++i) ASSERT_TRUE(s.consume_tool_call_budget(seed.session, "run_1", now));
  }
  if (seed.cost_used) {
    ASSERT_TRUE(s.reserve_model_budget(seed.session, "run_1", 1, seed.budget.cost_microusd, now));
  }
}

std::string error_reply(std::string_view id, std::string_view error_class, std::string_view message) {
  return std::string(R"({"error":{"class":")") + std::string(error_class) + R"(","code":-32000,"message":)" +
         json_quote(message) + R"(,"retryable":false},"id":)" + json_quote(id) + R"(,"jsonrpc":"2.0"})";
}

// The dispatch rows of a session as "action/state/detail" texts, oldest first.
std::vector<std::string> dispatch_rows(StoreView& store, const std::string& session) {
  std::vector<std::string> rows;
  const std::int64_t n = store.count("SELECT COUNT(*) FROM recovery_dispatches WHERE session_id = '" + session + "'");
  for (std::int64_t i = 0; i < n; ++i) {
    rows.push_back(store.text("SELECT action || '/' || state || '/' || COALESCE(detail, '') FROM recovery_dispatches "
                              "WHERE session_id = '" + session + "' ORDER BY created_at_ms, rowid LIMIT 1 OFFSET " +
                              std::to_string(i)));
  }
  return rows;
}

struct Case {
  Seed seed;
  std::string params_extra;  // more members of the dispatch params
  // The reply: a result object for in-place actions, a run's final text for a recovering run,
  // or an error (class and message).
  std::string result;
  std::string final_text;
  std::string error_class;
  std::string error_message;
  // What the store holds afterwards.
  std::vector<std::string> rows;    // "action/state/detail"; "{run}" stands for the new run id
  std::string source_state;         // the interrupted run's input and budget
  std::string recovery;             // the recovering run's stored "recovery" member ("" when none ran)
};

std::string assessment(const std::string& session, const std::string& phase, const std::string& boundary,
                       const std::string& action, const std::string& context, int sequence = 2) {
  return R"({"action":")" + action + R"(","boundary":")" + boundary + R"(","context":)" + context +
         R"(,"phase":")" + phase + R"(","runId":"run_1","sequence":)" + std::to_string(sequence) +
         R"(,"sessionId":")" + session + R"("})";
}

TEST(WorkerDispatch, EachActionByPhaseAndContext) {
  const std::string tool_ctx = "{" + std::string(kToolContext) + "}";
  const std::string read_only_ctx = R"({"sideEffect":"read_only",)" + std::string(kToolContext) + "}";
  const std::string inspectable_ctx = R"({"idempotency":"inspectable","sideEffect":"external_mutation"})";
  const std::vector<Case> cases = {
      {{"s01", "sampling"}, "", "", "captured: hello", "", "", {"resume/completed/{run}"}, "recovered",
       R"({"mode":"resume_model","sourceRunId":"run_1","sourceSequence":2,"toolCall":null})"},
      // A tool call is taken along when the context has one, even for the model.
      {{"s02", "planned", tool_ctx}, "", "", "captured: hello", "", "", {"resume/completed/{run}"}, "recovered",
       R"({"mode":"resume_model","sourceRunId":"run_1","sourceSequence":2,"toolCall":{"arguments":)"
       R"({"text":"fixture evidence"},"toolCallId":"toolcall_fixture_01","toolName":"fixture_read"}})"},
      {{"s03", "preflight", tool_ctx}, "", "", "tool result: fixture evidence", "", "", {"resume/completed/{run}"},
       "recovered",
       R"({"mode":"resume_tool","sourceRunId":"run_1","sourceSequence":2,"toolCall":{"arguments":)"
       R"({"text":"fixture evidence"},"toolCallId":"toolcall_fixture_01","toolName":"fixture_read"}})"},
      {{"s04", "tool_executing", read_only_ctx}, "", "", "tool result: fixture evidence", "", "",
       {"retry_same_key/completed/{run}"}, "recovered",
       R"({"mode":"retry_tool_same_key","sourceRunId":"run_1","sourceSequence":2,"toolCall":{"arguments":)"
       R"({"text":"fixture evidence"},"toolCallId":"toolcall_fixture_01","toolName":"fixture_read"}})"},
      {{"s05", "result_committing", read_only_ctx}, "", "", "tool result: fixture evidence", "", "",
       {"retry_same_key/completed/{run}"}, "recovered",
       R"({"mode":"retry_tool_same_key","sourceRunId":"run_1","sourceSequence":2,"toolCall":{"arguments":)"
       R"({"text":"fixture evidence"},"toolCallId":"toolcall_fixture_01","toolName":"fixture_read"}})"},
      {{"s06", "tool_executing"}, "",
       R"({"assessment":)" + assessment("s06", "tool_executing", "during_tool_execution", "needs_attention", "{}") +
           R"(,"status":"needs_attention"})",
       "", "", "", {"needs_attention/needs_attention/automatic retry is unsafe for this checkpoint"}, "active", ""},
      {{"s07", "tool_executing", inspectable_ctx}, "",
       R"({"assessment":)" +
           assessment("s07", "tool_executing", "during_tool_execution", "inspect_then_decide", inspectable_ctx) +
           R"(,"status":"needs_attention"})",
       "", "", "", {"inspect_then_decide/needs_attention/automatic retry is unsafe for this checkpoint"}, "active", ""},
      {{"s08", "sampling", "{}", true}, "",
       R"({"assessment":)" + assessment("s08", "sampling", "partial_model_stream", "needs_attention", "{}") +
           R"(,"status":"needs_attention"})",
       "", "", "", {"needs_attention/needs_attention/automatic retry is unsafe for this checkpoint"}, "active", ""},
      // Refusals: no row, the interrupted run stays active.
      {{"s09", "preflight"}, "", "", "", "invalid_request",
       "request was malformed: exact recovery ToolCall is unavailable", {}, "active", ""},
      {{"s10", "preflight", R"({"toolCallId":"t","toolArguments":{}})"}, "", "", "", "invalid_request",
       "request was malformed: recovery toolName is unavailable", {}, "active", ""},
      {{"s11", "preflight", R"({"toolCallId":"t","toolName":"fixture_read"})"}, "", "", "", "invalid_request",
       "request was malformed: recovery toolArguments are unavailable", {}, "active", ""},
      // A budget that cannot pay for a recovering run (no tool call left; a cost limit used up,
      // which is no limit to hand on) is not offered a resume: it needs attention.
      {{"s12", "sampling", "{}", false, {.tokens = 500000, .cost_microusd = 0, .wall_ms = 600000, .tool_calls = 2},
        true},
       "",
       R"({"assessment":)" + assessment("s12", "sampling", "before_model_dispatch", "needs_attention", "{}") +
           R"(,"status":"needs_attention"})",
       "", "", "", {"needs_attention/needs_attention/automatic retry is unsafe for this checkpoint"}, "active", ""},
      {{"s13", "sampling", "{}", false,
        {.tokens = 500000, .cost_microusd = 1000, .wall_ms = 600000, .tool_calls = 2}, false, true},
       "",
       R"({"assessment":)" + assessment("s13", "sampling", "before_model_dispatch", "needs_attention", "{}") +
           R"(,"status":"needs_attention"})",
       "", "", "", {"needs_attention/needs_attention/automatic retry is unsafe for this checkpoint"}, "active", ""},
      // Admission refuses the recovering run (its id is the interrupted run's own): the row says
      // why and the interrupted run is active again.
      {{"s14", "sampling"}, R"("runId":"run_1")", "", "", "invalid_request",
       "request was malformed: run id has already been used for this session",
       {"resume/failed/request was malformed: run id has already been used for this session"}, "active", ""},
  };

  WorkerSandbox sb;
  {
    auto store = open_store(sb);
    ASSERT_TRUE(store);
    for (const Case& c : cases) seed(*store, c.seed);
  }
  SessionHost host(sb);
  StoreView view(sb.store);
  int n = 0;
  for (const Case& c : cases) {
    const std::string& s = c.seed.session;
    SCOPED_TRACE(s + " " + c.seed.phase + " " + c.seed.context);
    const std::string id = "d-" + std::to_string(++n);
    const std::string reply =
        host.call(id, "recovery.dispatch",
                  R"({"sessionId":")" + s + "\"" + (c.params_extra.empty() ? "" : "," + c.params_extra) + "}");
    std::string run_id;
    if (!c.result.empty()) {
      EXPECT_EQ(reply, R"({"id":")" + id + R"(","jsonrpc":"2.0","result":)" + c.result + "}");
    } else if (!c.final_text.empty()) {
      json::Value v = parse(reply);
      ASSERT_NE(v.get("result"), nullptr) << reply;
      EXPECT_EQ(v.get("result")->get("finalText")->as_string(), c.final_text);
      run_id = v.get("result")->get("runId")->as_string();
      EXPECT_TRUE(run_id.starts_with("run_recovery_")) << run_id;
      EXPECT_EQ(run_id.size(), 13u + 32u);
      EXPECT_EQ(view.run_state(s, run_id), "settled");
    } else {
      EXPECT_EQ(reply, error_reply(id, c.error_class, c.error_message));
    }
    std::vector<std::string> rows = c.rows;
    for (std::string& r : rows) {
      if (auto at = r.find("{run}"); at != std::string::npos) r.replace(at, 5, run_id);
    }
    EXPECT_EQ(dispatch_rows(view, s), rows);
    EXPECT_EQ(view.run_state(s, "run_1"), c.source_state);
    EXPECT_EQ(view.budget_state(s, "run_1"), c.source_state);
    if (!c.recovery.empty()) {
      json::Value stored =
          parse(view.text("SELECT input_json FROM session_run_inputs WHERE session_id = '" + s + "' AND run_id = '" +
                          run_id + "'"));
      EXPECT_EQ(json::to_string(*stored.get("recovery")), c.recovery);
      // What was left of the interrupted run's budget, its deadline counted anew.
      const json::Value* budget = stored.get("sessionBudget");
      ASSERT_NE(budget, nullptr);
      EXPECT_EQ(budget->get("tokens")->as_u64(), c.seed.budget.tokens);
      EXPECT_EQ(budget->get("toolCalls")->as_u64(), c.seed.budget.tool_calls);
      EXPECT_LE(budget->get("wallMs")->as_u64(), c.seed.budget.wall_ms);
    }
  }
  // A refused dispatch can be made again once its cause is gone: s14 now resumes under a
  // generated id, and its row (same checkpoint, same action) says so. A second needs_attention
  // dispatch rewrites its row too rather than adding one.
  json::Value again = parse(host.call("again-14", "recovery.dispatch", R"({"sessionId":"s14","runId":"abc"})"));
  ASSERT_NE(again.get("result"), nullptr);
  EXPECT_EQ(again.get("result")->get("finalText")->as_string(), "captured: hello");
  EXPECT_EQ(dispatch_rows(view, "s14"),
            std::vector<std::string>{"resume/completed/" + again.get("result")->get("runId")->as_string()});
  EXPECT_EQ(view.run_state("s14", "run_1"), "recovered");
  host.call("again-06", "recovery.dispatch", R"({"sessionId":"s06"})");
  EXPECT_EQ(dispatch_rows(view, "s06").size(), 1u);
  // A dispatched resume leaves nothing to assess: the settled recovering run is the latest.
  EXPECT_EQ(host.call("i", "recovery.inspect").find(R"("sessionId":"s01")"), std::string::npos);
  EXPECT_EQ(host.finish(), 0);
}

TEST(WorkerDispatch, TheRecoveringRunIdComesFromTheRequestOnlyWhenItLooksLikeOne) {
  struct Case {
    std::string run_id;  // the params' member, as JSON
    bool kept;
  };
  const Case cases[] = {
      {R"("run_7")", true},
      {R"("abc")", false},
      {R"("Run_7")", false},
      {json_quote("run_" + std::string(156, 'x')), true},   // 160 bytes
      {json_quote("run_" + std::string(157, 'x')), false},  // 161 bytes
      {"7", false},
  };
  WorkerSandbox sb;
  {
    auto store = open_store(sb);
    ASSERT_TRUE(store);
    for (std::size_t i = 0; i < std::size(cases); ++i) seed(*store, Seed{"s" + std::to_string(i), "sampling"});
  }
  SessionHost host(sb);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].run_id);
    json::Value reply = parse(host.call("d" + std::to_string(i), "recovery.dispatch",
                                        R"({"sessionId":"s)" + std::to_string(i) + R"(","runId":)" + cases[i].run_id + "}"));
    ASSERT_NE(reply.get("result"), nullptr);
    const std::string run_id = reply.get("result")->get("runId")->as_string();
    if (cases[i].kept) {
      EXPECT_EQ(json_quote(run_id), cases[i].run_id);
    } else {
      EXPECT_TRUE(run_id.starts_with("run_recovery_"));
      EXPECT_EQ(run_id.find_first_not_of("0123456789abcdef", 13), std::string::npos) << run_id;
      EXPECT_EQ(run_id.size(), 45u);
    }
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(WorkerDispatch, ReplayProjectionCountsWhatItDelivered) {
  WorkerSandbox sb;
  auto store = open_store(sb);
  ASSERT_TRUE(store);
  seed(*store, Seed{"p1", "projecting"});
  SessionHost host(sb);
  const std::string expected_assessment = assessment("p1", "projecting", "after_commit_before_projection",
                                                     "replay_projection", "{}");
  EXPECT_NE(host.call("i", "recovery.inspect").find(expected_assessment), std::string::npos);
  // Start-up delivered everything seeded; two events appended since are still undelivered.
  ASSERT_TRUE(store->ensure_session_row("other"));
  ASSERT_TRUE(store->append_runtime_event("other", "run_x", "note", json::Value(json::Object())));
  ASSERT_TRUE(store->append_runtime_event("other", "run_x", "note", json::Value(json::Object())));
  EXPECT_EQ(host.call("d1", "recovery.dispatch", R"({"sessionId":"p1"})"),
            R"({"id":"d1","jsonrpc":"2.0","result":{"action":"replay_projection","replayed":2,"status":"completed"}})");
  EXPECT_EQ(host.call("d2", "recovery.dispatch", R"({"sessionId":"p1"})"),
            R"({"id":"d2","jsonrpc":"2.0","result":{"action":"replay_projection","replayed":0,"status":"completed"}})");
  StoreView view(sb.store);
  EXPECT_EQ(dispatch_rows(view, "p1"), std::vector<std::string>{"replay_projection/completed/replayed 0 projection event(s)"});
  EXPECT_EQ(projected_count(sb.store, "other"), 2);
  EXPECT_EQ(host.finish(), 0);
}

// When the "running" row cannot be written the interrupted run is put back, so the dispatch
// can be made again once the store takes rows.
TEST(WorkerDispatch, AStuckRunningRowPutsTheRunBack) {
  WorkerSandbox sb;
  {
    auto store = open_store(sb);
    ASSERT_TRUE(store);
    seed(*store, Seed{"s1", "sampling"});
    auto done = store->with_connection([](runtime::sqlite::Db& db) -> std::expected<void, runtime::StoreError> {
      auto r = db.execute_batch(
          "CREATE TRIGGER refuse_running BEFORE INSERT ON recovery_dispatches WHEN NEW.state = 'running' "
          "BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
      if (!r) return std::unexpected(runtime::store_error(r.error()));
      return {};
    });
    ASSERT_TRUE(done.has_value());
  }
  SessionHost host(sb);
  EXPECT_EQ(host.call("d", "recovery.dispatch", R"({"sessionId":"s1"})"),
            error_reply("d", "session_store_error", "row refused"));
  StoreView view(sb.store);
  EXPECT_EQ(view.run_state("s1", "run_1"), "active");
  EXPECT_EQ(view.budget_state("s1", "run_1"), "active");
  EXPECT_EQ(view.count("SELECT COUNT(*) FROM recovery_dispatches"), 0);
  EXPECT_EQ(view.count("SELECT COUNT(*) FROM session_run_inputs"), 1);
  EXPECT_NE(host.call("i", "recovery.inspect").find(R"("action":"resume")"), std::string::npos);
  EXPECT_EQ(host.finish(), 0);
}

// A recovering run is admitted like any start: with eight sessions running it is refused, the
// row says so, and the interrupted run is active again.
TEST(WorkerDispatch, AFullWorkerRefusesTheRecoveringRun) {
  WorkerSandbox sb;
  {
    auto store = open_store(sb);
    ASSERT_TRUE(store);
    seed(*store, Seed{"interrupted", "sampling"});
  }
  SessionHost host(sb);
  host.hold();
  StoreView view(sb.store);
  for (int i = 1; i <= 8; ++i) {
    const std::string s = "busy" + std::to_string(i);
    host.send("start-" + s, "session.start", start_params(s, "run_1", "hello"));
    ASSERT_TRUE(view.held_at(s, 1)) << s;
  }
  host.send("d", "recovery.dispatch", R"({"sessionId":"interrupted"})");
  EXPECT_EQ(host.read_reply("d"), error_reply("d", "session_capacity", "worker session capacity is exhausted"));
  EXPECT_EQ(dispatch_rows(view, "interrupted"),
            std::vector<std::string>{"resume/failed/worker session capacity is exhausted"});
  EXPECT_EQ(view.run_state("interrupted", "run_1"), "active");
  EXPECT_EQ(view.budget_state("interrupted", "run_1"), "active");
  for (int i = 1; i <= 8; ++i) host.read_reply("start-busy" + std::to_string(i));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace zavik::worker::testing
