// A worker started on a store that holds an interrupted run reports it in health's recovery
// list, as assessed once at start-up.
#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/value.h"
#include "worker_process.h"
#include "zavik/runtime/session_store.h"

namespace zavik::worker::testing {
namespace {

// Seeds the sandbox's store the way an interrupted run leaves it: a sampling checkpoint, then
// either nothing or one streamed delta.
void seed_interrupted_run(const WorkerSandbox& sb, bool streamed) {
  // The store handle lives only until this function returns, so the worker started afterwards
  // finds the rows already written.
  auto store = runtime::open_session_store(sb.store, "proj-1", sb.fingerprint, "worker-1");
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto& s = **store;
  ASSERT_TRUE(s.ensure_session_row("session_1").has_value());
  ASSERT_TRUE(s.append_runtime_event("session_1", "run_1", "session.started", json::Value(json::Object())));
  // session.started takes sequence 1, so this checkpoint is sequence 2. That is the sequence the
  // assessment reports in both cases, even when a delta follows as sequence 3.
  ASSERT_TRUE(s.append_checkpoint_event("session_1", "run_1", "sampling",
                                        json::parse(R"({"turnId":"turn_run_1_1"})").value(), 5000));
  // A delta after the checkpoint means model output had already begun streaming, which turns the
  // verdict from resume into needs_attention.
  if (streamed) {
    ASSERT_TRUE(s.append_runtime_event("session_1", "run_1", "message.delta",
                                       json::parse(R"({"content":"partial"})").value()));
  }
}

TEST(WorkerRecovery, HealthListsTheInterruptedRunWithItsVerdict) {
  struct Case {
    bool streamed;
    const char* boundary;
    const char* action;
  } cases[] = {
      {false, "before_model_dispatch", "resume"},
      {true, "partial_model_stream", "needs_attention"},
  };
  // Each case gets a fresh sandbox and worker, so health reflects only that case's seeded store as
  // assessed at start-up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streamed ? "delta after the checkpoint" : "nothing after the checkpoint");
    WorkerSandbox sb;
    seed_interrupted_run(sb, c.streamed);
    WorkerProcess w({}, sb.env);
    auto init = w.request(sb.initialize_line());
    ASSERT_TRUE(init.has_value());
    // Initialization must succeed before health is asked for.
    ASSERT_NE(init->find("\"result\""), std::string::npos) << *init;
    auto health = w.request(sb.line("h-1", "health", "r-2"));
    ASSERT_TRUE(health.has_value());
    // Keys appear in alphabetical order, and the whole list is matched as a substring of the
    // health reply.
    const std::string expected = std::string(R"("recovery":[{"action":")") + c.action +
                                 R"(","boundary":")" + c.boundary +
                                 R"(","context":{"turnId":"turn_run_1_1"},"phase":"sampling",)"
                                 R"("runId":"run_1","sequence":2,"sessionId":"session_1"}])";
    EXPECT_NE(health->find(expected), std::string::npos) << *health;
    // Closing stdin ends the worker, which must then exit with status 0.
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(), 0);
  }
}

TEST(WorkerRecovery, InspectAssessesTheStoreAfreshWhileHealthKeepsTheStartUpList) {
  WorkerSandbox sb;
  WorkerProcess w({}, sb.env);
  auto init = w.request(sb.initialize_line());
  ASSERT_TRUE(init.has_value());
  ASSERT_NE(init->find("\"result\""), std::string::npos) << *init;
  // The extra "ignored" argument is accepted. An empty store yields an empty assessment list.
  EXPECT_EQ(w.request(sb.line("i-0", "recovery.inspect", "r-0", "\"ignored\"")),
            R"({"id":"i-0","jsonrpc":"2.0","result":{"assessments":[]}})");
  // An interrupted run appears in the store while the worker serves.
  seed_interrupted_run(sb, false);
  // This inspect sees the run seeded after start-up, so it reads the store on each call.
  EXPECT_EQ(w.request(sb.line("i-1", "recovery.inspect", "r-1")),
            R"({"id":"i-1","jsonrpc":"2.0","result":{"assessments":[{"action":"resume",)"
            R"("boundary":"before_model_dispatch","context":{"turnId":"turn_run_1_1"},)"
            R"("phase":"sampling","runId":"run_1","sequence":2,"sessionId":"session_1"}]}})");
  auto health = w.request(sb.line("h-1", "health", "r-2"));
  ASSERT_TRUE(health.has_value());
  // Health still shows the empty list computed at start-up, despite the run now in the store.
  EXPECT_NE(health->find(R"("recovery":[])"), std::string::npos) << *health;
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(), 0);
}

}  // namespace
}  // namespace zavik::worker::testing
