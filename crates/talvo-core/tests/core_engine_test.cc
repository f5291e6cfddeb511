/*
 * Tests CoreStore's workflow engine. Starting a workflow plans the recipe, stores one instance and
 * one work unit per distinct unit id, and logs a started event followed by a created event per
 * step. Unit and instance transitions follow fixed allowed-move tables, update the stored record
 * and log a status-changed event. Each refusal must leave the store as it was, which tests check
 * by copying the store before the call and comparing with CoreStoreTestAccess::same_state. Helpers
 * fix project "p", origin "desktop" and channel "vessa", and event_line flattens an event so whole
 * logs compare as strings.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core_test_access.h"
#include "json/writer.h"
#include "talvo/core/runtime.h"

namespace talvo::core {
namespace {

// No adapter or gate is set, so units get the default adapter, small budget, low risk and L2.
RecipeStep step(std::string id, std::string output, std::vector<std::string> depends_on = {}) {
  RecipeStep s;
  s.id = std::move(id);
  s.title = "title";
  s.agent_role = "developer";
  s.output = std::move(output);
  s.depends_on = std::move(depends_on);
  return s;
}

// Every request targets project "p" with input {"source":"test"} and defaults its time text to
// "t1", which becomes started_at, created_at and the event times.
StartWorkflowRequest start_request(std::string instance, std::vector<RecipeStep> steps, std::string at = "t1") {
  StartWorkflowRequest r;
  r.workflow_instance_id = std::move(instance);
  r.project_id = "p";
  r.recipe = Recipe{"recipe", std::move(steps)};
  json::Object input;
  input.insert("source", json::Value("test"));
  r.input = json::Value(std::move(input));
  r.occurred_at = std::move(at);
  r.origin = "desktop";
  r.channel = "vessa";
  return r;
}

// Aggregate order is id, origin, channel, time, then the target status.
WorkUnitTransitionRequest unit_move(std::string id, WorkUnitStatus to, std::string at) {
  return WorkUnitTransitionRequest{std::move(id), "desktop", "vessa", std::move(at), to};
}

// The reason is optional; leaving it out gives "reason":null in the status event and clears the
// stored reason.
WorkflowTransitionRequest instance_move(std::string id, WorkflowStatus to, std::string at,
                                        std::optional<std::string> reason = std::nullopt) {
  return WorkflowTransitionRequest{std::move(id), "desktop", "vessa", std::move(at), std::move(reason), to};
}

// A store holding project "p" and instance "w" started from one step "r" (unit "w_r").
CoreStore started_store() {
  // The start check uses EXPECT so a failure is reported but the store is still returned to the
  // calling test.
  CoreStore store;
  Project p;
  p.id = "p";
  store.insert_project(p);
  EXPECT_TRUE(store.start_workflow(start_request("w", {step("r", "report")})));
  return store;
}

// Joins the event's fields with spaces, printing "-" for a missing instance or unit id and the
// payload as JSON text, so one string equality checks every field.
std::string event_line(const CoreEvent& e) {
  return e.id + " " + e.event_type + " " + e.project_id + " " + e.workflow_instance_id.value_or("-") + " " +
         e.work_unit_id.value_or("-") + " " + e.origin + " " + e.channel + " " + e.occurred_at + " " +
         json::to_string(e.payload);
}

std::vector<std::string> event_lines(const CoreStore& store) {
  std::vector<std::string> out;
  for (const CoreEvent& e : store.list_events("p")) out.push_back(event_line(e));
  return out;
}

// A start for a project that was never inserted fails with ProjectNotFound, writes no instance or
// unit and logs no event.
TEST(CoreEngine, StartForUnknownProjectChangesNothing) {
  CoreStore store;
  CoreStore before = store;
  auto r = store.start_workflow(start_request("w", {step("r", "report")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WorkflowError(ProjectNotFound{{"p"}}));
  EXPECT_TRUE(CoreStoreTestAccess::same_state(store, before));
  EXPECT_TRUE(store.list_events("p").empty());
}

// Step b depends on a, so only "a" is ready; b also has a gate and the external adapter, so it
// gets the large budget, medium risk and L1. Units take title "Produce <output>" and the agent
// role as assignee. Event ids are "<instance>_workflow_started" and
// "<instance>_work_unit_created_<node>", logged in step order.
TEST(CoreEngine, StartBuildsInstanceUnitsAndEventsInOrder) {
  CoreStore store;
  Project p;
  p.id = "p";
  store.insert_project(p);
  RecipeStep gated = step("b", "spec", {"a"});
  gated.gate = "review";
  gated.adapter = "external_coding_agent";
  auto r = store.start_workflow(start_request("w", {step("a", "report"), gated}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "w");
  EXPECT_EQ(r->recipe_id, "recipe");
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->ready_nodes, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r->started_at, "t1");
  EXPECT_EQ(r->ended_at, std::nullopt);
  EXPECT_EQ(r->status_reason, std::nullopt);
  EXPECT_EQ(json::to_string(r->input), R"({"source":"test"})");
  ASSERT_NE(store.get_workflow_instance("w"), nullptr);
  EXPECT_EQ(*store.get_workflow_instance("w"), *r);

  const WorkUnit* a = store.get_work_unit("w_a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->project_id, "p");
  EXPECT_EQ(a->workflow_instance_id, "w");
  EXPECT_EQ(a->node, "a");
  EXPECT_EQ(a->title, "Produce report");
  EXPECT_EQ(a->agent_role, "developer");
  EXPECT_EQ(a->adapter, "light_model");
  EXPECT_EQ(a->note, std::nullopt);
  EXPECT_EQ(a->acceptance_criteria, (std::vector<std::string>{"Produces report"}));
  EXPECT_EQ(a->risk, "low");
  EXPECT_EQ(a->autonomy, "L2");
  EXPECT_EQ(a->status, "pending");
  EXPECT_EQ(a->assignee_kind, "agent");
  EXPECT_EQ(a->assignee, "developer");
  EXPECT_EQ(a->output, "report");
  EXPECT_EQ(a->budget, (WorkUnitBudget{900, 1.0}));
  EXPECT_EQ(a->created_at, "t1");
  EXPECT_EQ(a->updated_at, "t1");

  const WorkUnit* b = store.get_work_unit("w_b");
  ASSERT_NE(b, nullptr);
  // A dependent step's unit is pending too; readiness lives on the instance only.
  EXPECT_EQ(b->status, "pending");
  EXPECT_EQ(b->depends_on, (std::vector<std::string>{"a"}));
  EXPECT_EQ(b->risk, "medium");
  EXPECT_EQ(b->autonomy, "L1");
  EXPECT_EQ(b->acceptance_criteria, (std::vector<std::string>{"Produces spec", "Gate required: review"}));

  EXPECT_EQ(event_lines(store),
            (std::vector<std::string>{
                R"(w_workflow_started workflow.started p w - desktop vessa t1 {"input":{"source":"test"},"recipeId":"recipe"})",
                R"(w_work_unit_created_a work_unit.created p w w_a desktop vessa t1 {"agentRole":"developer","budget":{"maxCostUsd":1.0,"maxWallSec":900},"node":"a","output":"report"})",
                R"(w_work_unit_created_b work_unit.created p w w_b desktop vessa t1 {"agentRole":"developer","budget":{"maxCostUsd":3.0,"maxWallSec":1800},"node":"b","output":"spec"})",
            }));
}

// With no steps only the workflow.started event is written and no unit exists.
TEST(CoreEngine, RecipeWithoutStepsGivesOneEventAndNoUnits) {
  CoreStore store;
  Project p;
  p.id = "p";
  store.insert_project(p);
  auto r = store.start_workflow(start_request("w", {}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ready_nodes.empty());
  EXPECT_TRUE(store.list_work_units("p").empty());
  EXPECT_EQ(store.list_events("p").size(), 1u);
}

// Both steps map to unit id "w_r", so the second overwrites the first unit, but both created
// events are logged with one id and the first keeps output "first".
TEST(CoreEngine, DuplicateStepIdsKeepTheLaterUnitButLogBoth) {
  CoreStore store;
  Project p;
  p.id = "p";
  store.insert_project(p);
  ASSERT_TRUE(store.start_workflow(start_request("w", {step("r", "first"), step("r", "second")})));
  auto units = store.list_work_units("p");
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].output, "second");
  auto events = store.list_events("p");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].id, "w_work_unit_created_r");
  EXPECT_EQ(events[2].id, "w_work_unit_created_r");
  EXPECT_EQ(json::to_string(*events[1].payload.get("output")), R"("first")");
}

CoreStore two_project_store() {
  CoreStore store;
  for (const char* id : {"projA", "projB"}) {
    Project p;
    p.id = id;
    store.insert_project(p);
  }
  return store;
}

StartWorkflowRequest start_in(std::string project, std::string instance, std::vector<RecipeStep> steps,
                              std::string at = "t1") {
  StartWorkflowRequest r = start_request(std::move(instance), std::move(steps), std::move(at));
  r.project_id = std::move(project);
  return r;
}

// No two (instance, step) pairs give one WorkUnit id: every pair over a small alphabet that
// includes the separator is tried.
TEST(CoreEngine, WorkUnitIdsNeverCollide) {
  // Builds every string of length 1 to 4 over 'a' and '_' (2 + 4 + 8 + 16 = 30), plus three texts
  // with digits that look like the length suffix, giving 33 texts and 1089 pairs.
  std::vector<std::string> texts;
  for (int len = 1; len <= 4; ++len) {
    for (int bits = 0; bits < (1 << len); ++bits) {
      std::string t;
      // Bit i of bits picks '_' for position i, e.g. len 3 with bits 5 gives "_a_".
      for (int i = 0; i < len; ++i) t += (bits >> i) & 1 ? '_' : 'a';
      texts.push_back(t);
    }
  }
  texts.push_back("1");
  texts.push_back("a_1");
  texts.push_back("1_");
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const std::string& w : texts) {
    for (const std::string& r : texts) {
      // emplace keeps the first pair for an id, so a repeat reports both pairs that produced it.
      auto [it, fresh] = seen.emplace(work_unit_id_for(w, r), std::make_pair(w, r));
      EXPECT_TRUE(fresh) << '(' << w << ", " << r << ") and (" << it->second.first << ", " << it->second.second
                         << ") both give " << it->first;
    }
  }
  // A step id without "_" keeps the plain form that stored ids and the facade smoke use.
  EXPECT_EQ(work_unit_id_for("quor_core_smoke_workflow", "requirement"), "quor_core_smoke_workflow_requirement");
  // An instance holding '_' with a plain step id still gives the plain form; only the node's '_'
  // adds the suffix.
  EXPECT_EQ(work_unit_id_for("a_b", "c"), "a_b_c");
  EXPECT_EQ(work_unit_id_for("a", "b_c"), "a_b_c_1_");
}

// Plain joining would give both projects the id "a_b_c"; the suffix gives projB's unit another id,
// so projA's completed unit stays completed and projB gets its own pending unit.
TEST(CoreEngine, InstancesOfTwoProjectsNeverShareAWorkUnit) {
  CoreStore store = two_project_store();
  ASSERT_TRUE(store.start_workflow(start_in("projA", "a_b", {step("c", "report")})));
  ASSERT_TRUE(store.transition_work_unit(unit_move("a_b_c", WorkUnitStatus::Running, "t2")));
  ASSERT_TRUE(store.transition_work_unit(unit_move("a_b_c", WorkUnitStatus::Completed, "t3")));

  auto b = store.start_workflow(start_in("projB", "a", {step("b_c", "report")}, "t4"));
  ASSERT_TRUE(b) << debug_form(b.error());
  auto a_units = store.list_work_units("projA");
  ASSERT_EQ(a_units.size(), 1u);
  EXPECT_EQ(a_units[0].id, "a_b_c");
  EXPECT_EQ(a_units[0].status, "completed");
  auto b_units = store.list_work_units("projB");
  ASSERT_EQ(b_units.size(), 1u);
  EXPECT_NE(b_units[0].id, "a_b_c");
  EXPECT_EQ(b_units[0].status, "pending");
  EXPECT_EQ(b_units[0].workflow_instance_id, "a");
}

// Reusing an instance id from another project is refused as in use whether or not the first
// instance ended; in the same project it is refused only once the instance has ended, and a
// running instance may be started again.
TEST(CoreEngine, StartsThatWouldTakeOverOrReviveAnInstanceAreRefused) {
  struct Case {
    const char* what;
    std::optional<WorkflowStatus> end;  // how projA's instance "w" ends before the second start
    std::string project;                // project of the second start
    std::string error;                  // debug form; empty when the start succeeds
  };
  const Case cases[] = {
      {"other project, running", std::nullopt, "projB",
       R"(WorkflowInstanceIdInUse { workflow_instance_id: WorkflowInstanceId("w") })"},
      {"other project, cancelled", WorkflowStatus::Cancelled, "projB",
       R"(WorkflowInstanceIdInUse { workflow_instance_id: WorkflowInstanceId("w") })"},
      {"same project, cancelled", WorkflowStatus::Cancelled, "projA",
       R"(WorkflowInstanceEnded { workflow_instance_id: WorkflowInstanceId("w"), status: Cancelled })"},
      {"same project, completed", WorkflowStatus::Completed, "projA",
       R"(WorkflowInstanceEnded { workflow_instance_id: WorkflowInstanceId("w"), status: Completed })"},
      {"same project, running", std::nullopt, "projA", ""},
  };
  for (const Case& c : cases) {
    CoreStore store = two_project_store();
    ASSERT_TRUE(store.start_workflow(start_in("projA", "w", {step("r", "report")})));
    if (c.end) {
      ASSERT_TRUE(store.transition_workflow_instance(instance_move("w", *c.end, "t2")));
    }
    CoreStore before = store;
    auto again = store.start_workflow(start_in(c.project, "w", {step("r", "report")}, "t3"));
    if (c.error.empty()) {
      EXPECT_TRUE(again) << c.what;
      continue;
    }
    ASSERT_FALSE(again) << c.what;
    EXPECT_EQ(debug_form(again.error()), c.error) << c.what;
    EXPECT_TRUE(CoreStoreTestAccess::same_state(store, before)) << c.what;
    EXPECT_EQ(store.get_workflow_instance("w")->project_id, "projA") << c.what;
    EXPECT_TRUE(store.list_work_units("projB").empty()) << c.what;
  }
}

// Start "v" with step "x" computes id "v_x", which already belongs to instance "w", so the start
// fails with WorkUnitIdInUse and nothing changes.
TEST(CoreEngine, WorkUnitIdHeldByAnotherInstanceIsRefused) {
  CoreStore store = two_project_store();
  ASSERT_TRUE(store.start_workflow(start_in("projA", "w", {step("r", "report")})));
  // Plant a unit the way a store from before the collision-free ids could hold it: id "v_x"
  // owned by instance "w".
  CoreStoreTestAccess::rename_work_unit(store, "w_r", "v_x");
  CoreStore before = store;
  auto r = store.start_workflow(start_in("projA", "v", {step("x", "report")}, "t2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(debug_form(r.error()), R"(WorkUnitIdInUse { work_unit_id: WorkUnitId("v_x") })");
  EXPECT_TRUE(CoreStoreTestAccess::same_state(store, before));
}

// An empty project, instance or step id is refused as EmptyId even though a project with the empty
// id exists; step "ok" comes first, so the empty step id must be caught before its unit is
// written.
TEST(CoreEngine, EmptyIdsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string project;
    std::string instance;
    std::string step;
    std::string error;
  };
  const Case cases[] = {
      {"", "w", "r", R"(EmptyId { field: "project_id" })"},
      {"projA", "", "r", R"(EmptyId { field: "workflow_instance_id" })"},
      {"projA", "w", "", R"(EmptyId { field: "node" })"},
  };
  for (const Case& c : cases) {
    CoreStore store = two_project_store();
    Project empty;  // a stored project with the empty id does not make the empty id usable
    store.insert_project(empty);
    CoreStore before = store;
    auto r = store.start_workflow(start_in(c.project, c.instance, {step("ok", "report"), step(c.step, "report")}));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(debug_form(r.error()), c.error);
    EXPECT_TRUE(CoreStoreTestAccess::same_state(store, before)) << c.error;
  }
}

// Starting "w" again sets it running, clears the reason and replaces the input; unit w_r is not in
// the new recipe, so it keeps its status. The six events are started, created r, r status, paused,
// started again and created s, so events[0] and events[4] share an id.
TEST(CoreEngine, RestartingAnInstanceIdReplacesWhatRecursAndKeepsTheRest) {
  CoreStore store = started_store();
  ASSERT_TRUE(store.transition_work_unit(unit_move("w_r", WorkUnitStatus::Running, "t2")));
  ASSERT_TRUE(store.transition_workflow_instance(instance_move("w", WorkflowStatus::Paused, "t3", "why")));
  StartWorkflowRequest again = start_request("w", {step("s", "other")}, "t4");
  again.input = json::Value("second");
  ASSERT_TRUE(store.start_workflow(again));

  const WorkflowInstance* w = store.get_workflow_instance("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->status, "running");
  EXPECT_EQ(w->status_reason, std::nullopt);
  EXPECT_EQ(w->input, json::Value("second"));
  // The first start's unit does not recur, so it stays as it was moved.
  ASSERT_NE(store.get_work_unit("w_r"), nullptr);
  EXPECT_EQ(store.get_work_unit("w_r")->status, "running");
  ASSERT_NE(store.get_work_unit("w_s"), nullptr);
  auto events = store.list_events("p");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].id, events[4].id);
}

// Allowed targets per stored status, as the product defines them.
const std::map<WorkUnitStatus, std::set<WorkUnitStatus>> kUnitMoves = {
    {WorkUnitStatus::Pending,
     {WorkUnitStatus::Running, WorkUnitStatus::Blocked, WorkUnitStatus::Failed, WorkUnitStatus::Cancelled}},
    {WorkUnitStatus::Running,
     {WorkUnitStatus::Completed, WorkUnitStatus::Failed, WorkUnitStatus::Blocked, WorkUnitStatus::Cancelled}},
    {WorkUnitStatus::Blocked, {WorkUnitStatus::Pending, WorkUnitStatus::Running, WorkUnitStatus::Cancelled}},
    {WorkUnitStatus::Failed, {WorkUnitStatus::Pending, WorkUnitStatus::Blocked, WorkUnitStatus::Cancelled}},
    {WorkUnitStatus::Completed, {}},
    {WorkUnitStatus::Cancelled, {}},
};

// All 36 from/to pairs start from a freshly planted status; the 14 allowed moves (4 + 4 + 3 + 3)
// change only status and updated_at and log "<unit>_work_unit_status_<time>" with from and to,
// while every other move fails with InvalidWorkUnitTransition and leaves the store unchanged.
TEST(CoreEngine, WorkUnitTransitionMatrix) {
  int allowed = 0;
  // The casts rely on the six statuses being the values 0 to 5.
  for (int f = 0; f < 6; ++f) {
    for (int t = 0; t < 6; ++t) {
      auto from = static_cast<WorkUnitStatus>(f);
      auto to = static_cast<WorkUnitStatus>(t);
      std::string pair = std::string(word(from)) + "->" + std::string(word(to));
      CoreStore store = started_store();
      // Plants the stored status word directly so each from-state is reached without walking a
      // chain of moves.
      CoreStoreTestAccess::set_work_unit_status(store, "w_r", std::string(word(from)));
      CoreStore before = store;
      auto r = store.transition_work_unit(unit_move("w_r", to, "t9"));
      if (kUnitMoves.at(from).contains(to)) {
        ++allowed;
        ASSERT_TRUE(r) << pair;
        WorkUnit expected = *before.get_work_unit("w_r");
        expected.status = std::string(word(to));
        expected.updated_at = "t9";
        EXPECT_EQ(*r, expected) << pair;
        EXPECT_EQ(*store.get_work_unit("w_r"), expected) << pair;
        auto lines = event_lines(store);
        ASSERT_EQ(lines.size(), 3u) << pair;
        EXPECT_EQ(lines[2], "w_r_work_unit_status_t9 work_unit.status_changed p w w_r desktop vessa t9 {\"from\":\"" +
                                std::string(word(from)) + "\",\"to\":\"" + std::string(word(to)) + "\"}")
            << pair;
        // The instance is not touched.
        EXPECT_EQ(*store.get_workflow_instance("w"), *before.get_workflow_instance("w")) << pair;
      } else {
        ASSERT_FALSE(r) << pair;
        EXPECT_EQ(r.error(), WorkflowError(InvalidWorkUnitTransition{{"w_r"}, from, to})) << pair;
        EXPECT_TRUE(CoreStoreTestAccess::same_state(store, before)) << pair;
      }
    }
  }
  EXPECT_EQ(allowed, 14);
}

const std::map<WorkflowStatus, std::set<WorkflowStatus>> kInstanceMoves = {
    {WorkflowStatus::Running, {WorkflowStatus::Paused, WorkflowStatus::Completed, WorkflowStatus::Cancelled}},
    {WorkflowStatus::Paused, {WorkflowStatus::Running, WorkflowStatus::Cancelled}},
    {WorkflowStatus::Completed, {}},
    {WorkflowStatus::Cancelled, {}},
};

// All 16 pairs; the 5 allowed moves store the request's reason, set ended_at only on Completed or
// Cancelled, log "<instance>_workflow_status_<time>", and leave the unit untouched.
TEST(CoreEngine, WorkflowTransitionMatrix) {
  int allowed = 0;
  for (int f = 0; f < 4; ++f) {
    for (int t = 0; t < 4; ++t) {
      auto from = static_cast<WorkflowStatus>(f);
      auto to = static_cast<WorkflowStatus>(t);
      std::string pair = std::string(word(from)) + "->" + std::string(word(to));
      CoreStore store = started_store();
      CoreStoreTestAccess::set_workflow_status(store, "w", std::string(word(from)));
      CoreStore before = store;
      auto r = store.transition_workflow_instance(instance_move("w", to, "t9", "because"));
      if (kInstanceMoves.at(from).contains(to)) {
        ++allowed;
        ASSERT_TRUE(r) << pair;
        WorkflowInstance expected = *before.get_workflow_instance("w");
        expected.status = std::string(word(to));
        expected.status_reason = "because";
        bool ends = to == WorkflowStatus::Completed || to == WorkflowStatus::Cancelled;
        // Running to Paused leaves ended_at empty; Running to Completed sets it to "t9".
        expected.ended_at = ends ? std::optional<std::string>("t9") : std::nullopt;
        EXPECT_EQ(*r, expected) << pair;
        EXPECT_EQ(*store.get_workflow_instance("w"), expected) << pair;
        auto lines = event_lines(store);
        ASSERT_EQ(lines.size(), 3u) << pair;
        EXPECT_EQ(lines[2], "w_workflow_status_t9 workflow.status_changed p w - desktop vessa t9 {\"from\":\"" +
                                std::string(word(from)) + "\",\"reason\":\"because\",\"to\":\"" +
                                std::string(word(to)) + "\"}")
            << pair;
        EXPECT_EQ(*store.get_work_unit("w_r"), *before.get_work_unit("w_r")) << pair;
      } else {
        ASSERT_FALSE(r) << pair;
        EXPECT_EQ(r.error(), WorkflowError(InvalidWorkflowTransition{{"w"}, from, to})) << pair;
        EXPECT_TRUE(CoreStoreTestAccess::same_state(store, before)) << pair;
      }
    }
  }
  EXPECT_EQ(allowed, 5);
}

// Checks run in order: exact id lookup ("W_r" or "w " is unknown), then parsing the stored status
// word, then whether the move is allowed. Each status set accepts only its own words, so "paused"
// on a unit or "failed" on an instance fails parsing even when the move itself would be legal.
TEST(CoreEngine, ChecksRunInOrderAndAFailureWritesNothing) {
  struct Row {
    const char* what;
    std::string unit_status;      // planted on w_r
    std::string instance_status;  // planted on w
    std::optional<WorkUnitTransitionRequest> unit;
    std::optional<WorkflowTransitionRequest> instance;
    WorkflowError error;
  };
  const Row rows[] = {
      {"unknown unit beats a bad status", "Running", "running", unit_move("W_r", WorkUnitStatus::Running, "t"),
       std::nullopt, WorkUnitNotFound{{"W_r"}}},
      {"bad unit status beats a refused move", "Running", "running",
       unit_move("w_r", WorkUnitStatus::Completed, "t"), std::nullopt, StoredWorkUnitStatusUnknown{{"w_r"}, "Running"}},
      {"instance word is not a unit word", "paused", "running", unit_move("w_r", WorkUnitStatus::Running, "t"),
       std::nullopt, StoredWorkUnitStatusUnknown{{"w_r"}, "paused"}},
      {"unknown instance", "pending", "Paused", std::nullopt, instance_move("w ", WorkflowStatus::Running, "t"),
       WorkflowInstanceNotFound{{"w "}}},
      {"bad instance status beats a refused move", "pending", "Paused", std::nullopt,
       instance_move("w", WorkflowStatus::Completed, "t"), StoredWorkflowStatusUnknown{{"w"}, "Paused"}},
      {"unit word is not an instance word", "pending", "failed", std::nullopt,
       instance_move("w", WorkflowStatus::Running, "t"), StoredWorkflowStatusUnknown{{"w"}, "failed"}},
  };
  for (const Row& r : rows) {
    CoreStore store = started_store();
    CoreStoreTestAccess::set_work_unit_status(store, "w_r", r.unit_status);
    CoreStoreTestAccess::set_workflow_status(store, "w", r.instance_status);
    CoreStore before = store;
    std::optional<WorkflowError> got;
    if (r.unit) {
      auto x = store.transition_work_unit(*r.unit);
      if (!x) got = x.error();
    } else {
      auto x = store.transition_workflow_instance(*r.instance);
      if (!x) got = x.error();
    }
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(*got, r.error) << r.what << ": " << debug_form(*got);
    EXPECT_TRUE(CoreStoreTestAccess::same_state(store, before)) << r.what;
  }
}

// Each transition replaces status_reason, with nullopt when no reason is given, and ended_at is
// set on completion. A unit may still move after its instance has completed.
TEST(CoreEngine, ReasonAndEndTimeFollowTheLatestTransitionOnly) {
  CoreStore store = started_store();
  auto paused = store.transition_workflow_instance(instance_move("w", WorkflowStatus::Paused, "t2", "hold"));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status_reason, "hold");
  EXPECT_EQ(paused->ended_at, std::nullopt);
  auto resumed = store.transition_workflow_instance(instance_move("w", WorkflowStatus::Running, "t3"));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status_reason, std::nullopt);
  EXPECT_EQ(store.get_workflow_instance("w")->status_reason, std::nullopt);
  auto done = store.transition_workflow_instance(instance_move("w", WorkflowStatus::Completed, "t4"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->ended_at, "t4");
  // A unit may still move under a completed instance.
  ASSERT_TRUE(store.transition_work_unit(unit_move("w_r", WorkUnitStatus::Running, "t5")));
  EXPECT_EQ(store.get_workflow_instance("w")->status, "completed");

  auto lines = event_lines(store);
  ASSERT_EQ(lines.size(), 6u);
  // Paused with a reason, then resumed without one: the resume event's reason is null, not "hold".
  EXPECT_EQ(lines[2], R"(w_workflow_status_t2 workflow.status_changed p w - desktop vessa t2 {"from":"running","reason":"hold","to":"paused"})");
  EXPECT_EQ(lines[3], R"(w_workflow_status_t3 workflow.status_changed p w - desktop vessa t3 {"from":"paused","reason":null,"to":"running"})");
  EXPECT_EQ(lines[4], R"(w_workflow_status_t4 workflow.status_changed p w - desktop vessa t4 {"from":"running","reason":null,"to":"completed"})");
}

// Status event ids come from the unit id and the time text, so two moves at time "t" log two
// events with one id, and the later move's status wins.
TEST(CoreEngine, TwoMovesAtOneTimeTextLogTwoEventsWithOneId) {
  CoreStore store = started_store();
  ASSERT_TRUE(store.transition_work_unit(unit_move("w_r", WorkUnitStatus::Running, "t")));
  ASSERT_TRUE(store.transition_work_unit(unit_move("w_r", WorkUnitStatus::Blocked, "t")));
  auto events = store.list_events("p");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].id, "w_r_work_unit_status_t");
  EXPECT_EQ(events[3].id, "w_r_work_unit_status_t");
  EXPECT_EQ(store.get_work_unit("w_r")->status, "blocked");
}

}  // namespace
}  // namespace talvo::core
