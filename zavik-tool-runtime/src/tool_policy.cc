/*
 * Decides whether a tool call may run, must wait for exact approval, or is refused, based on the
 * worker boundary, an optional signed permission grant and an optional signed approval token.
 * Evaluation checks the boundary first, then grant validity. It then takes either the token path,
 * which answers on its own, or the credential and resource checks followed by a table of approval
 * class against permission mode. Refusals come back as an AuthorizationError, while allowed
 * outcomes name which rule allowed them.
 */
#include "zavik/tools/tool_policy.h"

#include <algorithm>
#include <array>

#include "zavik/tools/canonical_json.h"

namespace zavik::tools {
namespace {

using runtime::PermissionGrant;
using runtime::PermissionMode;
using runtime::ToolApprovalClass;

bool lists(const std::vector<std::string>& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Matches an entry that is exactly the prefix followed by the rest: with prefix p: and rest x, the
// entry p:x matches, but p:xy and x do not.
bool lists_prefixed(const std::vector<std::string>& list, std::string_view prefix, std::string_view rest) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return entry.size() == prefix.size() + rest.size() && entry.starts_with(prefix) &&
           std::string_view(entry).substr(prefix.size()) == rest;
  });
}

// A grant naming neither a session nor a worker binds every session of the project; naming
// both binds that pair only; naming exactly one binds nothing.
bool grant_binds(const PermissionGrant& grant, const PolicyRequest& request) {
  if (!grant.session_id && !grant.worker_id) return true;
  if (grant.session_id && grant.worker_id) {
    return *grant.session_id == request.session_id && *grant.worker_id == request.worker_id;
  }
  return false;
}

std::expected<void, AuthorizationError> check_grant(const GrantVerifier& verifier,
                                                    const runtime::ToolDescriptor& descriptor,
                                                    const PermissionGrant& grant, const PolicyRequest& request) {
  // All binding and expiry failures share GrantInvalid, and the cheap comparisons run before the
  // HMAC check.
  if (grant.tenant_id != request.tenant_id || grant.project_id != request.project_id ||
      !grant_binds(grant, request)) {
    return std::unexpected(AuthorizationError::GrantInvalid);
  }
  // Expiry is exclusive: a grant expiring at 1000 is already rejected when now is 1000.
  if (grant.expires_at_ms <= request.now_ms) return std::unexpected(AuthorizationError::GrantInvalid);
  if (!verify_grant_signature(verifier, grant)) return std::unexpected(AuthorizationError::GrantInvalid);
  // A deny entry for the tool id refuses the call even if the grant also allows it.
  if (lists(grant.deny, descriptor.tool_id)) return std::unexpected(AuthorizationError::GrantDenied);
  return {};
}

bool token_binds(const ApprovalToken& token, const runtime::ToolDescriptor& descriptor,
                 const runtime::ToolCall& call, const PolicyRequest& request) {
  // The token must name this exact call: tool, version, credential scope, tenant, project, worker,
  // session and tool call id are all compared for equality.
  return token.tool_id == descriptor.tool_id && token.tenant_id == request.tenant_id &&
         token.project_id == request.project_id && token.worker_id == request.worker_id &&
         token.session_id == request.session_id && token.tool_call_id == call.tool_call_id &&
         token.tool_version == descriptor.version && token.credential_scope == descriptor.credential_scope;
}

std::expected<PolicyDecision, AuthorizationError> check_token(const GrantVerifier& verifier,
                                                             const runtime::ToolDescriptor& descriptor,
                                                             const runtime::ToolCall& call,
                                                             const PolicyRequest& request,
                                                             const ApprovalToken& token) {
  const auto invalid = std::unexpected(AuthorizationError::ApprovalInvalid);
  if (!token_binds(token, descriptor, call, request)) return invalid;
  // The hash is taken over the canonical JSON of the arguments passed in, which the registry
  // supplies after schema defaults are filled in, so key order in the call does not change it.
  if (token.arguments_sha256 != arguments_sha256(call.arguments)) return invalid;
  if (token.resource_scope != request.resource_scope) return invalid;
  if (token.expires_at_ms <= request.now_ms) return invalid;
  // The signature is checked against a copy with the signature cleared, matching how tokens are
  // signed.
  ApprovalToken unsigned_token = token;
  unsigned_token.signature.clear();
  if (!verify_approval_token_signature(verifier, unsigned_token, token.signature)) return invalid;
  // Even an approved call needs a grant that allows the tool's credential scope, if the tool has
  // one.
  if (descriptor.credential_scope &&
      !(request.grant && lists_prefixed(request.grant->allow, kCredentialAllowPrefix, *descriptor.credential_scope))) {
    return std::unexpected(AuthorizationError::GrantDenied);
  }
  // A valid token skips the resource-prefix and mode checks that follow in the caller; instead,
  // its resource scope had to equal the request's.
  return PolicyDecision::AllowExactApproval;
}

