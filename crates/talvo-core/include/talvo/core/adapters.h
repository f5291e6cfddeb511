// Adapters: planning a recipe into per-step work plans, what an adapter receives to run a
// WorkUnit (AdapterInput) and what it reports back (ResultPacketRecord).
//
// Planning is a pure function of the recipe: it reads no store, clock or random source, never
// fails and validates nothing (duplicate, unknown or cyclic dependencies pass as given). Any
// thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/core/context.h"
#include "talvo/core/workflow.h"

namespace talvo::core {

// Planned for a step that names no adapter.
inline constexpr std::string_view kDefaultAdapter = "light_model";
// The one adapter that gets the larger budget; matched byte for byte.
inline constexpr std::string_view kExternalCodingAgent = "external_coding_agent";

struct RecipeStep {
  std::string id;
  std::string title;  // not used by planning
  std::string agent_role;
  std::string output;
  std::vector<std::string> depends_on;
  std::optional<std::string> gate;     // present (even empty): the step needs a gate
  std::optional<std::string> adapter;  // absent: the default adapter
  bool operator==(const RecipeStep&) const = default;
};

struct Recipe {
  std::string id;
  std::vector<RecipeStep> steps;
  bool operator==(const Recipe&) const = default;
};

struct AdapterWorkPlan {
  std::string node;
  std::string agent_role;
  std::string adapter;
  std::vector<std::string> depends_on;
  std::vector<std::string> acceptance_criteria;
  std::string output;
  WorkUnitBudget budget;
  WorkUnitRisk risk = WorkUnitRisk::Low;
  AutonomyLevel autonomy = AutonomyLevel::L2;
  WorkUnitStatus status = WorkUnitStatus::Pending;
  bool operator==(const AdapterWorkPlan&) const = default;
};

struct RecipePlan {
  std::string recipe_id;
  std::vector<std::string> ready_nodes;  // steps without dependencies, in step order
  std::vector<AdapterWorkPlan> plans;    // one per step, in step order
  bool operator==(const RecipePlan&) const = default;
};

RecipePlan plan_recipe(const Recipe& recipe);
AdapterWorkPlan plan_adapter_work(const RecipeStep& step);

// What an adapter receives to run one WorkUnit.
struct AdapterInput {
  WorkUnit work_unit;
  ContextPacket context_packet;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> forbidden_actions;
  WorkUnitBudget budget;
  bool operator==(const AdapterInput&) const = default;
};

// One piece of evidence in a result packet.
struct ResultEvidence {
  std::string kind;  // dotted word, e.g. "adapter.result_constructed"
  std::string channel;
  std::string message;
  std::string recorded_at;
  bool operator==(const ResultEvidence&) const = default;
};

// What an adapter reports back for a WorkUnit.
struct ResultPacketRecord {
  std::string id;
  std::string project_id;
  std::string work_unit_id;
  std::string adapter;
  std::string status;
  std::string summary;
  std::vector<std::string> artifact_ids;
  std::vector<ResultEvidence> evidence;
  std::string created_at;
  std::string completed_at;
  bool operator==(const ResultPacketRecord&) const = default;
};

}  // namespace talvo::core
