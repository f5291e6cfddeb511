// ApprovalToken: the host's consent to one execution of one exact tool call, bound to the
// worker, session, call, tool version, credential scope, argument hash and resource scopes, and
// signed under the verifier's approval key. Built in memory by the approval wait; never read
// from JSON. Its field table gives the canonical payload (declaration order, compact, absent
// credential scope as null), which is what gets signed.
//
// A plain value: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"

namespace zavik::tools {

struct ApprovalToken {
  std::string approval_id;
  std::string nonce;  // single use: the replay guard refuses it a second time
  std::string tenant_id;
  std::string project_id;
  std::string worker_id;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_id;
  std::string tool_version;
  std::optional<std::string> credential_scope;
  std::string arguments_sha256;
  std::vector<std::string> resource_scope;  // compared element by element, in order
  std::uint64_t expires_at_ms = 0;          // valid while the evaluation time is below it
  std::string signature;                    // Base64url without padding

  bool operator==(const ApprovalToken&) const = default;
};

}  // namespace zavik::tools

// Declaration order is the payload order; do not reorder.
template <>
struct json::RecordTraits<zavik::tools::ApprovalToken> {
  using T = zavik::tools::ApprovalToken;
  static constexpr std::string_view name = "ApprovalToken";
  static constexpr auto fields = std::make_tuple(
      json::req("approvalId", &T::approval_id),
      json::req("nonce", &T::nonce),
      json::req("tenantId", &T::tenant_id),
      json::req("projectId", &T::project_id),
      json::req("workerId", &T::worker_id),
      json::req("sessionId", &T::session_id),
      json::req("toolCallId", &T::tool_call_id),
      json::req("toolId", &T::tool_id),
      json::req("toolVersion", &T::tool_version),
      json::opt("credentialScope", &T::credential_scope),
      json::req("argumentsSha256", &T::arguments_sha256),
      json::req("resourceScope", &T::resource_scope),
      json::req("expiresAtMs", &T::expires_at_ms),
      json::req("signature", &T::signature));
};
