/*
 * Checks the host's handshake parameters against the worker's configuration and builds the
 * initialize and health result objects. validate_handshake requires host and scope objects. It
 * then requires both protocol bounds to equal the single supported version, a 64-character hex
 * build hash, and each scope member to equal its configured value. Any mismatch yields an
 * incompatible-version error that does not name the member. Both results report the protocol,
 * schema, build hash and the same capability list. The health result also adds the configured
 * scope and the startup recovery assessments.
 */
#include "zavik/worker/handshake.h"

#include <array>

#include "base/encoding.h"

namespace zavik::worker {
namespace {

// The fixed capability names, in this order, that both the initialize and health results
// advertise.
constexpr std::array<std::string_view, 7> kCapabilities = {
    "sessions", "events", "tools", "replay", "recovery", "recovery_dispatch", "child_sessions"};

json::Value capabilities() {
  json::Array a;
  for (auto c : kCapabilities) a.emplace_back(c);
  return json::Value(std::move(a));
}

// A member that is a string equal to `expected`; absent or another type fails.
bool text_equals(const json::Value& obj, std::string_view key, std::string_view expected) {
  const json::Value* v = obj.get(key);
  return v != nullptr && v->is_string() && v->as_string() == expected;
}

}  // namespace

std::expected<void, WorkerError> validate_handshake(const json::Value& params,
                                                    const WorkerConfig& config) {
  const json::Value* host = params.get("host");
  if (host == nullptr || !host->is_object()) {
    return std::unexpected(WorkerError::invalid_request("host handshake is required"));
  }
  const json::Value* scope = params.get("scope");
  if (scope == nullptr || !scope->is_object()) {
    return std::unexpected(WorkerError::invalid_request("scope handshake is required"));
  }
  // The expected scope kind follows the project id: the system project id expects "system", and
  // every other id expects "project".
  std::string_view kind = config.project_id == kSystemProjectId ? "system" : "project";
  const json::Value* build = host->get("buildHash");
  bool team_ok;
  // A string teamId must equal the configured team and is refused when none is configured. An
  // absent or non-string teamId passes only when no team is configured.
  if (const json::Value* team = scope->get("teamId"); team != nullptr && team->is_string()) {
    team_ok = config.team_id && team->as_string() == *config.team_id;
  } else {
    team_ok = !config.team_id;
  }
  // minProtocol and maxProtocol must both equal the one supported version, so a host offering a
  // wider range that merely contains it is refused. The build hash must be exactly 64 hex
  // characters.
  bool ok = text_equals(*host, "minProtocol", kProtocolVersion) &&
            text_equals(*host, "maxProtocol", kProtocolVersion) && build != nullptr &&
            build->is_string() && build->as_string().size() == 64 &&
            base::is_hex(build->as_string()) && text_equals(*scope, "kind", kind) &&
            text_equals(*scope, "scopeId", config.project_id) &&
            text_equals(*scope, "rootFingerprint", config.root_fingerprint) &&
            text_equals(*scope, "tenantId", config.tenant_id) &&
            text_equals(*scope, "userId", config.user_id) && team_ok &&
            text_equals(*scope, "role", config.role) &&
            text_equals(*scope, "membershipVersion", config.membership_version);
  // Every failed check gives the same error kind, so the reply does not reveal which member
  // differed.
  if (!ok) return std::unexpected(WorkerErrorKind::IncompatibleVersion);
  return {};
}

json::Value initialize_result(const WorkerState& state) {
  json::Object r;
  r.insert("protocolVersion", json::Value(kProtocolVersion));
  r.insert("workerId", json::Value(state.config.worker_id));
  r.insert("projectId", json::Value(state.config.project_id));
  r.insert("workerBuildHash", json::Value(state.build_hash));
  r.insert("schemaVersion", json::Value(kSchemaVersion));
  r.insert("capabilities", capabilities());
  return json::Value(std::move(r));
}

json::Value health_result(const WorkerState& state) {
  const WorkerConfig& c = state.config;
  json::Object scope;
  scope.insert("projectId", json::Value(c.project_id));
  scope.insert("rootFingerprint", json::Value(c.root_fingerprint));
  scope.insert("tenantId", json::Value(c.tenant_id));
  scope.insert("userId", json::Value(c.user_id));
  // An unconfigured team is reported as JSON null rather than being left out.
  scope.insert("teamId", c.team_id ? json::Value(*c.team_id) : json::Value(nullptr));
  scope.insert("role", json::Value(c.role));
  scope.insert("membershipVersion", json::Value(c.membership_version));
  json::Object r;
  r.insert("status", json::Value("ready"));
  r.insert("protocolVersion", json::Value(kProtocolVersion));
  r.insert("workerVersion", json::Value(kWorkerVersion));
  r.insert("workerBuildHash", json::Value(state.build_hash));
  r.insert("schemaVersion", json::Value(kSchemaVersion));
  r.insert("capabilities", capabilities());
  r.insert("scope", json::Value(std::move(scope)));
  r.insert("schemaPreflight", json::Value("passed"));
  r.insert("recovery", json::Value(state.startup_assessments));
  return json::Value(std::move(r));
}

}  // namespace zavik::worker
