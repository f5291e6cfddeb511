/*
 * Converts workflow and work-unit enums to and from their stored words and debug names, builds
 * work-unit ids, and renders ids and errors as debug text. Each status enum is cast to a table
 * index to find its word, and a parsed word's table position is cast back to the enum, so position
 * i in each status table belongs to the enum value i. Risk and autonomy words come from plain word
 * tables and give an empty view for an out-of-range value. Error rendering visits the
 * WorkflowError variant and builds each line from debug_form of its ids, debug_quoted of raw
 * strings and debug_name of enum statuses.
 */
#include "talvo/core/workflow.h"

#include <array>
#include <utility>

namespace talvo::core {

namespace {

// Row i holds the stored word (first) and the debug name (second) for the WorkUnitStatus whose
// numeric value is i; word, debug_name and from_word all depend on that position.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kWorkUnitStatuses = {{
    {"pending", "Pending"},
    {"running", "Running"},
    {"blocked", "Blocked"},
    {"completed", "Completed"},
    {"failed", "Failed"},
    {"cancelled", "Cancelled"},
}};

// Same layout as the unit table, for the four WorkflowStatus values; a unit-only word such as
// "failed" is absent here, so it does not parse as an instance status.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWorkflowStatuses = {{
    {"running", "Running"},
    {"paused", "Paused"},
    {"completed", "Completed"},
    {"cancelled", "Cancelled"},
}};

// Indexed by the enum's numeric value, so order here must follow the enum's declared order.
constexpr std::array<std::string_view, 3> kRiskWords = {"low", "medium", "high"};
constexpr std::array<std::string_view, 5> kAutonomyWords = {"L0", "L1", "L2", "L3", "L4"};

// Linear search over the stored words; the first exact, case-sensitive match has its position cast
// to E, so "Running" or " running" gives nullopt just like an unknown word.
template <class E, std::size_t N>
std::optional<E> from_word(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                           std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].first == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Builds Type("text") with the text escaped, for example typed("WorkUnitId", "w_r") gives
// WorkUnitId("w_r").
std::string typed(std::string_view type, const std::string& text) {
  std::string out(type);
  out += '(';
  out += debug_quoted(text);
  out += ')';
  return out;
}

}  // namespace

// Wraps text in double quotes and backslash-escapes quote, backslash, tab, CR and LF; every other
// byte, including other control bytes and non-ASCII bytes, is copied unchanged. The reserve covers
// only the two quotes, so escapes grow the string past it.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string debug_form(const ProjectId& id) { return typed("ProjectId", id.value); }
std::string debug_form(const WorkflowInstanceId& id) { return typed("WorkflowInstanceId", id.value); }
std::string debug_form(const WorkUnitId& id) { return typed("WorkUnitId", id.value); }

// These index the table without a range check, so the status passed in must be one of the declared
// values; risk and autonomy below check their range instead.
std::string_view word(WorkUnitStatus status) { return kWorkUnitStatuses[static_cast<std::size_t>(status)].first; }
std::string_view word(WorkflowStatus status) { return kWorkflowStatuses[static_cast<std::size_t>(status)].first; }
std::string_view debug_name(WorkUnitStatus status) {
  return kWorkUnitStatuses[static_cast<std::size_t>(status)].second;
}
std::string_view debug_name(WorkflowStatus status) {
  return kWorkflowStatuses[static_cast<std::size_t>(status)].second;
}

// Returns nullopt for any word outside the table; the caller decides which error that becomes.
std::optional<WorkUnitStatus> work_unit_status_from_word(std::string_view word) {
  return from_word<WorkUnitStatus>(kWorkUnitStatuses, word);
}
std::optional<WorkflowStatus> workflow_status_from_word(std::string_view word) {
  return from_word<WorkflowStatus>(kWorkflowStatuses, word);
}

