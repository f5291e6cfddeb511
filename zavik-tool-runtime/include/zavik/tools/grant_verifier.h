// GrantVerifier: the two HMAC-SHA256 keys that sign and verify permission grants (grant key)
// and approval tokens (approval key); the canonical payloads both are signed over; and the
// derivation of a narrower, signed child grant from a parent.
//
// A payload is the record's compact JSON text in field-table order, every field present (an
// absent optional text as null), lists in stored order, and the signature field always the
// empty text: signing and verifying work on a copy whose signature was emptied, so a stored
// signature never feeds its own payload. Signatures are Base64url without padding (43
// characters); verification refuses padding, the standard alphabet, non-zero left-over bits and
// tags of another length, compares in constant time, and answers only true or false.
//
// The key material arrives at run time; the verifier keeps it in memory it clears on release
// and never prints or exposes it.
//
// Thread-safety: a GrantVerifier is immutable after construction; copies share the keys and
// any number of threads may sign and verify with them at once. The free functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zavik/runtime/permission_grant.h"
#include "zavik/tools/approval_token.h"
#include "zavik/tools/authorization_error.h"

namespace zavik::tools {

class GrantVerifier {
 public:
  struct Keys;

  // Both byte strings are copied; either may be empty (HMAC pads the key).
  GrantVerifier(std::span<const std::uint8_t> grant_key, std::span<const std::uint8_t> approval_key);

  // HMAC-SHA256 of `payload` under the grant key (approval key), Base64url without padding.
  std::string grant_mac(std::string_view payload) const;
  std::string approval_mac(std::string_view payload) const;
  // Whether `signature` is exactly the encoded MAC of `payload` under that key.
  bool grant_mac_matches(std::string_view payload, std::string_view signature) const;
  bool approval_mac_matches(std::string_view payload, std::string_view signature) const;

 private:
  std::shared_ptr<const Keys> keys_;
};

GrantVerifier new_grant_verifier(std::span<const std::uint8_t> grant_key_material,
                                 std::span<const std::uint8_t> approval_key_material);

// The canonical payload of the record as given (callers empty the signature first).
std::string permission_grant_payload(const runtime::PermissionGrant& grant);
std::string approval_token_payload(const ApprovalToken& token);

// The record with `signature` replaced by the MAC of its payload (signature emptied).
runtime::PermissionGrant sign_permission_grant(const GrantVerifier& verifier, runtime::PermissionGrant grant);
ApprovalToken sign_approval_token(const GrantVerifier& verifier, ApprovalToken token);

// `unsigned_record` has an empty signature; `signature` is the text to check against it.
bool verify_grant_payload(const GrantVerifier& verifier, const runtime::PermissionGrant& unsigned_record,
                          std::string_view signature);
bool verify_approval_token_signature(const GrantVerifier& verifier, const ApprovalToken& unsigned_record,
                                     std::string_view signature);
// A grant in its stored form: checks its own signature against the rest of it.
bool verify_grant_signature(const GrantVerifier& verifier, const runtime::PermissionGrant& grant);

// Checks, in this order, that the parent verifies (else GrantInvalid) and that the child does
// not widen it (else ChildGrantWidens): same user, mode not above the parent's, every allow
// entry in the parent's list, same tenant, team, project, role and membership version, expiry
// not later, and, when the parent names a session or a worker, the child naming the same one
// (a parent scoped to one session or worker must not authorise others). On success returns the
// child with source "control_plane", signed. Deny lists, ids and issue times are not compared.
std::expected<runtime::PermissionGrant, AuthorizationError> derive_child_grant(const GrantVerifier& verifier,
                                                                               const runtime::PermissionGrant& parent,
                                                                               runtime::PermissionGrant child);

}  // namespace zavik::tools
