// What the registry executor's tests share: a worker grant signed under the SHA-256 of the
// sandbox's auth token, tool descriptors, a worker configuration, and a reader of the records a
// session has in the store.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/parse.h"
#include "json/writer.h"
#include "worker_process.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/worker/worker_config.h"

namespace zavik::worker::testing {

// Signed under the SHA-256 of "tok-secret-1" with Python:
//   python3 -c 'import hmac,hashlib,base64,sys; k=hashlib.sha256(b"tok-secret-1").digest();
//     print(base64.urlsafe_b64encode(hmac.new(k,sys.argv[1].encode(),hashlib.sha256).digest())
//     .rstrip(b"=").decode())' PAYLOAD
inline constexpr std::string_view kWorkerGrant =
    R"({"grantId":"grant_w","userId":"user_7","tenantId":"tenant_a","teamId":null,"projectId":"project_x",)"
    R"("role":"editor","membershipVersion":"mv_3","sessionId":null,"workerId":null,"mode":"full",)"
    R"("allow":["fs.read"],"deny":[],"issuedAtMs":1700000000000,"expiresAtMs":4102444800000,)"
    R"("source":"authenticated_user","signature":"VHTmZ9elRn76tj1iMBTMtAgppvPczI0tOGsJR01qqUg"})";

inline runtime::PermissionGrant worker_grant() {
  auto grant = runtime::read_permission_grant(*json::parse(kWorkerGrant));
  EXPECT_TRUE(grant.has_value());
  return *grant;
}

inline runtime::ToolDescriptor tool(std::string id,
                                    runtime::ToolApprovalClass approval_class = runtime::ToolApprovalClass::Routine,
                                    std::string_view input_schema = "{}") {
  runtime::ToolDescriptor d;
  d.tool_id = std::move(id);
  d.version = "1.0.0";
  d.input_schema = *json::parse(input_schema);
  d.side_effect = runtime::ToolSideEffect::ProjectMutation;
  d.idempotency = runtime::ToolIdempotency::Keyed;
  d.recovery = runtime::ToolRecovery::InspectThenDecide;
  d.approval_class = approval_class;
  d.timeout_ms = 30000;
  return d;
}

// The configuration the grant above belongs to, with the store in the sandbox.
inline WorkerConfig worker_config(const WorkerSandbox& sandbox) {
  WorkerConfig config;
  config.worker_id = "worker_1";
  config.tenant_id = "tenant_a";
  config.user_id = "user_7";
  config.role = "editor";
  config.membership_version = "mv_3";
  config.project_id = "project_x";
  config.session_store = sandbox.dir / "sessions.sqlite";
  config.auth_token = sandbox.token;
  return config;
}

// The session's events in order: the event type, or "checkpoint <phase> <context>" for a
// checkpoint (its context from the checkpoints row, as JSON text).
inline std::vector<std::string> session_records(runtime::SessionStore& store, std::string_view session_id) {
  std::vector<std::string> records;
  auto events = store.read_events_after(session_id, 0);
  EXPECT_TRUE(events.has_value());
  if (!events) return records;
  for (const runtime::RuntimeEvent& event : *events) {
    if (event.event_type != "checkpoint.created") {
      records.push_back(event.event_type);
      continue;
    }
    auto context = store.with_connection([&](runtime::sqlite::Db& db) -> std::expected<std::string, runtime::StoreError> {
      auto row = db.query_row("SELECT phase, context_json FROM checkpoints WHERE session_id = ?1 AND sequence = ?2",
                              session_id, static_cast<std::int64_t>(event.sequence));
      if (!row) return std::unexpected(runtime::store_error(std::move(row.error())));
      return "checkpoint " + *row->text(0) + " " + *row->text(1);
    });
    EXPECT_TRUE(context.has_value());
    records.push_back(context ? *context : "?");
  }
  return records;
}

}  // namespace zavik::worker::testing