std::expected<PolicyDecision, AuthorizationError> mode_and_class(const runtime::ToolDescriptor& descriptor,
                                                                const std::optional<PermissionGrant>& grant) {
  if (!grant) {
    // Without a grant, only routine tools run; everything else waits for approval.
    return descriptor.approval_class == ToolApprovalClass::Routine ? PolicyDecision::Allow
                                                                   : PolicyDecision::RequiresApproval;
  }
  const bool listed = lists(grant->allow, descriptor.tool_id);
  switch (descriptor.approval_class) {
    case ToolApprovalClass::Routine:
      switch (grant->mode) {
        // Manual mode lets routine tools run whether or not the grant lists them.
        case PermissionMode::Manual:
          return PolicyDecision::Allow;
        case PermissionMode::Delegated:
          if (listed) return PolicyDecision::Allow;
          return std::unexpected(AuthorizationError::GrantDenied);
        case PermissionMode::Full:
          if (listed) return PolicyDecision::AllowFullBypass;
          return std::unexpected(AuthorizationError::GrantDenied);
      }
      break;
    case ToolApprovalClass::HighImpact:
      // High-impact tools bypass approval only under a full-mode grant that lists them; otherwise
      // they wait for approval rather than being refused.
      return grant->mode == PermissionMode::Full && listed ? PolicyDecision::AllowFullBypass
                                                           : PolicyDecision::RequiresApproval;
    case ToolApprovalClass::NonDelegable:
      // Only a user's own grant can waive a non-delegable approval; derived grants never can.
      return grant->source == runtime::GrantSource::AuthenticatedUser &&
                     lists_prefixed(grant->allow, kNonDelegableAllowPrefix, descriptor.tool_id)
                 ? PolicyDecision::AllowFullBypass
                 : PolicyDecision::RequiresApproval;
  }
  // Reached only by a mode or class value outside the cases above, which then asks for approval.
  return PolicyDecision::RequiresApproval;
}

}  // namespace

std::string_view policy_decision_name(PolicyDecision decision) {
  static constexpr std::array<std::string_view, 4> kNames = {"Allow", "AllowFullBypass", "AllowExactApproval",
                                                             "RequiresApproval"};
  // Names follow the PolicyDecision enumerator order, and these strings appear as the decision in
  // lifecycle events.
  return kNames[static_cast<std::size_t>(decision)];
}

std::expected<PolicyDecision, AuthorizationError> evaluate_tool_policy(const WorkerBoundary& boundary,
                                                                       const GrantVerifier& verifier,
                                                                       const runtime::ToolDescriptor& descriptor,
                                                                       const runtime::ToolCall& call,
                                                                       const PolicyRequest& request) {
  // The request must come from the worker this boundary is fixed to, and this is checked before
  // any signature work.
  if (request.tenant_id != boundary.tenant_id || request.project_id != boundary.project_id ||
      request.worker_id != boundary.worker_id) {
    return std::unexpected(AuthorizationError::BoundaryRejected);
  }
  if (request.grant) {
    if (auto checked = check_grant(verifier, descriptor, *request.grant, request); !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (request.approval_token) return check_token(verifier, descriptor, call, request, *request.approval_token);

  if (descriptor.credential_scope &&
      !(request.grant && lists_prefixed(request.grant->allow, kCredentialAllowPrefix, *descriptor.credential_scope))) {
    return std::unexpected(AuthorizationError::GrantDenied);
  }
  // Each requested resource needs its own prefixed allow entry; an empty resource scope passes,
  // and any resource requested without a grant is refused.
  for (const std::string& scope : request.resource_scope) {
    if (!(request.grant && lists_prefixed(request.grant->allow, kResourceAllowPrefix, scope))) {
      return std::unexpected(AuthorizationError::GrantDenied);
    }
  }
  return mode_and_class(descriptor, request.grant);
}

}  // namespace zavik::tools
