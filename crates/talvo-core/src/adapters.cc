#include "talvo/core/adapters.h"

namespace talvo::core {

namespace {

constexpr WorkUnitBudget kDefaultBudget{.max_wall_sec = 900, .max_cost_usd = 1.0};
constexpr WorkUnitBudget kExternalCodingAgentBudget{.max_wall_sec = 1800, .max_cost_usd = 3.0};

}  // namespace

AdapterWorkPlan plan_adapter_work(const RecipeStep& step) {
  AdapterWorkPlan plan;
  plan.node = step.id;
  plan.agent_role = step.agent_role;
  plan.adapter = step.adapter ? *step.adapter : std::string(kDefaultAdapter);
  plan.depends_on = step.depends_on;
  plan.acceptance_criteria.push_back("Produces " + step.output);
  if (step.gate) plan.acceptance_criteria.push_back("Gate required: " + *step.gate);
  plan.output = step.output;
  // Only a step that names the external coding agent itself gets its budget; the default
  // adapter never does.
  plan.budget = step.adapter && *step.adapter == kExternalCodingAgent ? kExternalCodingAgentBudget : kDefaultBudget;
  // A gate raises the risk one step and lowers the autonomy one step.
  plan.risk = step.gate ? WorkUnitRisk::Medium : WorkUnitRisk::Low;
  plan.autonomy = step.gate ? AutonomyLevel::L1 : AutonomyLevel::L2;
  plan.status = WorkUnitStatus::Pending;
  return plan;
}

RecipePlan plan_recipe(const Recipe& recipe) {
  RecipePlan out;
  out.recipe_id = recipe.id;
  out.plans.reserve(recipe.steps.size());
  for (const RecipeStep& step : recipe.steps) {
    if (step.depends_on.empty()) out.ready_nodes.push_back(step.id);
    out.plans.push_back(plan_adapter_work(step));
  }
  return out;
}

}  // namespace talvo::core
