/*
 * Checks how read_permission_grant turns a JSON value into a PermissionGrant, with the exact error
 * text for each way a field can be wrong. Most cases start from kFull, change one key with
 * full_with, and compare error_of against the expected message, where "<ok>" marks a read that
 * succeeds. The object form, the positional 16-element array form and inputs that are not records
 * at all are each covered.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire_support.h"
#include "zavik/runtime/permission_grant.h"

namespace zavik::runtime {
namespace {

using testing::error_of;
using testing::parse;

// Every field is present. sessionId is null, allow holds a duplicate and deny is empty, so the
// full read shows that duplicates are kept and that a null optional id reads as nullopt.
constexpr std::string_view kFull = R"({
  "grantId": "g1", "userId": "u1", "tenantId": "t1", "teamId": "team", "projectId": "p1",
  "role": "owner", "membershipVersion": "v3", "sessionId": null, "workerId": "w1",
  "mode": "delegated", "allow": ["fs.*", "fs.*"], "deny": [], "issuedAtMs": 1000,
  "expiresAtMs": 2000, "source": "control_plane", "signature": "c2ln"
})";

// With a value, the key is inserted from that parsed text, and the cases rely on it replacing
// kFull's member. With nullopt the key is removed. For example, ("teamId", "3") gives kFull with
// teamId set to 3.
json::Value full_with(std::string_view key, std::optional<std::string_view> value) {
  json::Value v = parse(kFull);
  if (value) {
    v.as_object().insert(std::string(key), parse(*value));
  } else {
    v.as_object().erase(key);
  }
  return v;
}

TEST(PermissionGrantRead, FullObject) {
  auto g = read_permission_grant(parse(kFull));
  ASSERT_TRUE(g.has_value()) << error_of(g);
  EXPECT_EQ(g->grant_id, "g1");
  EXPECT_EQ(g->team_id, "team");
  EXPECT_EQ(g->role, "owner");
  EXPECT_EQ(g->membership_version, "v3");
  EXPECT_EQ(g->session_id, std::nullopt);
  EXPECT_EQ(g->worker_id, "w1");
  EXPECT_EQ(g->mode, PermissionMode::Delegated);
  EXPECT_EQ(g->allow, (std::vector<std::string>{"fs.*", "fs.*"}));
  EXPECT_TRUE(g->deny.empty());
  EXPECT_EQ(g->issued_at_ms, 1000u);
  EXPECT_EQ(g->expires_at_ms, 2000u);
  EXPECT_EQ(g->source, GrantSource::ControlPlane);
  EXPECT_EQ(g->signature, "c2ln");
}

// role and membershipVersion fall back to "legacy" only when the key is missing. An explicit null
// is a type error, not a default.
TEST(PermissionGrantRead, LegacyDefaultsOnlyWhenAbsent) {
  json::Value v = parse(kFull);
  v.as_object().erase("role");
  v.as_object().erase("membershipVersion");
  auto g = read_permission_grant(std::move(v));
  ASSERT_TRUE(g.has_value()) << error_of(g);
  EXPECT_EQ(g->role, "legacy");
  EXPECT_EQ(g->membership_version, "legacy");
  EXPECT_EQ(error_of(read_permission_grant(full_with("role", "null"))),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of(read_permission_grant(full_with("membershipVersion", "null"))),
            "invalid type: null, expected a string");
}

TEST(PermissionGrantRead, FieldValues) {
  struct Case {
    const char* key;
    std::optional<std::string_view> value;
    const char* error;
  };
  // teamId and workerId may be null or missing, but deny and source are required. issuedAtMs later
  // than expiresAtMs still reads, so the reader does not order the times. 2e3 is refused as a
  // float even though it equals an integer.
  const Case cases[] = {
      {"teamId", "null", "<ok>"},
      {"teamId", std::nullopt, "<ok>"},
      {"workerId", std::nullopt, "<ok>"},
      {"teamId", "3", "invalid type: integer `3`, expected a string"},
      {"allow", "null", "invalid type: null, expected a sequence"},
      {"allow", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"deny", R"("x")", R"(invalid type: string "x", expected a sequence)"},
      {"deny", std::nullopt, "missing field `deny`"},
      {"issuedAtMs", "3000", "<ok>"},  // after expiresAtMs: still well formed
      {"expiresAtMs", "-1", "invalid value: integer `-1`, expected u64"},
      {"expiresAtMs", "2e3", "invalid type: floating point `2000.0`, expected u64"},
      {"source", R"({"authenticated_user":null})", "<ok>"},
      {"source", R"("Control_plane")",
       "unknown variant `Control_plane`, expected `authenticated_user` or `control_plane`"},
      {"source", R"("service")",
       "unknown variant `service`, expected `authenticated_user` or `control_plane`"},
      {"source", std::nullopt, "missing field `source`"},
      {"mode", R"("delegate")",
       "unknown variant `delegate`, expected one of `manual`, `delegated`, `full`"},
      {"mode", "0", "invalid type: integer `0`, expected string or map"},
      {"signature", R"("")", "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::string(c.value.value_or("<absent>")));
    EXPECT_EQ(error_of(read_permission_grant(full_with(c.key, c.value))), c.error);
  }
  // With both grantId and signature removed, only grantId is named in the error.
  json::Value v = parse(kFull);
  v.as_object().erase("grantId");
  v.as_object().erase("signature");
  EXPECT_EQ(error_of(read_permission_grant(std::move(v))), "missing field `grantId`");
}

// Elements sit in kFull's field order. As the cases show, the reported length is where the first
// field without a default runs out. With 5 elements, role and membershipVersion take "legacy" and
// sessionId and workerId are optional, so the read stops at mode, index 9. With 3 elements, teamId
// is optional, so it stops at projectId, index 4.
TEST(PermissionGrantRead, ArrayForm) {
  const std::vector<std::string> elements = {
      R"("g")", R"("u")", R"("t")", "null", R"("p")", R"("r")", R"("m")", "null", "null",
      R"("full")", "[]", R"(["x"])", "1", "2", R"("authenticated_user")", R"("sig")"};
  auto array_of = [&](std::size_t n) { return testing::array_prefix(elements, n, "null"); };
  const std::string too_few = ", expected struct PermissionGrant with 16 elements";
  struct Case {
    std::size_t n;
    std::string error;
  };
  const Case cases[] = {
      {16, "<ok>"},
      {15, "invalid length 15" + too_few},
      {10, "invalid length 10" + too_few},
      {9, "invalid length 9" + too_few},
      {5, "invalid length 9" + too_few},
      {4, "invalid length 4" + too_few},
      {3, "invalid length 4" + too_few},
      {2, "invalid length 2" + too_few},
      {17, "invalid length 17, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(error_of(read_permission_grant(array_of(c.n))), c.error);
  }
  // Mode full, deny ["x"] and source authenticated_user confirm that elements 9, 11 and 14 land in
  // those fields.
  auto g = read_permission_grant(array_of(16));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->mode, PermissionMode::Full);
  EXPECT_EQ(g->deny, std::vector<std::string>{"x"});
  EXPECT_EQ(g->source, GrantSource::AuthenticatedUser);
}

// A string, a number and null each fail with a message ending in the struct name.
// read_grant_source reads the bare enum word on its own.
TEST(PermissionGrantRead, NotARecord) {
  for (const char* text : {R"("g")", "12", "null"}) {
    SCOPED_TRACE(text);
    const std::string err = error_of(read_permission_grant(parse(text)));
    EXPECT_TRUE(err.ends_with(", expected struct PermissionGrant")) << err;
  }
  EXPECT_EQ(read_grant_source(parse(R"("control_plane")")), GrantSource::ControlPlane);
}

}  // namespace
}  // namespace zavik::runtime
