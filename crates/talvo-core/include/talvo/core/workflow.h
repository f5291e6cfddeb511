// The core's workflow vocabulary: the three typed ids, the WorkUnit and workflow statuses with
// their stored words, risk and autonomy levels, the WorkUnit budget, the two records the workflow
// engine creates (WorkflowInstance, WorkUnit) and WorkflowError, the engine's error.
//
// Plain values: every text is owned, copying copies everything. Records keep statuses as their
// stored words; the engine turns a word back into its enumeration by exact, case-sensitive match.
// Stateless functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "json/value.h"

namespace talvo::core {

// ---- Typed ids ----------------------------------------------------------------------------------
// Each wraps one text and adds nothing; compared by bytes.

struct ProjectId {
  std::string value;
  bool operator==(const ProjectId&) const = default;
};
struct WorkflowInstanceId {
  std::string value;
  bool operator==(const WorkflowInstanceId&) const = default;
};
struct WorkUnitId {
  std::string value;
  bool operator==(const WorkUnitId&) const = default;
};

// The text in double quotes; a quote or backslash gets a backslash before it, tab, CR and LF are
// written \t, \r and \n. Nothing else is escaped.
std::string debug_quoted(std::string_view text);

// TypeName("text"), e.g. WorkUnitId("x").
std::string debug_form(const ProjectId& id);
std::string debug_form(const WorkflowInstanceId& id);
std::string debug_form(const WorkUnitId& id);

// ---- Statuses -----------------------------------------------------------------------------------

enum class WorkUnitStatus : std::uint8_t { Pending, Running, Blocked, Completed, Failed, Cancelled };
enum class WorkflowStatus : std::uint8_t { Running, Paused, Completed, Cancelled };

// Stored words: "pending" ... "cancelled"; "running" ... "cancelled".
std::string_view word(WorkUnitStatus status);
std::string_view word(WorkflowStatus status);
// Exact match with the stored words, or none.
std::optional<WorkUnitStatus> work_unit_status_from_word(std::string_view word);
std::optional<WorkflowStatus> workflow_status_from_word(std::string_view word);
// Names in errors' debug forms: "Pending", "Running", ...
std::string_view debug_name(WorkUnitStatus status);
std::string_view debug_name(WorkflowStatus status);

// ---- Risk, autonomy, budget ---------------------------------------------------------------------

enum class WorkUnitRisk : std::uint8_t { Low, Medium, High };
enum class AutonomyLevel : std::uint8_t { L0, L1, L2, L3, L4 };

std::string_view word(WorkUnitRisk risk);       // "low", "medium", "high"; "" outside the scale
std::string_view word(AutonomyLevel autonomy);  // "L0" ... "L4"; "" outside the scale

// The ceiling a WorkUnit runs under. Its JSON form (json::to_value / json::to_text) is an object
// with "maxCostUsd" as a floating-point number (1.0 stays 1.0) and "maxWallSec" as an integer,
// in that order.
struct WorkUnitBudget {
  std::uint32_t max_wall_sec = 0;
  double max_cost_usd = 0;
  bool operator==(const WorkUnitBudget&) const = default;
};

// ---- Records ------------------------------------------------------------------------------------

// Created only by start_workflow and changed only by transition_workflow_instance.
struct WorkflowInstance {
  std::string id;
  std::string recipe_id;
  std::string project_id;
  std::string status;  // stored word of a WorkflowStatus
  std::vector<std::string> ready_nodes;
  std::string started_at;
  std::optional<std::string> ended_at;  // set only by a move to completed or cancelled
  json::Value input;
  std::optional<std::string> status_reason;  // reason of the latest transition, if it had one
  bool operator==(const WorkflowInstance&) const = default;
};

// One per recipe step; created only by start_workflow and changed only by transition_work_unit.
struct WorkUnit {
  std::string id;  // work_unit_id_for(instance id, node)
  std::string project_id;
  std::string workflow_instance_id;
  std::string node;
  std::string title;
  std::string agent_role;
  std::string adapter;
  std::vector<std::string> depends_on;
  std::optional<std::string> note;
  std::vector<std::string> acceptance_criteria;
  std::string risk;      // word of a WorkUnitRisk
  std::string autonomy;  // word of an AutonomyLevel
  std::string status;    // stored word of a WorkUnitStatus
  std::string assignee_kind;
  std::string assignee;
  std::string output;
  WorkUnitBudget budget;
  std::string created_at;
  std::string updated_at;
  bool operator==(const WorkUnit&) const = default;
};

// The id of the WorkUnit that instance `instance` makes for recipe step `node`. Two different
// (instance, node) pairs never give one id: a node without "_" gives instance + "_" + node (split
// at the last "_"); any other node gives instance + "_" + node + "_" + the instance id's length
// in bytes + "_", the one form that ends in "_".
std::string work_unit_id_for(std::string_view instance, std::string_view node);

// ---- WorkflowError ------------------------------------------------------------------------------

struct ProjectNotFound {
  ProjectId project_id;
  bool operator==(const ProjectNotFound&) const = default;
};
struct WorkflowInstanceNotFound {
  WorkflowInstanceId workflow_instance_id;
  bool operator==(const WorkflowInstanceNotFound&) const = default;
};
struct WorkUnitNotFound {
  WorkUnitId work_unit_id;
  bool operator==(const WorkUnitNotFound&) const = default;
};
struct StoredWorkUnitStatusUnknown {
  WorkUnitId work_unit_id;
  std::string status;
  bool operator==(const StoredWorkUnitStatusUnknown&) const = default;
};
struct StoredWorkflowStatusUnknown {
  WorkflowInstanceId workflow_instance_id;
  std::string status;
  bool operator==(const StoredWorkflowStatusUnknown&) const = default;
};
struct InvalidWorkUnitTransition {
  WorkUnitId work_unit_id;
  WorkUnitStatus from;
  WorkUnitStatus to;
  bool operator==(const InvalidWorkUnitTransition&) const = default;
};
struct InvalidWorkflowTransition {
  WorkflowInstanceId workflow_instance_id;
  WorkflowStatus from;
  WorkflowStatus to;
  bool operator==(const InvalidWorkflowTransition&) const = default;
};

// A start whose project id, instance id or a step id is empty; `field` names which:
// "project_id", "workflow_instance_id" or "node".
struct EmptyId {
  std::string field;
  bool operator==(const EmptyId&) const = default;
};
// A start under an instance id that another project's instance holds.
struct WorkflowInstanceIdInUse {
  WorkflowInstanceId workflow_instance_id;
  bool operator==(const WorkflowInstanceIdInUse&) const = default;
};
// A start under the id of an instance that has ended (completed or cancelled): ended instances
// are never brought back.
struct WorkflowInstanceEnded {
  WorkflowInstanceId workflow_instance_id;
  WorkflowStatus status;
  bool operator==(const WorkflowInstanceEnded&) const = default;
};
// A start that would make a WorkUnit whose id another instance's WorkUnit holds.
struct WorkUnitIdInUse {
  WorkUnitId work_unit_id;
  bool operator==(const WorkUnitIdInUse&) const = default;
};

// The error of the three workflow operations. It has no sentence of its own; callers render its
// debug form.
using WorkflowError =
    std::variant<ProjectNotFound, WorkflowInstanceNotFound, WorkUnitNotFound, StoredWorkUnitStatusUnknown,
                 StoredWorkflowStatusUnknown, InvalidWorkUnitTransition, InvalidWorkflowTransition, EmptyId,
                 WorkflowInstanceIdInUse, WorkflowInstanceEnded, WorkUnitIdInUse>;

// Variant name, a blank, then the fields in braces, e.g.
// InvalidWorkUnitTransition { work_unit_id: WorkUnitId("x"), from: Pending, to: Completed }
std::string debug_form(const WorkflowError& error);

}  // namespace talvo::core

template <>
struct json::RecordTraits<talvo::core::WorkUnitBudget> {
  using R = talvo::core::WorkUnitBudget;
  static constexpr std::string_view name = "WorkUnitBudget";
  // In key byte order, so the text form and the value form agree.
  static constexpr auto fields =
      std::make_tuple(json::req("maxCostUsd", &R::max_cost_usd), json::req("maxWallSec", &R::max_wall_sec));
};
