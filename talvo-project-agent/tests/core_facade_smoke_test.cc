/*
 * Tests the read-only facade smoke command in four ways: its JSON reply for the default scenario,
 * that same reply wrapped by the command-line driver, the driver's usage error for any other
 * invocation, and how changed scenarios behave. A changed scenario either aborts with a fixed
 * error text or changes the counts in the reply. talvo_quor_core_facade_smoke runs the default
 * scenario when called with no argument. It can also take a FacadeSmokeScenario from
 * default_facade_smoke_scenario() with one field changed. Replies are compared as serialized text,
 * so member order and spelling are part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_support.h"
#include "json/writer.h"
#include "talvo/shell/core_facade_smoke.h"

namespace talvo::shell {
namespace {

// The exact serialized reply for the default scenario, with members in alphabetical key order. The
// later tests that change one field compare their values against this: budget 900, 5 ledger
// events, policy "Allow".
const std::string kReply =
    R"({"adapterInputBudgetSec":900,"approvals":1,"auditEvents":1,"contextCompiledFiles":2,)"
    R"("contextMemoryRecords":1,"memoryCandidates":1,"memoryCards":1,"notes":[)"
    R"("This explicit read-only Vessa command exercises Quor Core facade methods in memory.",)"
    R"("It does not switch production execution, storage, policy, audit, adapter, verifier, context, engine, )"
    R"(memory, or approval ownership away from Node."],"policyDecision":"Allow","productionOwner":"node_runtime",)"
    R"("resultPackets":1,"runEngineInputRefs":["quor_core_facade_smoke_recipe",)"
    R"("quor_core_smoke_workflow_requirement","smoke_run_0001"],"runEngineInputs":3,"runLedgerEvents":5,)"
    R"("runtimeWired":false,"smoke":"quor_core_facade","storageWritable":true,"verifierResults":1,)"
    R"("workflowWorkUnits":1})";

// Two calls in one process must give the same text, which shows that nothing from the first run
// leaks into the second.
TEST(CoreFacadeSmoke, ReplyIsTheSameTextEveryCall) {
  for (int i = 0; i < 2; ++i) {
    auto reply = talvo_quor_core_facade_smoke();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(json::to_string(*reply), kReply);
  }
}

TEST(CoreFacadeSmoke, DriverAnswersAsTheDispatcherDoes) {
  for (int i = 0; i < 2; ++i) {
    // A PATH that points nowhere shows the smoke reply does not depend on any tool being found.
    // The driver prints a single line: status 200 wrapping the reply as body, then a newline.
    testing::DriverRun run = testing::run_core_command({"talvo_quor_core_facade_smoke"}, "/nonexistent");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, R"({"status":200,"body":)" + kReply + "}\n");
    EXPECT_EQ(run.err, "");
  }
}

// Each invocation must exit with code 2, print nothing on stdout and print the usage line on
// stderr. The cases are no argument, a name differing only in case, an unknown command, an empty
// name, and a valid command with an extra argument. So name matching is exact and only one
// argument is accepted.
TEST(CoreFacadeSmoke, DriverRefusesAnyOtherInvocation) {
  const std::vector<std::vector<std::string>> calls = {
      {},
      {"talvo_quor_core_Status"},
      {"talvo_health"},
      {""},
      {"talvo_quor_core_status", "extra"},
  };
  for (const auto& args : calls) {
    testing::DriverRun run = testing::run_core_command(args, "/nonexistent");
    EXPECT_EQ(run.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: talvo-core-command talvo_quor_core_status|talvo_quor_core_facade_smoke\n");
  }
}

TEST(CoreFacadeSmoke, EachFailedCheckAbortsWithItsText) {
  struct Row {
    const char* what;
    void (*change)(FacadeSmokeScenario&);
    std::string error;
  };
  // Each error text is the name of the failed check, a colon, then a debug-style dump of the core
  // error. A quote inside an id is escaped, so a"b appears as "a\"b".
  const Row rows[] = {
      {"start for another project", [](FacadeSmokeScenario& s) { s.start.project_id = "elsewhere"; },
       R"(workflow facade start is deterministic: ProjectNotFound { project_id: ProjectId("elsewhere") })"},
      {"WorkUnit straight to completed", [](FacadeSmokeScenario& s) { s.unit_transition.to = core::WorkUnitStatus::Completed; },
       "workflow facade WorkUnit transition is deterministic: InvalidWorkUnitTransition { work_unit_id: "
       R"(WorkUnitId("quor_core_smoke_workflow_requirement"), from: Pending, to: Completed })"},
      {"instance to its own status", [](FacadeSmokeScenario& s) { s.instance_transition.to = core::WorkflowStatus::Running; },
       "workflow facade instance transition is deterministic: InvalidWorkflowTransition { workflow_instance_id: "
       R"(WorkflowInstanceId("quor_core_smoke_workflow"), from: Running, to: Running })"},
      {"unknown instance", [](FacadeSmokeScenario& s) { s.instance_transition.workflow_instance_id = "a\"b"; },
       "workflow facade instance transition is deterministic: WorkflowInstanceNotFound { workflow_instance_id: "
       R"(WorkflowInstanceId("a\"b") })"},
      {"WorkUnit looked up under another id", [](FacadeSmokeScenario& s) { s.ids.work_unit_id = "missing"; },
       "workflow facade should create the smoke WorkUnit"},
  };
  for (const Row& r : rows) {
    // Each row starts from a fresh default scenario and changes one field, so rows do not affect
    // each other.
    FacadeSmokeScenario scenario = default_facade_smoke_scenario();
    r.change(scenario);
    auto reply = talvo_quor_core_facade_smoke(scenario);
    ASSERT_FALSE(reply) << r.what;
    EXPECT_EQ(reply.error(), r.error) << r.what;
  }
  // The process goes on, and a later call on a fresh store is unaffected.
  auto reply = talvo_quor_core_facade_smoke();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_string(*reply), kReply);
}

TEST(CoreFacadeSmoke, ReplyReadsWhatTheCoreActuallyDid) {
  // The budget comes from the stored WorkUnit, not from a constant.
  FacadeSmokeScenario external = default_facade_smoke_scenario();
  // Switching the first step's adapter raises the budget read back from 900 in kReply to 1800
  // seconds.
  external.start.recipe.steps[0].adapter = "external_coding_agent";
  auto reply = talvo_quor_core_facade_smoke(external);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->get("adapterInputBudgetSec")->as_u64(), 1800u);

  // An extra logged event means the log is not what this scenario wrote: not writable.
  FacadeSmokeScenario two_steps = default_facade_smoke_scenario();
  // Copying the step under a new id yields two work units and one more ledger event, taking the
  // count from 5 to 6.
  two_steps.start.recipe.steps.push_back(two_steps.start.recipe.steps[0]);
  two_steps.start.recipe.steps[1].id = "review";
  reply = talvo_quor_core_facade_smoke(two_steps);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->get("storageWritable")->as_bool());
  EXPECT_EQ(reply->get("workflowWorkUnits")->as_u64(), 2u);
  EXPECT_EQ(reply->get("runLedgerEvents")->as_u64(), 6u);

  // A refused policy request shows as its outcome word.
  FacadeSmokeScenario refused = default_facade_smoke_scenario();
  // Asking for "delete_file" instead of the default tool turns the default "Allow" into "Deny".
  refused.policy_request.tool = "delete_file";
  reply = talvo_quor_core_facade_smoke(refused);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->get("policyDecision")->as_string(), "Deny");

  // A memory record scoped to every project still counts once.
  FacadeSmokeScenario shared = default_facade_smoke_scenario();
  // The record loses its project and takes scope 1, and memoryCards must still report 1.
  shared.memory_record.project_id = std::nullopt;
  shared.memory_record.scope = 1;
  reply = talvo_quor_core_facade_smoke(shared);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->get("memoryCards")->as_u64(), 1u);
}

}  // namespace
}  // namespace talvo::shell
