/*
 * Decides whether an actor may call a tool at a given risk, using a table of actor policies keyed
 * by actor id. evaluate_policy runs a fixed chain of checks, and the first one that fires decides;
 * decide turns that outcome into a PolicyEvaluation. The untrusted-source rule comes last. It
 * looks at where each top-level parameter came from and exempts calls scoped to the current
 * project. The word tables are indexed by enumeration value and guarded by in_range.
 */
#include "talvo/core/policy.h"

#include <algorithm>
#include <utility>

namespace talvo::core {

namespace {

constexpr std::array<std::string_view, 6> kRiskWords = {"R0", "R1", "R2", "R3", "R4", "R5"};
constexpr std::array<std::string_view, 3> kOutcomeWords = {"Allow", "RequiresApproval", "Deny"};
// Indexed by AutonomyLevel L0 to L4. L3 and L4 share the ceiling R3, so no autonomy allows R4 or
// R5 by ceiling; evaluate_policy handles those two before it reaches the ceiling check.
constexpr std::array<RiskLevel, 5> kCeilings = {RiskLevel::R0, RiskLevel::R1, RiskLevel::R2, RiskLevel::R3,
                                                RiskLevel::R3};

constexpr std::string_view kHighRiskReason = "High-risk action requires human approval";
constexpr std::string_view kR5Reason = "R5 dangerous actions are not allowed for automated execution";
constexpr std::string_view kUntrustedReason = "Untrusted parameter source requires human approval";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::ranges::find(set, word) != set.end();
}

// Every condition must hold: project and work unit ids are present, the tool is a project-scoped
// action, parameters.projectScope is exactly the string "current_project", and that parameter's
// source entry is trusted. An object without that key fails the get and returns false.
bool scoped_to_current_project(const PolicyRequest& request) {
  if (!request.project_id || !request.work_unit_id) return false;
  if (!contains(kProjectScopedActions, request.tool)) return false;
  const json::Value* scope = request.parameters.get("projectScope");
  if (scope == nullptr || !scope->is_string() || scope->as_string() != "current_project") return false;
  // The scope claim exempts the call only when it did not come from the untrusted side itself.
  auto source = request.parameter_sources.find("projectScope");
  return source != request.parameter_sources.end() && is_trusted_source(source->second);
}

// Whether `risk` is one of R0 to R5, and `autonomy` one of L0 to L4. Values outside the scale
// (a cast from an unchecked number) must never index a table.
bool in_range(RiskLevel risk) { return static_cast<std::size_t>(risk) < kRiskWords.size(); }
bool in_range(AutonomyLevel autonomy) { return static_cast<std::size_t>(autonomy) < kCeilings.size(); }

// A top-level parameter that has no entry in the sources map has an unknown origin. Parameters
// that are not an object have no names a source could be given under, so any value there
// counts as unsourced; null, {} and [] carry no parameter at all.
bool has_unsourced_parameter(const PolicyRequest& request) {
  const json::Value& params = request.parameters;
  if (params.is_object()) {
    for (const auto& [name, value] : params.as_object()) {
      // A single name missing from the sources map is enough; the values themselves are never
      // inspected.
      if (!request.parameter_sources.contains(name)) return true;
    }
    return false;
  }
  if (params.is_null()) return false;
  if (params.is_array()) return !params.as_array().empty();
  return true;
}

// Takes the request by mutable reference and moves its actor and tool out, so the request must not
// be read afterwards. Allow carries no reasons. RequiresApproval also carries an
// ApprovalRequirement with the same reason and risk.
PolicyEvaluation decide(PolicyRequest& request, PolicyOutcome outcome, std::string reason) {
  PolicyEvaluation e;
  e.actor = std::move(request.actor);
  e.tool = std::move(request.tool);
  e.decision = outcome;
  e.risk = request.risk;
  if (outcome == PolicyOutcome::RequiresApproval) e.approval = ApprovalRequirement{reason, request.risk};
  if (outcome != PolicyOutcome::Allow) e.reasons.push_back(std::move(reason));
  return e;
}

}  // namespace

// Values outside R0 to R5 give "" instead of indexing past the table.
std::string_view word(RiskLevel risk) { return in_range(risk) ? kRiskWords[static_cast<std::size_t>(risk)] : ""; }
std::string_view word(PolicyOutcome outcome) {
  const auto index = static_cast<std::size_t>(outcome);
  return index < kOutcomeWords.size() ? kOutcomeWords[index] : "";
}
RiskLevel risk_ceiling(AutonomyLevel autonomy) {
  // An unknown autonomy may take no risk at all.
  return in_range(autonomy) ? kCeilings[static_cast<std::size_t>(autonomy)] : RiskLevel::R0;
}

