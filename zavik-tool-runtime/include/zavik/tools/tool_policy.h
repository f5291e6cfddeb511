// The tool policy: whether one prepared call of a registered tool may run now, may run on the
// strength of an exact approval it carries, must first be approved by a person, or is refused.
//
// evaluate_tool_policy is a pure function of the worker's fixed boundary, the verifier, the
// tool's descriptor, the prepared call and the request. The order of its checks is part of the
// contract (the first check that decides ends it): worker boundary; the grant's scope,
// tenant, project, expiry, signature and deny list; the approval token's binding, hash,
// resource scopes, expiry and signature (a valid token then allows the call, subject only to
// the credential entry its tool needs); without a token, the credential entry, each resource
// scope entry, and the table of permission mode by approval class.
//
// Thread-safety: everything here is a value or a pure function; any number of evaluations may
// run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavik/runtime/permission_grant.h"
#include "zavik/runtime/tool_call.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/tools/approval_token.h"
#include "zavik/tools/authorization_error.h"
#include "zavik/tools/grant_verifier.h"

namespace zavik::tools {

// The tenant, project and worker this worker serves, fixed at start-up.
struct WorkerBoundary {
  std::string tenant_id;
  std::string project_id;
  std::string worker_id;
};

struct PolicyRequest {
  std::string tenant_id;
  std::string project_id;
  std::string worker_id;
  std::string session_id;
  std::vector<std::string> resource_scope;
  std::uint64_t now_ms = 0;
  std::optional<runtime::PermissionGrant> grant;
  std::optional<ApprovalToken> approval_token;
};

enum class PolicyDecision : std::uint8_t { Allow, AllowFullBypass, AllowExactApproval, RequiresApproval };

// "Allow", "AllowFullBypass", "AllowExactApproval" or "RequiresApproval": the decision word of
// the "tool.started" lifecycle entry.
std::string_view policy_decision_name(PolicyDecision decision);

// Allow-list prefixes besides plain tool ids.
inline constexpr std::string_view kCredentialAllowPrefix = "credential:";
inline constexpr std::string_view kResourceAllowPrefix = "resource:";
inline constexpr std::string_view kNonDelegableAllowPrefix = "non_delegable:";

// `call` is the prepared call (arguments with schema defaults applied).
std::expected<PolicyDecision, AuthorizationError> evaluate_tool_policy(const WorkerBoundary& boundary,
                                                                       const GrantVerifier& verifier,
                                                                       const runtime::ToolDescriptor& descriptor,
                                                                       const runtime::ToolCall& call,
                                                                       const PolicyRequest& request);

}  // namespace zavik::tools
