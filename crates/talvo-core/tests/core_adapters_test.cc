/*
 * Table tests for adapter planning. One test feeds single steps through plan_adapter_work and
 * checks how the step's adapter and gate choose the adapter name, budget, risk, autonomy and
 * acceptance criteria. The other feeds whole recipes through plan_recipe and checks that plans
 * follow step order, equal the per-step plans, and that ready nodes come only from dependency
 * lists, with no checks on what those lists name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "talvo/core/adapters.h"

namespace talvo::core {
namespace {

// Fixes title and agent role "developer"; only id, adapter, gate, output and dependencies change
// between cases, so any difference in a plan comes from those fields.
RecipeStep step(std::string id, std::optional<std::string> adapter, std::optional<std::string> gate,
                std::string output = "report", std::vector<std::string> depends_on = {}) {
  RecipeStep s;
  s.id = std::move(id);
  s.title = "title";
  s.agent_role = "developer";
  s.output = std::move(output);
  s.depends_on = std::move(depends_on);
  s.gate = std::move(gate);
  s.adapter = std::move(adapter);
  return s;
}

// From the rows: an absent adapter becomes "light_model", but a present one is kept verbatim, even
// empty, padded or in another case. Only the exact text "external_coding_agent" gets the large
// budget. Any present gate, even an empty one, raises risk to Medium, drops autonomy to L1 and
// adds "Gate required: <gate>". Acceptance always starts with "Produces <output>".
TEST(CoreAdapters, StepPlanningTable) {
  struct Row {
    const char* what;
    RecipeStep step;
    std::string adapter;
    WorkUnitBudget budget;
    WorkUnitRisk risk;
    AutonomyLevel autonomy;
    std::vector<std::string> acceptance;
  };
  // Budgets compare by value; the first field is wall-clock seconds and the second is a cost
  // limit, so large doubles the time and triples the cost of small.
  const WorkUnitBudget small{900, 1.0};
  const WorkUnitBudget large{1800, 3.0};
  const Row rows[] = {
      {"no adapter, no gate", step("s", std::nullopt, std::nullopt), "light_model", small, WorkUnitRisk::Low,
       AutonomyLevel::L2, {"Produces report"}},
      {"external agent, no gate", step("s", "external_coding_agent", std::nullopt), "external_coding_agent", large,
       WorkUnitRisk::Low, AutonomyLevel::L2, {"Produces report"}},
      {"external agent, gate", step("s", "external_coding_agent", "review"), "external_coding_agent", large,
       WorkUnitRisk::Medium, AutonomyLevel::L1, {"Produces report", "Gate required: review"}},
      {"other adapter, gate", step("s", "quor_core_smoke", "review"), "quor_core_smoke", small,
       WorkUnitRisk::Medium, AutonomyLevel::L1, {"Produces report", "Gate required: review"}},
      {"explicit default adapter", step("s", "light_model", std::nullopt), "light_model", small, WorkUnitRisk::Low,
       AutonomyLevel::L2, {"Produces report"}},
      {"empty adapter is kept", step("s", "", std::nullopt), "", small, WorkUnitRisk::Low, AutonomyLevel::L2,
       {"Produces report"}},
      {"leading blank", step("s", " external_coding_agent", std::nullopt), " external_coding_agent", small,
       WorkUnitRisk::Low, AutonomyLevel::L2, {"Produces report"}},
      {"trailing blank", step("s", "external_coding_agent ", std::nullopt), "external_coding_agent ", small,
       WorkUnitRisk::Low, AutonomyLevel::L2, {"Produces report"}},
      {"other case", step("s", "External_coding_agent", std::nullopt), "External_coding_agent", small,
       WorkUnitRisk::Low, AutonomyLevel::L2, {"Produces report"}},
      {"empty gate counts", step("s", std::nullopt, ""), "light_model", small, WorkUnitRisk::Medium,
       AutonomyLevel::L1, {"Produces report", "Gate required: "}},
      {"empty output", step("s", std::nullopt, std::nullopt, ""), "light_model", small, WorkUnitRisk::Low,
       AutonomyLevel::L2, {"Produces "}},
  };
  // Every row also checks the fields that never vary: node is the step id, role and output are
  // copied, and a fresh plan is Pending.
  for (const Row& r : rows) {
    AdapterWorkPlan plan = plan_adapter_work(r.step);
    EXPECT_EQ(plan.node, "s") << r.what;
    EXPECT_EQ(plan.agent_role, "developer") << r.what;
    EXPECT_EQ(plan.output, r.step.output) << r.what;
    EXPECT_EQ(plan.adapter, r.adapter) << r.what;
    EXPECT_EQ(plan.budget, r.budget) << r.what;
    EXPECT_EQ(plan.risk, r.risk) << r.what;
    EXPECT_EQ(plan.autonomy, r.autonomy) << r.what;
    EXPECT_EQ(plan.acceptance_criteria, r.acceptance) << r.what;
    EXPECT_EQ(plan.status, WorkUnitStatus::Pending) << r.what;
  }
}

// A step is ready only when its depends_on is empty, in step order. Mutual dependencies give no
// ready node, a self or unknown dependency just keeps that step out, and duplicate ids are listed
// twice because nothing is validated.
TEST(CoreAdapters, RecipePlanningKeepsStepOrderAndValidatesNothing) {
  struct Row {
    const char* what;
    std::vector<RecipeStep> steps;
    std::vector<std::string> ready;
  };
  const Row rows[] = {
      {"no steps", {}, {}},
      {"all dependent",
       {step("a", std::nullopt, std::nullopt, "x", {"b"}), step("b", std::nullopt, std::nullopt, "y", {"a"})},
       {}},
      {"self and unknown dependencies",
       {step("a", std::nullopt, std::nullopt, "x", {"a"}), step("b", std::nullopt, std::nullopt, "y"),
        step("c", std::nullopt, std::nullopt, "z", {"missing"}), step("d", std::nullopt, std::nullopt, "w")},
       {"b", "d"}},
      {"duplicate ids",
       {step("a", std::nullopt, std::nullopt, "x"), step("a", std::nullopt, std::nullopt, "y")},
       {"a", "a"}},
  };
  for (const Row& r : rows) {
    Recipe recipe{"recipe", r.steps};
    RecipePlan plan = plan_recipe(recipe);
    EXPECT_EQ(plan.recipe_id, "recipe") << r.what;
    EXPECT_EQ(plan.ready_nodes, r.ready) << r.what;
    ASSERT_EQ(plan.plans.size(), r.steps.size()) << r.what;
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      // Each plan equals the single-step plan of the step at the same index and carries the step's
      // dependency list unchanged.
      EXPECT_EQ(plan.plans[i], plan_adapter_work(r.steps[i])) << r.what << " step " << i;
      EXPECT_EQ(plan.plans[i].depends_on, r.steps[i].depends_on) << r.what;
    }
    // Planning the same recipe again gives an equal plan, so the result depends on the recipe
    // alone.
    EXPECT_EQ(plan_recipe(recipe), plan) << r.what;
  }
}

}  // namespace
}  // namespace talvo::core