// insert_or_assign means a later policy with the same actor_id replaces an earlier one, so the
// last one wins. The key is copied before the policy is moved.
PolicyTable build_policy_table(std::vector<ActorPolicy> policies) {
  PolicyTable table;
  for (ActorPolicy& p : policies) {
    std::string key = p.actor_id;
    table.insert_or_assign(std::move(key), std::move(p));
  }
  return table;
}

bool is_trusted_source(std::string_view source) { return source == kTrustedSource; }

// A request counts as untrusted if any top-level parameter lacks a source or any listed source is
// not the trusted one, including sources for names that are not in the parameters. The later rules
// then decide whether that matters.
bool untrusted_source_requires_approval(const PolicyRequest& request) {
  bool untrusted = has_unsourced_parameter(request) ||
                   std::ranges::any_of(request.parameter_sources,
                                       [](const auto& entry) { return !is_trusted_source(entry.second); });
  if (!untrusted) return false;
  if (scoped_to_current_project(request)) return false;
  // Inside evaluate_policy, R4 and R5 have already returned, so only R3 reaches this check.
  if (request.risk > RiskLevel::R2) return true;
  if (contains(kHighRiskActions, request.tool)) return true;
  // These two tools need approval whenever their input is untrusted, at any risk, unless the call
  // is project-scoped. write_artifact needs it only at R2; R0 and R1 fall through to false.
  if (request.tool == "read_file" || request.tool == "search_memory") return true;
  if (request.tool == "write_artifact") return request.risk == RiskLevel::R2;
  return false;
}

// The order decides the reason returned. An out-of-range risk is denied before the actor is even
// looked up, and the tool lists come before any risk rule. For example, an actor at L1 (ceiling
// R1) calling an allowed, non-high-risk tool at R2 gets RequiresApproval with "Risk R2 exceeds
// actor autonomy L1".
PolicyEvaluation evaluate_policy(const PolicyTable& table, PolicyRequest request) {
  if (!in_range(request.risk)) {
    std::string reason = std::string(kRiskOutOfRangePrefix) + std::to_string(static_cast<unsigned>(request.risk));
    return decide(request, PolicyOutcome::Deny, std::move(reason));
  }
  auto found = table.find(request.actor);
  if (found == table.end()) {
    std::string reason = "Unknown actor: " + request.actor;
    return decide(request, PolicyOutcome::Deny, std::move(reason));
  }
  const ActorPolicy& actor = found->second;
  if (!in_range(actor.autonomy)) {
    return decide(request, PolicyOutcome::Deny,
                  std::string(kAutonomyOutOfRangePrefix) + actor.actor_id + ": " +
                      std::to_string(static_cast<unsigned>(actor.autonomy)));
  }
  // Denial wins: a tool listed as both denied and allowed is denied.
  if (actor.denied_tools.contains(request.tool)) {
    return decide(request, PolicyOutcome::Deny, "Tool denied for actor " + actor.actor_id + ": " + request.tool);
  }
  if (!actor.allowed_tools.contains(request.tool)) {
    return decide(request, PolicyOutcome::Deny,
                  "Tool is not allowed for actor " + actor.actor_id + ": " + request.tool);
  }
  // R4 needs approval even for an allowed tool, while R5 is always denied. Both are checked before
  // the high-risk action list and the ceiling.
  if (request.risk == RiskLevel::R4) {
    return decide(request, PolicyOutcome::RequiresApproval, std::string(kHighRiskReason));
  }
  if (request.risk == RiskLevel::R5) return decide(request, PolicyOutcome::Deny, std::string(kR5Reason));
  if (contains(kHighRiskActions, request.tool)) {
    return decide(request, PolicyOutcome::RequiresApproval, std::string(kHighRiskReason));
  }
  if (request.risk > risk_ceiling(actor.autonomy)) {
    return decide(request, PolicyOutcome::RequiresApproval,
                  "Risk " + std::string(word(request.risk)) + " exceeds actor autonomy " + std::string(word(actor.autonomy)));
  }
  if (untrusted_source_requires_approval(request)) {
    return decide(request, PolicyOutcome::RequiresApproval, std::string(kUntrustedReason));
  }
  // Allow is reached only when none of the checks above fired. Its reason is empty and decide
  // records no reasons.
  return decide(request, PolicyOutcome::Allow, {});
}

}  // namespace talvo::core
