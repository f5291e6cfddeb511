// AgentSessionBinding: ties a session to the agent that runs it (agent, profile, spec, persona
// version, parent session, permission grant, budget node, artifact scope, role, membership).
//
// A plain value with a field table for the JSON codecs. The readers check form only; the
// session start compares role and membership version with the worker's own and checks the
// parent session. Stateless; any thread may read or write bindings it owns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "zavik/runtime/permission_mode.h"

namespace zavik::runtime {

struct AgentSessionBinding {
  std::string agent_id;
  std::string agent_profile_id;
  std::string agent_spec_id;
  std::string persona_version_id;
  std::optional<std::string> parent_session_id;
  std::string permission_grant_id;
  std::string budget_node_id;
  std::string artifact_scope_id;
  std::string role{kLegacyMembership};
  std::string membership_version{kLegacyMembership};

  bool operator==(const AgentSessionBinding&) const = default;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::AgentSessionBinding> {
  using R = zavik::runtime::AgentSessionBinding;
  static constexpr std::string_view name = "AgentSessionBinding";
  static constexpr auto fields = std::make_tuple(
      json::req("agentId", &R::agent_id),
      json::req("agentProfileId", &R::agent_profile_id),
      json::req("agentSpecId", &R::agent_spec_id),
      json::req("personaVersionId", &R::persona_version_id),
      json::opt("parentSessionId", &R::parent_session_id),
      json::req("permissionGrantId", &R::permission_grant_id),
      json::req("budgetNodeId", &R::budget_node_id),
      json::req("artifactScopeId", &R::artifact_scope_id),
      json::def("role", &R::role),
      json::def("membershipVersion", &R::membership_version));
};
