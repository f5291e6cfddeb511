// The tool policy: the mode-by-class table and the order of the grant, token, credential and
// resource checks, with real signatures.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "json/parse.h"
#include "zavik/tools/canonical_json.h"
#include "zavik/tools/tool_policy.h"

namespace zavik::tools {
namespace {

using runtime::GrantSource;
using runtime::PermissionGrant;
using runtime::PermissionMode;
using runtime::ToolApprovalClass;

// Drives evaluate_tool_policy through a Fixture that holds the worker boundary, a verifier, the
// tool descriptor, the call and the request. The fixture's grant and optional approval token are
// edited unsigned, then signed into the request by evaluate just before the policy runs.
// ModeByApprovalClass tabulates the decision for each approval class, grant mode, allow listing
// and grant source. ChecksRunInOrder edits the fixture before or after signing to show which check
// answers first when several could. Results are compared as an Outcome that holds either a
// decision or an error, and kNow is the request time against which every expiry is judged.
constexpr std::uint64_t kNow = 1700000000000;

// Records a test failure on bad text but returns a default value instead of stopping, so a Fixture
// can still be built.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// One evaluation's inputs. Grant and token are edited unsigned, then signed, then optionally
// tampered with.
struct Fixture {
  // Matches the request and token defaults set in the constructor, so an unchanged fixture passes
  // the boundary check.
  WorkerBoundary boundary{"tenant_a", "project_x", "worker_1"};
  GrantVerifier verifier = new_grant_verifier(base::as_bytes("grant-key"), base::as_bytes("approval-key"));
  runtime::ToolDescriptor descriptor;
  // The token's arguments_sha256 is computed from these arguments in the constructor; replacing
  // call.arguments afterwards tests whether the token still binds the call.
  runtime::ToolCall call{"call_1", "fs.write", parse(R"({"path":"a.txt","n":1})")};
  PolicyRequest request;
  // By default a signed Delegated grant listing fs.write for a Routine tool, with no token;
  // ModeByApprovalClass shows this gives Allow.
  bool with_grant = true;
  bool with_token = false;
  PermissionGrant grant;
  ApprovalToken token;

  Fixture() {
    descriptor.tool_id = "fs.write";
    descriptor.version = "1.2.0";
    descriptor.approval_class = ToolApprovalClass::Routine;
    // The empty braces are the resource scope; the grant and token start empty, and evaluate fills
    // them.
    request = {"tenant_a", "project_x", "worker_1", "session_1", {}, kNow, std::nullopt, std::nullopt};
    grant.grant_id = "grant_1";
    grant.user_id = "user_7";
    grant.tenant_id = "tenant_a";
    grant.project_id = "project_x";
    grant.mode = PermissionMode::Delegated;
    grant.allow = {"fs.write"};
    // One minute of validity; the expiry cases show that a grant expiring exactly at kNow is
    // already refused.
    grant.expires_at_ms = kNow + 60000;
    grant.source = GrantSource::ControlPlane;
    // In order: no credential scope, the hash of the call's arguments, no resource scopes, one
    // minute of validity and an empty signature for sign_approval_token to fill.
    token = {"approval_1", "nonce_1", "tenant_a", "project_x", "worker_1", "session_1", "call_1", "fs.write", "1.2.0",
             std::nullopt, arguments_sha256(call.arguments), {}, kNow + 60000, ""};
  }

