/*
 * Signs and verifies permission grants and approval tokens with HMAC-SHA256 over each record's
 * compact JSON text, using one key for grants and another for tokens. The signed payload is the
 * record with an empty signature field. Signing therefore clears the signature before writing, and
 * verification either receives an unsigned copy or cuts the signature out of the text form. It
 * also derives child grants from a verified parent, refuses any child that would widen the parent,
 * and signs accepted children with the grant key.
 */
#include "zavik/tools/grant_verifier.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "json/codec.h"
#include "json/writer.h"

namespace zavik::tools {

// Holds copies of both keys; the verifier shares one immutable instance through a shared pointer,
// so copies of a verifier use the same key bytes, and those bytes are zeroed when the last copy
// releases them.
struct GrantVerifier::Keys {
  std::vector<std::uint8_t> grant;
  std::vector<std::uint8_t> approval;

  Keys(std::span<const std::uint8_t> g, std::span<const std::uint8_t> a)
      : grant(g.begin(), g.end()), approval(a.begin(), a.end()) {}
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  // Key material does not outlive the verifier in freed memory.
  ~Keys() {
    if (!grant.empty()) explicit_bzero(grant.data(), grant.size());
    if (!approval.empty()) explicit_bzero(approval.data(), approval.size());
  }
};

namespace {

// Returns the base64url text of the tag, which is the form stored in a record's signature field.
std::string encoded_mac(std::span<const std::uint8_t> key, std::string_view payload) {
  return base::base64url_encode(base::hmac_sha256(key, base::as_bytes(payload)));
}

bool mac_matches(std::span<const std::uint8_t> key, std::string_view payload, std::string_view signature) {
  // The strict decoder refuses "=", the standard alphabet's "+" and "/", and non-zero unused
  // bits; a tag of the wrong length fails the comparison.
  auto tag = base::base64url_decode(signature);
  if (!tag) return false;
  return base::hmac_sha256_verify(key, base::as_bytes(payload), *tag);
}

// The record's compact text, written into one buffer big enough for a typical record (growing
// the text step by step costs more than the writing itself).
template <class R>
std::string record_text(const R& record) {
  std::string text;
  text.reserve(512);
  json::to_text(record, text);
  return text;
}

// The payload of `record` with its signature emptied, without copying the record: the
// signature is the payload's last field, so its written value is cut off the text form.
template <class R>
std::string payload_with_empty_signature(const R& record) {
  using Fields = std::remove_cvref_t<decltype(json::RecordTraits<R>::fields)>;
  // Fails the build if a record type's last field is not the signature, because the cut below
  // relies on that.
  static_assert(std::get<std::tuple_size_v<Fields> - 1>(json::RecordTraits<R>::fields).key == "signature");
  std::string text = record_text(record);
  std::string written;
  json::write_string(record.signature, written);
  // Worked case: a signature abc is written as "abc", five bytes, so the text ending
  // "signature":"abc"} loses those five bytes plus the closing brace and gains ""}, which gives
  // the same text as writing the record with a cleared signature.
  text.resize(text.size() - written.size() - 1);
  text += "\"\"}";
  return text;
}

}  // namespace

GrantVerifier::GrantVerifier(std::span<const std::uint8_t> grant_key, std::span<const std::uint8_t> approval_key)
    : keys_(std::make_shared<const Keys>(grant_key, approval_key)) {}

std::string GrantVerifier::grant_mac(std::string_view payload) const { return encoded_mac(keys_->grant, payload); }
std::string GrantVerifier::approval_mac(std::string_view payload) const {
  return encoded_mac(keys_->approval, payload);
}
bool GrantVerifier::grant_mac_matches(std::string_view payload, std::string_view signature) const {
  return mac_matches(keys_->grant, payload, signature);
}
bool GrantVerifier::approval_mac_matches(std::string_view payload, std::string_view signature) const {
  return mac_matches(keys_->approval, payload, signature);
}

GrantVerifier new_grant_verifier(std::span<const std::uint8_t> grant_key_material,
                                 std::span<const std::uint8_t> approval_key_material) {
  return GrantVerifier(grant_key_material, approval_key_material);
}

std::string permission_grant_payload(const runtime::PermissionGrant& grant) { return record_text(grant); }
std::string approval_token_payload(const ApprovalToken& token) { return record_text(token); }

// Clearing first makes the payload identical to what verification rebuilds, whatever signature the
// grant carried before.
runtime::PermissionGrant sign_permission_grant(const GrantVerifier& verifier, runtime::PermissionGrant grant) {
  grant.signature.clear();
  grant.signature = verifier.grant_mac(permission_grant_payload(grant));
  return grant;
}

ApprovalToken sign_approval_token(const GrantVerifier& verifier, ApprovalToken token) {
  token.signature.clear();
  token.signature = verifier.approval_mac(approval_token_payload(token));
  return token;
}

// Expects a record whose signature is already empty and checks the separately given signature
// against it.
bool verify_grant_payload(const GrantVerifier& verifier, const runtime::PermissionGrant& unsigned_record,
                          std::string_view signature) {
  return verifier.grant_mac_matches(permission_grant_payload(unsigned_record), signature);
}

bool verify_approval_token_signature(const GrantVerifier& verifier, const ApprovalToken& unsigned_record,
                                     std::string_view signature) {
  return verifier.approval_mac_matches(approval_token_payload(unsigned_record), signature);
}

bool verify_grant_signature(const GrantVerifier& verifier, const runtime::PermissionGrant& grant) {
  return verifier.grant_mac_matches(payload_with_empty_signature(grant), grant.signature);
}

std::expected<runtime::PermissionGrant, AuthorizationError> derive_child_grant(const GrantVerifier& verifier,
                                                                               const runtime::PermissionGrant& parent,
                                                                               runtime::PermissionGrant child) {
  // A parent whose signature does not verify cannot hand anything on.
  if (!verify_grant_signature(verifier, parent)) return std::unexpected(AuthorizationError::GrantInvalid);
  const auto contains = [](const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  };
  // Every allow entry of the child must also appear in the parent's allow list; an empty child
  // list always passes.
  const bool allow_within = std::all_of(child.allow.begin(), child.allow.end(),
                                        [&](const std::string& entry) { return contains(parent.allow, entry); });
  // Identity and membership fields must match exactly, while the mode may not exceed the parent's
  // in enum order and the expiry may not be later; for example, a parent expiring at 5000 accepts
  // a child expiring at 5000 but refuses one expiring at 5001.
  const bool narrower = child.user_id == parent.user_id && child.mode <= parent.mode && allow_within &&
                        child.tenant_id == parent.tenant_id && child.team_id == parent.team_id &&
                        child.project_id == parent.project_id && child.role == parent.role &&
                        child.membership_version == parent.membership_version &&
                        child.expires_at_ms <= parent.expires_at_ms;
  // A parent bound to one session or one worker may only hand that binding on.
  const bool same_binding = (!parent.session_id || parent.session_id == child.session_id) &&
                            (!parent.worker_id || parent.worker_id == child.worker_id);
  if (!narrower || !same_binding) return std::unexpected(AuthorizationError::ChildGrantWidens);
  // Marking the child as ControlPlane means it can never waive a non-delegable approval, because
  // the policy allows that only for AuthenticatedUser grants.
  child.source = runtime::GrantSource::ControlPlane;
  return sign_permission_grant(verifier, std::move(child));
}

}  // namespace zavik::tools
