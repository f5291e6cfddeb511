/*
 * Asks the host to approve one tool call and, once approved, runs it with a signed approval token.
 * await_approval prepares the call and writes a checkpoint plus the requested and waiting events
 * to the store before the host hears anything. It then parks a one-shot sender in the bridge's
 * pending_approvals under a fresh approval id, sends approval_request_frame, and blocks on the
 * receiver. An approval that arrives in time leads to a signed token, a tool_executing checkpoint
 * and execute_registered_tool, followed by approval.resumed. Refusals and store failures all come
 * back as authorization ToolErrors.
 */
#include "zavik/worker/approval_wait.h"

#include <limits>
#include <utility>

#include "base/one_shot.h"
#include "json/value.h"
#include "json/writer.h"
#include "prefixed_id.h"
#include "zavik/runtime/store_error.h"
#include "zavik/tools/canonical_json.h"
#include "zavik/tools/grant_verifier.h"
#include "zavik/tools/tool_policy.h"

namespace zavik::worker {
namespace {

using runtime::ToolError;

// Clamps at the maximum instead of wrapping. For example, a = max − 5 and b = 10 gives max, so an
// expiry can never land before its request time.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Every refusal on the approval path is an authorization error carrying one of the fixed kApproval
// texts.
std::unexpected<ToolError> refused(std::string_view text) {
  return std::unexpected(ToolError::authorization(std::string(text)));
}

// A failed store append also ends the tool call as an authorization error, carrying the store's
// formatted text.
std::unexpected<ToolError> store_failed(const runtime::StoreError& error) {
  return std::unexpected(ToolError::authorization(runtime::format_store_error(error)));
}

// {approvalId, toolCallId}: the payload of every approval event after the request.
json::Value approval_ids(std::string_view approval_id, std::string_view tool_call_id) {
  json::Object payload;
  payload.insert("approvalId", json::Value(approval_id));
  payload.insert("toolCallId", json::Value(tool_call_id));
  return json::Value(std::move(payload));
}

}  // namespace

// The frame shows the host the prepared arguments and their SHA-256. Step 13 places the same
// digest in the token, so what the host approves is exactly what the token binds.
std::string approval_request_frame(const runtime::ToolDescriptor& descriptor, const runtime::ToolCall& prepared,
                                   const runtime::ToolCallContext& context, std::string_view approval_id,
                                   std::uint64_t expires_at_ms) {
  json::Object tool_call;
  tool_call.insert("arguments", prepared.arguments);
  tool_call.insert("toolCallId", json::Value(prepared.tool_call_id));
  tool_call.insert("toolName", json::Value(prepared.tool_name));

  json::Object frame;
  frame.insert("approvalClass", runtime::approval_class_value(descriptor.approval_class));
  frame.insert("approvalId", json::Value(approval_id));
  frame.insert("argumentsSha256", json::Value(tools::arguments_sha256(prepared.arguments)));
  frame.insert("expiresAtMs", json::Value::from_u64(expires_at_ms));
  frame.insert("kind", json::Value("approval.request"));
  frame.insert("runId", json::Value(context.run_id));
  frame.insert("sessionId", json::Value(context.session_id));
  frame.insert("toolCall", json::Value(std::move(tool_call)));
  frame.insert("toolVersion", json::Value(descriptor.version));
  return json::to_string(json::Value(std::move(frame)));
}

std::expected<runtime::ToolOutput, ToolError> await_approval(const RegistryToolExecutor& executor,
                                                             const runtime::ToolCall& call,
                                                             const runtime::ToolCallContext& context,
                                                             const runtime::PermissionGrant& child_grant,
                                                             const base::CancellationToken& token) {
  // Precondition: the executor carries both a host bridge and a session store, since neither
  // pointer is checked before use.
  HostBridge& bridge = *executor.host_bridge();
  runtime::SessionStore& store = *executor.session_store();
  const std::string& session_id = context.session_id;
  const std::string& run_id = context.run_id;

  // 1-2. The prepared call (schema defaults applied) is what every later step uses.
  auto prepared = executor.registry().prepare_tool_call(call);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const runtime::ToolDescriptor* descriptor = executor.registry().find_registered_tool(prepared->tool_name);
  // Without the descriptor no tool id or version can be bound, so the call is reported unavailable
  // before anything is recorded.
  if (descriptor == nullptr) return std::unexpected(ToolError::unavailable(prepared->tool_name));

  // 3. A fresh id every time, so no two round trips share an entry.
  const std::string approval_id = prefixed_uuid("approval_");
  const std::uint64_t requested_at = bridge.now_ms();
  // The expiry is fixed once here. The requested event, the frame and the token all carry this
  // same value.
  const std::uint64_t expires_at_ms = saturating_add(requested_at, kApprovalLifetimeMs);

  // 4-6. The wait is on record before the host hears of it. The checkpoint carries the call
  //      whole (its arguments as the model gave them), so a recovery can ask again and run it.
  {
    json::Object context_value;
    context_value.insert("approvalId", json::Value(approval_id));
    context_value.insert("toolArguments", call.arguments);
    context_value.insert("toolCallId", json::Value(prepared->tool_call_id));
    context_value.insert("toolName", json::Value(prepared->tool_name));
    auto r = store.append_checkpoint_event(session_id, run_id, "approval_wait", json::Value(std::move(context_value)),
                                           requested_at);
    if (!r) return store_failed(r.error());
  }
  {
    json::Object payload;
    payload.insert("approvalId", json::Value(approval_id));
    payload.insert("arguments", prepared->arguments);
    payload.insert("expiresAtMs", json::Value::from_u64(expires_at_ms));
    // The resource scope is always recorded as an empty array.
    payload.insert("resourceScope", json::Value(json::Array()));
    payload.insert("toolCallId", json::Value(prepared->tool_call_id));
    payload.insert("toolId", json::Value(descriptor->tool_id));
    payload.insert("toolVersion", json::Value(descriptor->version));
    auto r = store.append_runtime_event(session_id, run_id, "approval.requested", json::Value(std::move(payload)));
    if (!r) return store_failed(r.error());
  }
  if (auto r = store.append_runtime_event(session_id, run_id, "approval.waiting",
                                          approval_ids(approval_id, prepared->tool_call_id));
      !r) {
    return store_failed(r.error());
  }

  // 7-8. Park the decision channel, then ask the host.
  auto [sender, receiver] = base::OneShot<ApprovalDecision>::make();
  {
    auto pending = bridge.pending_approvals.lock();
    // If the pending map cannot be locked, the call is refused before anything is sent. The
    // checkpoint and the two events already appended stay in the store.
    if (!pending) return refused(kApprovalStateUnavailable);
    (**pending).insert_or_assign(approval_id, std::move(sender));
  }
  // When the frame cannot be sent, the parked sender is removed so that no entry is left under an
  // id the host never received.
  if (!bridge.frame_sender().send(approval_request_frame(*descriptor, *prepared, context, approval_id, expires_at_ms))) {
    (void)remove_pending(bridge.pending_approvals, approval_id);
    return refused(kApprovalChannelUnavailable);
  }

  // 9-11. No timer: a person may take their time; only the call's cancellation ends the wait.
  auto decision = receiver.receive(base::kNoDeadline, token);
  if (!decision) {
    // Cancellation removes the entry itself because no reply will be awaited any more. Every other
    // receive failure ends as the channel-closed refusal.
    if (decision.error() == base::ChannelError::Cancelled) {
      (void)remove_pending(bridge.pending_approvals, approval_id);
      return std::unexpected(ToolError::cancelled());
    }
    return refused(kApprovalChannelClosed);
  }

  // 12. The decision on record; only an approval is judged for expiry.
  const bool approved = *decision == ApprovalDecision::Approve;
  if (auto r = store.append_runtime_event(session_id, run_id, approved ? "approval.approved" : "approval.rejected",
                                          approval_ids(approval_id, prepared->tool_call_id));
      !r) {
    return store_failed(r.error());
  }
  if (!approved) return refused(kApprovalRejected);
  // The decision is recorded before the expiry is judged, so an expired approval shows
  // approval.approved followed by approval.expired. The test is >=: if the request was at 1000 ms,
  // a decision read at exactly 1000 + kApprovalLifetimeMs is already expired.
  if (bridge.now_ms() >= expires_at_ms) {
    if (auto r = store.append_runtime_event(session_id, run_id, "approval.expired",
                                            approval_ids(approval_id, prepared->tool_call_id));
        !r) {
      return store_failed(r.error());
    }
    return refused(kApprovalExpired);
  }

  // 13. The token binds exactly this call, with a nonce never used before.
  const WorkerIdentity& identity = executor.identity();
  // The token names the tenant, project, worker, session, call, tool version, credential scope and
  // argument digest. Its nonce is a fresh prefixed UUID on every approval.
  tools::ApprovalToken approval;
  approval.approval_id = approval_id;
  approval.nonce = prefixed_uuid("nonce_");
  approval.tenant_id = identity.tenant_id;
  approval.project_id = identity.project_id;
  approval.worker_id = identity.worker_id;
  approval.session_id = session_id;
  approval.tool_call_id = prepared->tool_call_id;
  approval.tool_id = descriptor->tool_id;
  approval.tool_version = descriptor->version;
  approval.credential_scope = descriptor->credential_scope;
  approval.arguments_sha256 = tools::arguments_sha256(prepared->arguments);
  approval.expires_at_ms = expires_at_ms;
  // Signing goes through the executor's verifier, the same component tools::PolicyRequest checking
  // is expected to use for the token.
  approval = tools::sign_approval_token(executor.verifier(), std::move(approval));

  // 14.
  {
    // Written before the tool runs and marked resumed, so a recovery can tell that the call had
    // consent and was in flight.
    json::Object context_value;
    context_value.insert("approvalId", json::Value(approval_id));
    context_value.insert("resumed", json::Value(true));
    context_value.insert("toolCallId", json::Value(prepared->tool_call_id));
    context_value.insert("toolName", json::Value(prepared->tool_name));
    auto r = store.append_checkpoint_event(session_id, run_id, "tool_executing", json::Value(std::move(context_value)),
                                           bridge.now_ms());
    if (!r) return store_failed(r.error());
  }

  // 15-17. The call again, now carrying the host's consent.
  tools::PolicyRequest request;
  request.tenant_id = identity.tenant_id;
  request.project_id = identity.project_id;
  request.worker_id = identity.worker_id;
  request.session_id = session_id;
  // The policy request takes a fresh clock reading and the child grant passed in, not the worker's
  // own grant.
  request.now_ms = bridge.now_ms();
  request.grant = child_grant;
  request.approval_token = std::move(approval);
  auto output = executor.execute_registered_tool(*prepared, context, request, token);
  // A failed execution returns its own error and writes no approval.resumed. A successful output
  // is returned only after approval.resumed is stored; if that append fails, the store error is
  // returned instead of the output.
  if (!output) return output;
  if (auto r = store.append_runtime_event(session_id, run_id, "approval.resumed",
                                          approval_ids(approval_id, prepared->tool_call_id));
      !r) {
    return store_failed(r.error());
  }
  return output;
}

}  // namespace zavik::worker
