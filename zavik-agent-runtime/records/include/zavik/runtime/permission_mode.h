// PermissionMode: a session's tool permission mode (also the mode of a permission grant).
//
// A plain enum with its JSON words; read as its word or as a one-key object whose value is null,
// always written as its word. Stateless; any thread may use it.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "json/codec.h"

namespace zavik::runtime {

enum class PermissionMode { Manual, Delegated, Full };

// What a missing `role` or `membershipVersion` stands for, in an agent session binding and in a
// permission grant alike. Not the empty text: a worker configured with an empty role must not
// match a binding that left the role out.
inline constexpr std::string_view kLegacyMembership = "legacy";

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::PermissionMode> {
  using E = zavik::runtime::PermissionMode;
  static constexpr std::string_view name = "PermissionMode";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words = {{
      {E::Manual, "manual"},
      {E::Delegated, "delegated"},
      {E::Full, "full"},
  }};
};
