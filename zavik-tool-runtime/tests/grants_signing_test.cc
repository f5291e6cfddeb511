// Signed grants and approval tokens: payload texts and signatures against vectors computed
// outside this code base, tampering of every kind, and child grant derivation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "zavik/tools/grant_verifier.h"

namespace zavik::tools {
namespace {

using runtime::GrantSource;
using runtime::PermissionGrant;
using runtime::PermissionMode;

// Checks that grants and approval tokens turn into fixed payload texts and fixed unpadded
// base64url HMAC signatures, that any changed field or malformed signature text fails
// verification, and that a child grant can narrow its parent but never widen it. test_verifier
// supplies the two-key verifier every test uses. vector_grant and vector_token hold the field
// values behind kGrantPayload and kTokenPayload. Each test signs these values through the
// verifier, then edits copies and verifies them again. Grants are signed under the grant key and
// tokens under the approval key, and the tests expect a signature made under one key to fail under
// the other.
GrantVerifier test_verifier() {
  return new_grant_verifier(base::as_bytes("grant-key-material"), base::as_bytes("approval-key-material"));
}

// team_id, session_id and worker_id are never set here and show as null in kGrantPayload; the
// payload also carries "signature":"", so the signature field takes no part in what is signed.
PermissionGrant vector_grant() {
  PermissionGrant g;
  g.grant_id = "grant_01";
  g.user_id = "user_7";
  g.tenant_id = "tenant_a";
  g.project_id = "project_x";
  g.role = "r\u00e9viseur/lead";
  g.membership_version = "mv_3";
  g.mode = PermissionMode::Delegated;
  // The order of these two entries is part of the signed text; kSwappedAllowSignature is what the
  // reversed order gives.
  g.allow = {"fs.read", "credential:github"};
  g.deny = {"shell.exec"};
  g.issued_at_ms = 1700000000000;
  g.expires_at_ms = 1800000000000;
  g.source = GrantSource::AuthenticatedUser;
  return g;
}

// Signatures below come from Python's hmac and hashlib, e.g.:
//   python3 -c 'import hmac,hashlib,base64,sys; print(base64.urlsafe_b64encode(hmac.new(
//     b"grant-key-material", sys.argv[1].encode(), hashlib.sha256).digest()).rstrip(b"=").decode())' PAYLOAD
constexpr std::string_view kGrantPayload =
    R"({"grantId":"grant_01","userId":"user_7","tenantId":"tenant_a","teamId":null,"projectId":"project_x",)"
    "\"role\":\"r\u00e9viseur/lead\","
    R"("membershipVersion":"mv_3","sessionId":null,"workerId":null,"mode":"delegated",)"
    R"("allow":["fs.read","credential:github"],"deny":["shell.exec"],"issuedAtMs":1700000000000,)"
    R"("expiresAtMs":1800000000000,"source":"authenticated_user","signature":""})";
// 43 characters with no '=' padding, the unpadded base64url length of a 32-byte HMAC-SHA256 tag
// (32 bytes is 256 bits, which needs 43 six-bit characters).
constexpr std::string_view kGrantSignature = "MGyWpdsIhikOkB671zog0K3VNMlys3Zrmf1C7oeX-nA";
// The same payload with the two allow entries in the other order.
constexpr std::string_view kSwappedAllowSignature = "aS10bbB9KUvRKfm1EaV5YQB-Hz_-Q7FiOwhFihGM49k";

// The token binds the hash of {"n":1,"path":"a.txt"} (see the canonical JSON tests).
constexpr std::string_view kArgumentsSha = "14cce570320034c918555508ef60a261ad9d667f7ce8a0495db3a86efcbf7416";
// Members appear in the payload writer's own fixed order, not sorted as canonical_json would sort
// them; credentialScope is null because vector_token never sets credential_scope.
constexpr std::string_view kTokenPayload =
    R"({"approvalId":"approval_0190","nonce":"nonce_0190abcd","tenantId":"tenant_a","projectId":"project_x",)"
    R"("workerId":"worker_1","sessionId":"session_1","toolCallId":"call_1","toolId":"fs.write",)"
    R"("toolVersion":"1.2.0","credentialScope":null,)"
    R"("argumentsSha256":"14cce570320034c918555508ef60a261ad9d667f7ce8a0495db3a86efcbf7416",)"
    R"("resourceScope":["repo:main","repo:docs"],"expiresAtMs":1700000900000,"signature":""})";
// Signature of kTokenPayload under the approval key, the one a valid token must carry.
constexpr std::string_view kTokenSignature = "iC64saalc9aF5jqNjOS_Xm0kjtqfmyFVDjEbM0miELg";
// The token payload under the grant key: must not pass as an approval.
constexpr std::string_view kTokenSignedWithGrantKey = "gD2Zb2lh9p9DRoz4bgJFr-OAwlGUY70QwAO8joMF968";

// resource_scope keeps this order in the payload, and AnyChangedFieldFailsVerification shows that
// reversing it breaks the signature.
ApprovalToken vector_token() {
  ApprovalToken t;
  t.approval_id = "approval_0190";
  t.nonce = "nonce_0190abcd";
  t.tenant_id = "tenant_a";
  t.project_id = "project_x";
  t.worker_id = "worker_1";
  t.session_id = "session_1";
  t.tool_call_id = "call_1";
  t.tool_id = "fs.write";
  t.tool_version = "1.2.0";
  t.arguments_sha256 = std::string(kArgumentsSha);
  t.resource_scope = {"repo:main", "repo:docs"};
  t.expires_at_ms = 1700000900000;
  return t;
}

// Pins both payload writers byte for byte and pins the signatures that sign_permission_grant and
// sign_approval_token produce from those payloads.
TEST(GrantSigningTest, PayloadsAndSignaturesMatchIndependentVectors) {
  const GrantVerifier verifier = test_verifier();
  PermissionGrant grant = vector_grant();
  EXPECT_EQ(permission_grant_payload(grant), kGrantPayload);
  // A stale signature on the input never feeds the payload.
  grant.signature = "stale";
  const PermissionGrant signed_grant = sign_permission_grant(verifier, grant);
  EXPECT_EQ(signed_grant.signature, kGrantSignature);
  EXPECT_TRUE(verify_grant_signature(verifier, signed_grant));

  // Swapping the entries changes the signature, and the original signature then fails, so allow is
  // signed as an ordered list rather than as a set.
  PermissionGrant swapped = vector_grant();
  std::swap(swapped.allow[0], swapped.allow[1]);
  EXPECT_EQ(sign_permission_grant(verifier, swapped).signature, kSwappedAllowSignature);
  swapped.signature = std::string(kGrantSignature);
  EXPECT_FALSE(verify_grant_signature(verifier, swapped));

  ApprovalToken token = vector_token();
  EXPECT_EQ(approval_token_payload(token), kTokenPayload);
  const ApprovalToken signed_token = sign_approval_token(verifier, token);
  EXPECT_EQ(signed_token.signature, kTokenSignature);
  // The token's own signature field is still empty here; the signature to check is passed as a
  // separate argument.
  EXPECT_TRUE(verify_approval_token_signature(verifier, token, kTokenSignature));
  // The two keys are separate.
  EXPECT_FALSE(verify_approval_token_signature(verifier, token, kTokenSignedWithGrantKey));
  // With both keys set to the grant key, the approval signature equals kTokenSignedWithGrantKey;
  // this shows that vector really is the token payload signed under the grant key, and that
  // approvals normally use the second key.
  const GrantVerifier one_key = new_grant_verifier(base::as_bytes("grant-key-material"),
                                                   base::as_bytes("grant-key-material"));
  EXPECT_EQ(sign_approval_token(one_key, token).signature, kTokenSignedWithGrantKey);
}

// Each tamper changes exactly one field of an already signed grant and must make
// verify_grant_signature fail.
TEST(GrantSigningTest, AnyChangedFieldFailsVerification) {
  const GrantVerifier verifier = test_verifier();
  const PermissionGrant signed_grant = sign_permission_grant(verifier, vector_grant());
  const std::vector<std::function<void(PermissionGrant&)>> tampers = {
      [](PermissionGrant& g) { g.grant_id += "x"; },
      [](PermissionGrant& g) { g.user_id = "user_8"; },
      [](PermissionGrant& g) { g.tenant_id = "tenant_b"; },
      [](PermissionGrant& g) { g.team_id = ""; },  // empty text is not absent
      [](PermissionGrant& g) { g.project_id = "project_y"; },
      [](PermissionGrant& g) { g.role = "reviseur/lead"; },
      [](PermissionGrant& g) { g.membership_version = "mv_4"; },
      [](PermissionGrant& g) { g.session_id = "session_1"; },
      [](PermissionGrant& g) { g.worker_id = "worker_1"; },
      [](PermissionGrant& g) { g.mode = PermissionMode::Full; },
      [](PermissionGrant& g) { g.allow.push_back("shell.exec"); },
      [](PermissionGrant& g) { g.allow.pop_back(); },
      [](PermissionGrant& g) { g.deny.clear(); },
      [](PermissionGrant& g) { g.issued_at_ms += 1; },
      [](PermissionGrant& g) { g.expires_at_ms += 1; },
      [](PermissionGrant& g) { g.source = GrantSource::ControlPlane; },
  };
  // Each tamper starts again from a fresh copy of signed_grant, so exactly one change is tested
  // each time; the index in the message names the tamper that passed.
  for (std::size_t i = 0; i < tampers.size(); ++i) {
    PermissionGrant g = signed_grant;
    tampers[i](g);
    EXPECT_FALSE(verify_grant_signature(verifier, g)) << "tamper " << i;
  }
  ApprovalToken token = vector_token();
  // The same two scopes in reversed order change the payload, so the old signature fails.
  token.resource_scope = {"repo:docs", "repo:main"};
  EXPECT_FALSE(verify_approval_token_signature(verifier, token, kTokenSignature));
  token = vector_token();
  // An empty credential scope writes "" where the payload had null, so it too must fail.
  token.credential_scope = "";
  EXPECT_FALSE(verify_approval_token_signature(verifier, token, kTokenSignature));
  // Another key refuses the right payload.
  EXPECT_FALSE(verify_grant_signature(new_grant_verifier(base::as_bytes("grant-key-materiaL"),
                                                         base::as_bytes("approval-key-material")),
                                      signed_grant));
}

// Checks that a signature must be exactly the 43-character unpadded base64url text of the right
// tag; any other spelling of it fails.
TEST(GrantSigningTest, SignatureTextDefectsFail) {
  const GrantVerifier verifier = test_verifier();
  const std::string good(kGrantSignature);
  // The standard base64 alphabet uses '+' and '/' where base64url uses '-' and '_'; the grant
  // signature contains a '-', so this copy differs from good.
  std::string standard_alphabet = good;
  for (char& c : standard_alphabet) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The token signature contains a '_', so replacing it with '/' yields a standard-alphabet
  // spelling for the approval check at the end.
  std::string slash_token(kTokenSignature);
  for (char& c : slash_token) {
    if (c == '_') c = '/';
  }
  std::string odd_bits = good;
  // 'B' has index 1 in the alphabet, so this sets the lowest of the two unused trailing bits.
  odd_bits.back() = 'B';  // the last character's two low bits are unused and must be zero
  // In order: added padding, one character short, one character extra, non-zero trailing bits, the
  // wrong alphabet, empty text, leading whitespace, a trailing newline, and a well-formed
  // 43-character text that carries the wrong tag.
  const std::vector<std::string> bad = {
      good + "=",
      good.substr(0, 42),
      good + "A",
      odd_bits,
      standard_alphabet,
      "",
      " " + good,
      good + "\n",
      std::string(43, 'A'),
  };
  // verify_grant_payload checks the given signature text against the fields of an unsigned grant;
  // the ASSERT proves the good text passes, so each failure below comes from the text alone.
  PermissionGrant unsigned_grant = vector_grant();
  ASSERT_TRUE(verify_grant_payload(verifier, unsigned_grant, good));
  for (const std::string& signature : bad) {
    EXPECT_FALSE(verify_grant_payload(verifier, unsigned_grant, signature)) << signature;
  }
  EXPECT_FALSE(verify_approval_token_signature(verifier, vector_token(), slash_token));
}

// Each case edits copies of a signed parent and of a child cloned from it, then checks
// derive_child_grant's result or error.
TEST(GrantDerivationTest, ChildMayNarrowButNeverWiden) {
  const GrantVerifier verifier = test_verifier();
  PermissionGrant parent_fields = vector_grant();
  // fs.write is an extra entry in the parent, so a child can drop entries and still be a subset.
  parent_fields.allow = {"fs.read", "fs.write", "credential:github"};
  const PermissionGrant parent = sign_permission_grant(verifier, parent_fields);

  struct Case {
    const char* name;
    std::function<void(PermissionGrant& parent, PermissionGrant& child)> change;
    std::optional<AuthorizationError> error;  // none: derived
    // When true, the loop skips re-signing the parent, so the edits made by change leave the
    // parent with a signature that no longer matches.
    bool tampered = false;                    // the parent keeps its old signature
  };
  const auto widens = AuthorizationError::ChildGrantWidens;
  const std::vector<Case> cases = {
      {"same mode and expiry", [](PermissionGrant&, PermissionGrant&) {}, std::nullopt},
      {"empty allow", [](PermissionGrant&, PermissionGrant& c) { c.allow.clear(); }, std::nullopt},
      {"subset in another order",
       [](PermissionGrant&, PermissionGrant& c) { c.allow = {"credential:github", "fs.read"}; }, std::nullopt},
      {"lower mode", [](PermissionGrant&, PermissionGrant& c) { c.mode = PermissionMode::Manual; }, std::nullopt},
      {"earlier expiry", [](PermissionGrant&, PermissionGrant& c) { c.expires_at_ms -= 1; }, std::nullopt},
      {"fields left unchecked",
       [](PermissionGrant&, PermissionGrant& c) {
         // These fields are not compared with the parent: the derived grant copies them from the
         // child, and its source and signature are replaced.
         c.grant_id = "grant_child";
         c.deny.clear();
         c.issued_at_ms = 1;
         c.source = GrantSource::AuthenticatedUser;
         c.signature = "junk";
         // The parent names no session or worker, so a child may bind itself to both.
         c.session_id = "session_1";
         c.worker_id = "worker_1";
       },
       std::nullopt},
      {"parent bound to the child's session and worker",
       [](PermissionGrant& p, PermissionGrant& c) {
         p.session_id = c.session_id = "session_1";
         p.worker_id = c.worker_id = "worker_1";
       },
       std::nullopt},
      {"parent bound to the child's worker only",
       [](PermissionGrant& p, PermissionGrant& c) {
         p.worker_id = c.worker_id = "worker_1";
         // The parent binds only the worker, so the child's session is free to differ.
         c.session_id = "session_9";
       },
       std::nullopt},
      {"tampered parent", [](PermissionGrant& p, PermissionGrant&) { p.allow.push_back("shell.exec"); },
       AuthorizationError::GrantInvalid, true},
      {"tampered parent beats widening",
       [](PermissionGrant& p, PermissionGrant& c) {
         // The parent's signature is broken and the child widens too; GrantInvalid being expected
         // shows that the parent's signature is checked before widening.
         p.signature += "A";
         c.mode = PermissionMode::Full;
       },
       AuthorizationError::GrantInvalid, true},
      {"other user", [](PermissionGrant&, PermissionGrant& c) { c.user_id = "user_8"; }, widens},
      {"higher mode", [](PermissionGrant&, PermissionGrant& c) { c.mode = PermissionMode::Full; }, widens},
      {"allow entry not in parent", [](PermissionGrant&, PermissionGrant& c) { c.allow.push_back("shell.exec"); },
       widens},
      {"allow under an empty parent list",
       [](PermissionGrant& p, PermissionGrant& c) {
         // An empty parent allow list grants nothing, so any entry in the child widens.
         p.allow.clear();
         c.allow = {"fs.read"};
       },
       widens},
      {"other tenant", [](PermissionGrant&, PermissionGrant& c) { c.tenant_id = "tenant_b"; }, widens},
      {"team on the child only", [](PermissionGrant&, PermissionGrant& c) { c.team_id = "team_1"; }, widens},
      {"team on the parent only", [](PermissionGrant& p, PermissionGrant&) { p.team_id = "team_1"; }, widens},
      {"other team",
       [](PermissionGrant& p, PermissionGrant& c) {
         p.team_id = "team_1";
         c.team_id = "team_2";
       },
       widens},
      {"other project", [](PermissionGrant&, PermissionGrant& c) { c.project_id = "project_y"; }, widens},
      {"other role", [](PermissionGrant&, PermissionGrant& c) { c.role = "owner"; }, widens},
      {"other membership version", [](PermissionGrant&, PermissionGrant& c) { c.membership_version = "mv_4"; },
       widens},
      {"expiry one millisecond later", [](PermissionGrant&, PermissionGrant& c) { c.expires_at_ms += 1; }, widens},
      {"parent bound to another session",
       [](PermissionGrant& p, PermissionGrant& c) {
         // Once the parent names a session, the child must name the same one; the next case shows
         // that naming none counts as widening too.
         p.session_id = "session_1";
         c.session_id = "session_2";
       },
       widens},
      {"parent bound to a session, child to none",
       [](PermissionGrant& p, PermissionGrant&) { p.session_id = "session_1"; }, widens},
      {"parent bound to another worker",
       [](PermissionGrant& p, PermissionGrant& c) {
         p.worker_id = "worker_1";
         c.worker_id = "worker_2";
       },
       widens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionGrant p = parent;
    PermissionGrant child = parent;
    c.change(p, child);
    // Re-signing after change lets the case edit parent fields and still present a validly signed
    // parent.
    if (!c.tampered) p = sign_permission_grant(verifier, p);
    const PermissionGrant parent_before = p;
    auto derived = derive_child_grant(verifier, p, child);
    // Comparing the JSON text of the parent before and after checks that derivation never modifies
    // its input.
    EXPECT_EQ(json::to_text(p), json::to_text(parent_before));
    if (c.error) {
      ASSERT_FALSE(derived.has_value());
      EXPECT_EQ(derived.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(derived.has_value()) << authorization_error_text(derived.error());
    EXPECT_EQ(derived->source, GrantSource::ControlPlane);
    EXPECT_TRUE(verify_grant_signature(verifier, *derived));
    // On success the derived grant must be the child unchanged, except for a ControlPlane source
    // and a fresh signature that verifies under the grant key.
    PermissionGrant expected = child;
    expected.source = GrantSource::ControlPlane;
    expected.signature = derived->signature;
    EXPECT_EQ(json::to_text(*derived), json::to_text(expected));
  }
}

}  // namespace
}  // namespace zavik::tools