  // Signs the current grant and token into the request on each call, so edits made before evaluate
  // are covered by the signature, while edits that after_signing makes to request.grant or
  // request.approval_token are not.
  std::expected<PolicyDecision, AuthorizationError> evaluate(
      const std::function<void(Fixture&)>& after_signing = nullptr) {
    if (with_grant) request.grant = sign_permission_grant(verifier, grant);
    if (with_token) request.approval_token = sign_approval_token(verifier, token);
    if (after_signing) after_signing(*this);
    return evaluate_tool_policy(boundary, verifier, descriptor, call, request);
  }
};

using Outcome = std::variant<PolicyDecision, AuthorizationError>;

// Text for failure messages only: the decision's name or the error's text.
std::string describe(const Outcome& o) {
  if (auto* d = std::get_if<PolicyDecision>(&o)) return std::string(policy_decision_name(*d));
  return std::string(authorization_error_text(std::get<AuthorizationError>(o)));
}

// Turns the expected result into a variant, so that one EXPECT_EQ can compare a decision or an
// error against the case.
Outcome outcome(const std::expected<PolicyDecision, AuthorizationError>& r) {
  if (r) return *r;
  return r.error();
}

constexpr auto kAllow = PolicyDecision::Allow;
constexpr auto kBypass = PolicyDecision::AllowFullBypass;
constexpr auto kExact = PolicyDecision::AllowExactApproval;
constexpr auto kAsk = PolicyDecision::RequiresApproval;
constexpr auto kDenied = AuthorizationError::GrantDenied;
constexpr auto kGrantInvalid = AuthorizationError::GrantInvalid;
constexpr auto kApprovalInvalid = AuthorizationError::ApprovalInvalid;

// Routine: Manual always allows, Delegated needs the tool listed, and Full listed bypasses.
// HighImpact asks unless the mode is Full and the tool is listed. NonDelegable bypasses only with
// its non_delegable entry on a grant from an authenticated user. With no grant, Routine allows and
// the other classes ask.
TEST(ToolPolicyTest, ModeByApprovalClass) {
  struct Case {
    ToolApprovalClass approval_class;
    std::optional<PermissionMode> mode;  // none: no grant
    bool listed;
    GrantSource source;
    Outcome expected;
  };
  const auto routine = ToolApprovalClass::Routine;
  const auto high = ToolApprovalClass::HighImpact;
  const auto nd = ToolApprovalClass::NonDelegable;
  const auto manual = PermissionMode::Manual;
  const auto delegated = PermissionMode::Delegated;
  const auto full = PermissionMode::Full;
  const auto user = GrantSource::AuthenticatedUser;
  const auto plane = GrantSource::ControlPlane;
  const std::vector<Case> cases = {
      {routine, manual, true, plane, kAllow},       {routine, manual, false, plane, kAllow},
      {routine, delegated, true, plane, kAllow},    {routine, delegated, false, plane, kDenied},
      {routine, full, true, plane, kBypass},        {routine, full, false, plane, kDenied},
      {high, manual, true, plane, kAsk},            {high, manual, false, plane, kAsk},
      {high, delegated, true, plane, kAsk},         {high, delegated, false, plane, kAsk},
      {high, full, true, plane, kBypass},           {high, full, false, plane, kAsk},
      // "listed" means "non_delegable:fs.write" for this class; the mode does not matter.
      {nd, manual, true, user, kBypass},            {nd, full, true, user, kBypass},
      {nd, full, false, user, kAsk},                {nd, full, true, plane, kAsk},
      {routine, std::nullopt, false, plane, kAllow}, {high, std::nullopt, false, plane, kAsk},
      {nd, std::nullopt, false, plane, kAsk},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.descriptor.approval_class = c.approval_class;
    f.with_grant = c.mode.has_value();
    // Without a grant the mode is never used; Manual just fills the field.
    f.grant.mode = c.mode.value_or(PermissionMode::Manual);
    f.grant.source = c.source;
    // A non-matching entry keeps the list non-empty, so the unlisted cases test a missing entry
    // rather than an empty list.
    f.grant.allow = {"other.tool"};
    if (c.listed) f.grant.allow.push_back(c.approval_class == nd ? "non_delegable:fs.write" : "fs.write");
    if (c.approval_class == nd) f.grant.allow.push_back("fs.write");  // a plain entry waives nothing
    const Outcome got = outcome(f.evaluate());
    EXPECT_EQ(got, c.expected) << "class " << static_cast<int>(c.approval_class) << " mode "
                               << (c.mode ? static_cast<int>(*c.mode) : -1) << " listed " << c.listed << ": "
                               << describe(got);
  }
}

// Each case differs from the allowing default in one respect, and the expected result shows which
// check answered first.
TEST(ToolPolicyTest, ChecksRunInOrder) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> before_signing;
    std::function<void(Fixture&)> after_signing;
    Outcome expected;
  };
  const auto with_token = [](Fixture& f) { f.with_token = true; };
  const std::vector<Case> cases = {
      // Boundary first, even with a valid grant and token.
      {"other worker",
       [&](Fixture& f) {
         with_token(f);
         // emplace returns a reference to the new string, so the request and the grant both name
         // worker_2 while the boundary stays worker_1.
         f.request.worker_id = f.grant.worker_id.emplace("worker_2");
         // Naming a session as well keeps the grant's own scope rules satisfied, so only the
         // boundary can refuse.
         f.grant.session_id = "session_1";
         f.token.worker_id = "worker_2";
       },
       nullptr, AuthorizationError::BoundaryRejected},
      {"other tenant", [](Fixture& f) { f.request.tenant_id = "tenant_b"; }, nullptr,
       AuthorizationError::BoundaryRejected},
      {"other project", [](Fixture& f) { f.request.project_id = "project_y"; }, nullptr,
       AuthorizationError::BoundaryRejected},
      // Grant scope, identity, expiry and signature.
      {"grant for another tenant", [](Fixture& f) { f.grant.tenant_id = "tenant_b"; }, nullptr, kGrantInvalid},
      {"grant for another project", [](Fixture& f) { f.grant.project_id = "project_y"; }, nullptr, kGrantInvalid},
      {"grant naming the session only", [](Fixture& f) { f.grant.session_id = "session_1"; }, nullptr,
       kGrantInvalid},
      {"grant naming the worker only", [](Fixture& f) { f.grant.worker_id = "worker_1"; }, nullptr, kGrantInvalid},
      {"grant naming this session and worker",
       [](Fixture& f) {
         // A grant must name both this session and this worker, or neither; naming only one is
         // refused.
         f.grant.session_id = "session_1";
         f.grant.worker_id = "worker_1";
       },
       nullptr, kAllow},
      {"grant naming another session",
       [](Fixture& f) {
         f.grant.session_id = "session_2";
         f.grant.worker_id = "worker_1";
       },
       nullptr, kGrantInvalid},
      {"grant expiring now", [](Fixture& f) { f.grant.expires_at_ms = kNow; }, nullptr, kGrantInvalid},
      {"grant expiring a millisecond later", [](Fixture& f) { f.grant.expires_at_ms = kNow + 1; }, nullptr, kAllow},
      {"grant tampered after signing", nullptr, [](Fixture& f) { f.request.grant->mode = PermissionMode::Full; },
       kGrantInvalid},
      {"grant expired and tampered", [](Fixture& f) { f.grant.expires_at_ms = kNow; },
       [](Fixture& f) { f.request.grant->signature = "x"; }, kGrantInvalid},
      {"deny beats a valid token",
       [&](Fixture& f) {
         with_token(f);
         f.grant.deny = {"fs.write"};
       },
       nullptr, kDenied},
      // A valid token allows the call whatever mode and class say...
      {"valid token", with_token, nullptr, kExact},
      {"valid token, high impact under manual",
       [&](Fixture& f) {
         // A Manual grant and a NonDelegable class would ask for approval without the token; the
         // token allows the call all the same.
         with_token(f);
         f.grant.mode = PermissionMode::Manual;
         f.descriptor.approval_class = ToolApprovalClass::NonDelegable;
       },
       nullptr, kExact},
      {"valid token without a grant",
       [&](Fixture& f) {
         with_token(f);
         f.with_grant = false;
       },
       nullptr, kExact},
      // ...but not without the credential entry its tool needs.
      {"token, credential scope not allowed",
       [&](Fixture& f) {
         with_token(f);
         // The chained assignment sets the same scope on both the tool and the token, so the token
         // binds correctly and only the grant's missing credential:github entry refuses the call.
         f.descriptor.credential_scope = f.token.credential_scope = "github";
       },
       nullptr, kDenied},
      {"token, credential scope allowed",
       [&](Fixture& f) {
         with_token(f);
         f.descriptor.credential_scope = f.token.credential_scope = "github";
         f.grant.allow.push_back("credential:github");
       },
       nullptr, kExact},
      {"token, credential scope without a grant",
       [&](Fixture& f) {
         // With no grant there is no allow list at all, so a tool that needs a credential is
         // denied even with a valid token.
         with_token(f);
         f.with_grant = false;
         f.descriptor.credential_scope = f.token.credential_scope = "github";
       },
       nullptr, kDenied},
      // Every binding of the token.
      {"token for another tool", [&](Fixture& f) { with_token(f); f.token.tool_id = "fs.read"; }, nullptr,
       kApprovalInvalid},
      {"token for another session", [&](Fixture& f) { with_token(f); f.token.session_id = "session_2"; }, nullptr,
       kApprovalInvalid},
      {"token for another worker", [&](Fixture& f) { with_token(f); f.token.worker_id = "worker_2"; }, nullptr,
       kApprovalInvalid},
      {"token for another tenant", [&](Fixture& f) { with_token(f); f.token.tenant_id = "tenant_b"; }, nullptr,
       kApprovalInvalid},
      {"token for another project", [&](Fixture& f) { with_token(f); f.token.project_id = "project_y"; }, nullptr,
       kApprovalInvalid},
      {"token for another call", [&](Fixture& f) { with_token(f); f.token.tool_call_id = "call_2"; }, nullptr,
       kApprovalInvalid},
      {"token for another version", [&](Fixture& f) { with_token(f); f.token.tool_version = "1.2.1"; }, nullptr,
       kApprovalInvalid},
      {"token naming a credential scope the tool lacks",
       [&](Fixture& f) { with_token(f); f.token.credential_scope = "github"; }, nullptr, kApprovalInvalid},
      {"token lacking the tool's credential scope",
       [&](Fixture& f) {
         with_token(f);
         // The tool needs github and the grant allows it, but the token names no scope, so the
         // token does not bind the call.
         f.descriptor.credential_scope = "github";
         f.grant.allow.push_back("credential:github");
       },
       nullptr, kApprovalInvalid},
      {"token for other arguments (1.0 for 1)",
       [&](Fixture& f) {
         with_token(f);
         // The canonical texts differ ("1.0" versus "1"), so the hash differs and the token no
         // longer binds.
         f.call.arguments = parse(R"({"path":"a.txt","n":1.0})");
       },
       nullptr, kApprovalInvalid},
      {"token for the same arguments, members reordered",
       [&](Fixture& f) {
         with_token(f);
         // Member order disappears in canonical JSON, so the hash and the binding survive.
         f.call.arguments = parse(R"({"n":1,"path":"a.txt"})");
       },
       nullptr, kExact},
      {"token resource scopes reordered",
       [&](Fixture& f) {
         with_token(f);
         f.request.resource_scope = {"repo:main", "repo:docs"};
         // Resource scopes are bound as an ordered list, so the same two scopes reversed fail.
         f.token.resource_scope = {"repo:docs", "repo:main"};
       },
       nullptr, kApprovalInvalid},
      {"token resource scopes in order",
       [&](Fixture& f) {
         with_token(f);
         f.request.resource_scope = f.token.resource_scope = {"repo:main", "repo:docs"};
       },
       nullptr, kExact},
      {"token expiring now", [&](Fixture& f) { with_token(f); f.token.expires_at_ms = kNow; }, nullptr,
       kApprovalInvalid},
      {"token expiring a millisecond later", [&](Fixture& f) { with_token(f); f.token.expires_at_ms = kNow + 1; },
       nullptr, kExact},
      {"token tampered after signing", with_token, [](Fixture& f) { f.request.approval_token->nonce = "nonce_2"; },
       kApprovalInvalid},
      {"token signed with the grant key", with_token,
       [](Fixture& f) {
         // Recomputes the token's MAC under the grant key over the correct payload, with the
         // signature cleared, so only the key is wrong.
         ApprovalToken t = *f.request.approval_token;
         t.signature.clear();
         f.request.approval_token->signature = f.verifier.grant_mac(approval_token_payload(t));
       },
       kApprovalInvalid},
      // Without a token: credential entry, then resource entries, then the table.
      {"credential scope not allowed", [](Fixture& f) { f.descriptor.credential_scope = "github"; }, nullptr,
       kDenied},
      {"credential scope allowed only as a longer entry",
       [](Fixture& f) {
         // The entry must name the scope exactly; credential:github does not cover the scope git.
         f.descriptor.credential_scope = "git";
         f.grant.allow.push_back("credential:github");
       },
       nullptr, kDenied},
      {"credential scope allowed",
       [](Fixture& f) {
         f.descriptor.credential_scope = "github";
         f.grant.allow.push_back("credential:github");
       },
       nullptr, kAllow},
      {"resource scope not allowed",
       [](Fixture& f) {
         f.request.resource_scope = {"repo:main", "repo:docs"};
         // Every resource scope in the request needs its own resource: entry; covering one of the
         // two is not enough.
         f.grant.allow.push_back("resource:repo:main");
       },
       nullptr, kDenied},
      {"resource scopes allowed",
       [](Fixture& f) {
         f.request.resource_scope = {"repo:main", "repo:docs"};
         f.grant.allow.push_back("resource:repo:docs");
         f.grant.allow.push_back("resource:repo:main");
       },
       nullptr, kAllow},
      {"resource scope without a grant",
       [](Fixture& f) {
         // Without a grant no resource: entry can exist, so any requested scope is denied.
         f.with_grant = false;
         f.request.resource_scope = {"repo:main"};
       },
       nullptr, kDenied},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case, so no edits or signatures carry over between cases.
    Fixture f;
    if (c.before_signing) c.before_signing(f);
    const Outcome got = outcome(f.evaluate(c.after_signing));
    EXPECT_EQ(got, c.expected) << c.name << ": " << describe(got);
  }
}

}  // namespace
}  // namespace zavik::tools
