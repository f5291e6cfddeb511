// PermissionGrant: the signed grant that says which tools a worker may run, for whom, in which
// mode, and until when; and GrantSource, who issued it. Read once, from the model configuration
// document's "permissionGrant" value. Reading checks form only: no signature, expiry or scope.
//
// Thread safety: a plain value; the readers are stateless and any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/permission_mode.h"

namespace zavik::runtime {

enum class GrantSource { AuthenticatedUser, ControlPlane };

struct PermissionGrant {
  std::string grant_id;
  std::string user_id;
  std::string tenant_id;
  std::optional<std::string> team_id;
  std::string project_id;
  std::string role{kLegacyMembership};
  std::string membership_version{kLegacyMembership};
  std::optional<std::string> session_id;
  std::optional<std::string> worker_id;
  PermissionMode mode = PermissionMode::Manual;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  GrantSource source = GrantSource::AuthenticatedUser;
  std::string signature;  // Base64, over the grant's canonical signed form
};

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::GrantSource> {
  using E = zavik::runtime::GrantSource;
  static constexpr std::string_view name = "GrantSource";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words = {{
      {E::AuthenticatedUser, "authenticated_user"},
      {E::ControlPlane, "control_plane"},
  }};
};

template <>
struct json::RecordTraits<zavik::runtime::PermissionGrant> {
  using T = zavik::runtime::PermissionGrant;
  static constexpr std::string_view name = "PermissionGrant";
  static constexpr auto fields = std::make_tuple(
      json::req("grantId", &T::grant_id),
      json::req("userId", &T::user_id),
      json::req("tenantId", &T::tenant_id),
      json::opt("teamId", &T::team_id),
      json::req("projectId", &T::project_id),
      json::def("role", &T::role),
      json::def("membershipVersion", &T::membership_version),
      json::opt("sessionId", &T::session_id),
      json::opt("workerId", &T::worker_id),
      json::req("mode", &T::mode),
      json::req("allow", &T::allow),
      json::req("deny", &T::deny),
      json::req("issuedAtMs", &T::issued_at_ms),
      json::req("expiresAtMs", &T::expires_at_ms),
      json::req("source", &T::source),
      json::req("signature", &T::signature));
};

namespace zavik::runtime {

// Both consume the value.
json::ReadResult<PermissionGrant> read_permission_grant(json::Value value);
json::ReadResult<GrantSource> read_grant_source(json::Value value);

}  // namespace zavik::runtime
