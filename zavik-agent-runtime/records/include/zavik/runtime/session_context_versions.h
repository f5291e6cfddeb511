// SessionContextVersions: the five version texts (persona, policy, tool grant, project profile,
// skill set) of the context a session runs with. All five empty stands for no versions given.
//
// A plain value with a field table for the JSON codecs, plus the two value-path operations the
// event payloads use. Stateless; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

struct SessionContextVersions {
  std::string persona;
  std::string policy;
  std::string tool_grant;
  std::string project_profile;
  std::string skill_set;

  // Equal when all five texts are equal byte for byte.
  bool operator==(const SessionContextVersions&) const = default;
};

// Reads the "contextVersions" member of a stored session.started / session.transitioned
// payload, taking the value over. A payload without that member has no versions; the caller
// decides that before calling, since null here is refused.
json::ReadResult<SessionContextVersions> context_versions_from_value(json::Value value);

// The versions as an object value with all five members, for event payloads. Cannot fail.
json::Value context_versions_value(const SessionContextVersions& versions);

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::SessionContextVersions> {
  using R = zavik::runtime::SessionContextVersions;
  static constexpr std::string_view name = "SessionContextVersions";
  static constexpr auto fields = std::make_tuple(
      json::def("persona", &R::persona),
      json::def("policy", &R::policy),
      json::def("toolGrant", &R::tool_grant),
      json::def("projectProfile", &R::project_profile),
      json::def("skillSet", &R::skill_set));
};
