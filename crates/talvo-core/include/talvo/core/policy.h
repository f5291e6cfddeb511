// The action policy: whether an automated actor may make one tool call by itself, must wait for
// a human's approval, or must not make it. Owns the vocabulary: risk levels R0 to R5, the risk
// ceiling of each autonomy level, per-actor tool lists, high-risk actions, project-scoped
// actions and the one trusted parameter source.
//
// Decision order (the first that applies decides, with its one reason):
//   risk outside R0-R5 (Deny), unknown actor (Deny), actor autonomy outside L0-L4 (Deny), tool in the actor's denied list (Deny), tool not in the actor's allowed
//   list (Deny), R4 (RequiresApproval), R5 (Deny), high-risk action (RequiresApproval), risk above
//   the autonomy's ceiling (RequiresApproval), untrusted parameter source (RequiresApproval),
//   otherwise Allow.
// The actor's own refusals come first so that no risk rating turns a refused tool into one a
// human can wave through.
//
// Pure functions over their arguments; the table is read only. Any thread may call them while
// nobody changes the table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "talvo/core/audit.h"
#include "talvo/core/workflow.h"

namespace talvo::core {

enum class RiskLevel : std::uint8_t { R0, R1, R2, R3, R4, R5 };
std::string_view word(RiskLevel risk);  // "R0" ... "R5"; "" outside the scale

// The highest risk an actor of that autonomy may take without approval (L4 stops at R3; R0 for a
// value outside L0-L4).
RiskLevel risk_ceiling(AutonomyLevel autonomy);

using ToolSet = std::set<std::string, std::less<>>;

struct ActorPolicy {
  std::string actor_id;
  ToolSet allowed_tools;  // empty allows no tool
  ToolSet denied_tools;   // refused even when also allowed
  AutonomyLevel autonomy = AutonomyLevel::L0;
  bool operator==(const ActorPolicy&) const = default;
};

using PolicyTable = std::map<std::string, ActorPolicy, std::less<>>;

// Files each policy under its actor id; a later policy with the same id replaces an earlier one.
PolicyTable build_policy_table(std::vector<ActorPolicy> policies);

struct PolicyRequest {
  std::string actor;
  std::string tool;  // also the action the high-risk and project-scope rules look at
  std::optional<std::string> project_id;
  std::optional<std::string> workflow_instance_id;  // carried for the caller, not read
  std::optional<std::string> work_unit_id;
  json::Value parameters;
  ParameterSources parameter_sources;
  RiskLevel risk = RiskLevel::R0;
  std::uint8_t code = 0;  // carried for the caller, not read
  bool operator==(const PolicyRequest&) const = default;
};

enum class PolicyOutcome : std::uint8_t { Allow, RequiresApproval, Deny };
std::string_view word(PolicyOutcome outcome);  // "Allow", "RequiresApproval", "Deny"

struct ApprovalRequirement {
  std::string reason;
  RiskLevel risk = RiskLevel::R0;
  bool operator==(const ApprovalRequirement&) const = default;
};

struct PolicyEvaluation {
  std::string actor;
  std::string tool;
  std::vector<std::string> reasons;           // empty for Allow, one text otherwise
  std::optional<ApprovalRequirement> approval;  // present exactly for RequiresApproval
  PolicyOutcome decision = PolicyOutcome::Deny;
  RiskLevel risk = RiskLevel::R0;
  bool operator==(const PolicyEvaluation&) const = default;
};

inline constexpr std::array<std::string_view, 10> kHighRiskActions = {
    "cross_project_memory_read", "delete_file",      "delete_project", "merge_main",        "merge_to_main",
    "modify_team_recipe",        "payment",          "payment_authorize", "publish_external", "send_message"};
inline constexpr std::array<std::string_view, 3> kProjectScopedActions = {"read_file", "search_memory",
                                                                          "write_artifact"};
// The one source the system itself gives its parameters. Every other source word is untrusted,
// these well-known ones included.
inline constexpr std::string_view kTrustedSource = "system";
inline constexpr std::array<std::string_view, 9> kUntrustedSources = {
    "model",     "browser_worker", "external", "external_model",  "untrusted",
    "unknown",   "webpage",        "web_content", "external_content"};

// Reasons of a request whose risk, or an actor whose autonomy, lies outside its scale (a value
// cast from an unchecked number): such a call is refused, followed by the number.
inline constexpr std::string_view kRiskOutOfRangePrefix = "Risk level is out of range: ";
inline constexpr std::string_view kAutonomyOutOfRangePrefix = "Actor autonomy is out of range for actor ";

// Exactly "system"; anything else, the empty text included, is untrusted.
bool is_trusted_source(std::string_view source);

// True when some parameter source is untrusted, or some top-level parameter has no source at
// all (unknown origin), and the call is risky enough to need a human:
// any tool above R2, a high-risk action, a file read or memory search, an artifact write at R2.
// A read, search or write scoped to the current project (both project and WorkUnit ids present,
// parameters {"projectScope": "current_project"} and that scope itself from the trusted source)
// needs none.
bool untrusted_source_requires_approval(const PolicyRequest& request);

PolicyEvaluation evaluate_policy(const PolicyTable& table, PolicyRequest request);

}  // namespace talvo::core