// A value cast from an unchecked number has no word; it must never index past the table.
std::string_view word(WorkUnitRisk risk) {
  const auto index = static_cast<std::size_t>(risk);
  return index < kRiskWords.size() ? kRiskWords[index] : "";
}
std::string_view word(AutonomyLevel autonomy) {
  const auto index = static_cast<std::size_t>(autonomy);
  return index < kAutonomyWords.size() ? kAutonomyWords[index] : "";
}

// Joins instance and node with '_', and when the node itself holds '_' appends "_<instance
// length>_" so ids that would join to the same text stay apart: ("a_b", "c") gives "a_b_c" while
// ("a", "b_c") gives "a_b_c_1_". A node without '_' keeps the plain instance_node form.
std::string work_unit_id_for(std::string_view instance, std::string_view node) {
  std::string id(instance);
  id += '_';
  id += node;
  if (node.find('_') != std::string_view::npos) {
    id += '_';
    // The length is the instance's byte count in decimal, so the suffix pins where the instance
    // ends inside the joined id.
    id += std::to_string(instance.size());
    id += '_';
  }
  return id;
}

// Each alternative prints as Name { field: value, ... }: ids through debug_form, raw stored status
// strings through debug_quoted, and enum statuses by their unquoted debug name, e.g.
// WorkflowInstanceEnded { workflow_instance_id: WorkflowInstanceId("w"), status: Cancelled }.
std::string debug_form(const WorkflowError& error) {
  struct Render {
    std::string operator()(const ProjectNotFound& e) const {
      return "ProjectNotFound { project_id: " + debug_form(e.project_id) + " }";
    }
    std::string operator()(const WorkflowInstanceNotFound& e) const {
      return "WorkflowInstanceNotFound { workflow_instance_id: " + debug_form(e.workflow_instance_id) + " }";
    }
    std::string operator()(const WorkUnitNotFound& e) const {
      return "WorkUnitNotFound { work_unit_id: " + debug_form(e.work_unit_id) + " }";
    }
    std::string operator()(const StoredWorkUnitStatusUnknown& e) const {
      return "StoredWorkUnitStatusUnknown { work_unit_id: " + debug_form(e.work_unit_id) +
             ", status: " + debug_quoted(e.status) + " }";
    }
    std::string operator()(const StoredWorkflowStatusUnknown& e) const {
      return "StoredWorkflowStatusUnknown { workflow_instance_id: " + debug_form(e.workflow_instance_id) +
             ", status: " + debug_quoted(e.status) + " }";
    }
    std::string operator()(const InvalidWorkUnitTransition& e) const {
      return "InvalidWorkUnitTransition { work_unit_id: " + debug_form(e.work_unit_id) +
             ", from: " + std::string(debug_name(e.from)) + ", to: " + std::string(debug_name(e.to)) + " }";
    }
    std::string operator()(const EmptyId& e) const { return "EmptyId { field: " + debug_quoted(e.field) + " }"; }
    std::string operator()(const WorkflowInstanceIdInUse& e) const {
      return "WorkflowInstanceIdInUse { workflow_instance_id: " + debug_form(e.workflow_instance_id) + " }";
    }
    std::string operator()(const WorkflowInstanceEnded& e) const {
      return "WorkflowInstanceEnded { workflow_instance_id: " + debug_form(e.workflow_instance_id) +
             ", status: " + std::string(debug_name(e.status)) + " }";
    }
    std::string operator()(const WorkUnitIdInUse& e) const {
      return "WorkUnitIdInUse { work_unit_id: " + debug_form(e.work_unit_id) + " }";
    }
    std::string operator()(const InvalidWorkflowTransition& e) const {
      return "InvalidWorkflowTransition { workflow_instance_id: " + debug_form(e.workflow_instance_id) +
             ", from: " + std::string(debug_name(e.from)) + ", to: " + std::string(debug_name(e.to)) + " }";
    }
  };
  // Render needs an operator() for each alternative of WorkflowError for this visit to compile, so
  // a new error type needs its own case here.
  return std::visit(Render{}, error);
}

}  // namespace talvo::core
