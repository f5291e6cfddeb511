/*
 * Holds the worker's side of requests that the host answers: leaf tool bindings, pending
 * approvals, credential requests, leaf cancellations and leaf results, each in a lockable map
 * keyed by id. Request code elsewhere inserts an entry holding a one-shot sender. The resolve,
 * deliver and acknowledge methods find the entry by id, check that the reply repeats the entry's
 * identity members, erase it, and send the answer through its one-shot. The worker identity can be
 * set once, and leaf bindings are registered under a key built from that identity plus the
 * session, run and tool call ids.
 */
#include "zavik/worker/host_bridge.h"

#include <array>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "zavik/worker/host_credential_broker.h"

namespace zavik::worker {
namespace {

// The params' member under `key` when it is a text equal to `expected`.
bool text_equals(const json::Value& params, std::string_view key, std::string_view expected) {
  const json::Value* v = params.get(key);
  return v != nullptr && v->is_string() && v->as_string() == expected;
}

// Adds without wrapping. With a at 2^64−10 and b at 20, a exceeds max−b (2^64−21), so the maximum
// u64 is returned instead of a wrapped small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The credential answer's checks, in order; the first failure refuses it.
bool credential_answer_acceptable(const PendingCredential& entry, const json::Value& params, std::uint64_t now) {
  // Each identity member of the pending entry must reappear in the reply as an equal string, so an
  // answer meant for another tenant, run or model call is refused.
  const std::array<std::pair<std::string_view, const std::string*>, 8> texts = {{
      {"tenantId", &entry.tenant_id},
      {"projectId", &entry.project_id},
      {"workerGeneration", &entry.worker_generation},
      {"sessionId", &entry.session_id},
      {"runId", &entry.run_id},
      {"modelCallId", &entry.model_call_id},
      {"providerId", &entry.provider_id},
      {"modelId", &entry.model_id},
  }};
  for (const auto& [key, expected] : texts) {
    if (!text_equals(params, key, *expected)) return false;
  }
  if (!text_equals(params, "purpose", "model_provider")) return false;
  // Only a non-negative integer reads as u64; negative and fractional values are refused.
  const json::Value* expires = params.get("expiresAtMs");
  if (expires == nullptr || !expires->is_u64()) return false;
  const std::uint64_t e = expires->as_u64();
  // The expiry must lie strictly after now and at most the maximum lifetime ahead. With now at
  // 1000, an e of 1000 is refused, while 1000 plus the lifetime is accepted.
  if (!(now < e && e <= saturating_add(now, kCredentialMaxLifetimeMs))) return false;
  // The token only has to be a string; an empty one passes this check.
  const json::Value* token = params.get("token");
  return token != nullptr && token->is_string();
}

}  // namespace

// Joins the six binding members with five NUL separators. Members "ab","c" and "a","bc" therefore
// give different keys, as long as no member itself holds a NUL.
std::string leaf_binding_key(const LeafBinding& binding) {
  std::string key;
  key.reserve(binding.tenant_id.size() + binding.project_id.size() + binding.worker_generation.size() +
              binding.session_id.size() + binding.run_id.size() + binding.tool_call_id.size() + 5);
  key.append(binding.tenant_id).push_back('\0');
  key.append(binding.project_id).push_back('\0');
  key.append(binding.worker_generation).push_back('\0');
  key.append(binding.session_id).push_back('\0');
  key.append(binding.run_id).push_back('\0');
  key.append(binding.tool_call_id);
  return key;
}

LeafBinding clone_leaf_binding(const LeafBinding& binding) { return binding; }

// True only when the reply carries all six binding members as strings equal to the binding's.
// Members beyond these six are ignored.
bool leaf_binding_matches(const LeafBinding& binding, const json::Value& params) {
  return text_equals(params, "tenantId", binding.tenant_id) && text_equals(params, "projectId", binding.project_id) &&
         text_equals(params, "workerGeneration", binding.worker_generation) &&
         text_equals(params, "sessionId", binding.session_id) && text_equals(params, "runId", binding.run_id) &&
         text_equals(params, "toolCallId", binding.tool_call_id);
}

// Time for credential expiry checks defaults to base's epoch-milliseconds clock.
HostBridge::HostBridge(FrameSender sender) : sender_(std::move(sender)), clock_(base::now_epoch_ms) {}

std::shared_ptr<HostBridge> new_host_bridge(FrameSender sender) {
  return std::make_shared<HostBridge>(std::move(sender));
}

// The identity is set at most once. A later call keeps the first identity and returns false.
bool HostBridge::set_worker_identity(WorkerIdentity identity) {
  if (identity_) return false;
  identity_ = std::move(identity);
  return true;
}

std::expected<std::string, runtime::ToolError> HostBridge::register_leaf_binding(std::string_view tool_call_id,
                                                                                 std::string_view session_id,
                                                                                 std::string_view run_id) {
  // Without an identity no binding can be built, so the leaf call is refused as an authorization
  // error.
  if (!identity_) return std::unexpected(runtime::ToolError::authorization(std::string(kLeafIdentityUnavailable)));
  // The worker id fills the worker-generation member, the same value the credential and leaf
  // frames send as workerGeneration.
  LeafBinding binding{identity_->tenant_id,     identity_->project_id, identity_->worker_id,
                      std::string(session_id), std::string(run_id),   std::string(tool_call_id)};
  std::string key = leaf_binding_key(binding);
  auto bindings = active_leaf_bindings.lock();
  if (!bindings) return std::unexpected(runtime::ToolError::authorization(std::string(kLeafBindingUnavailable)));
  // A second registration for the same session, run and tool call is refused rather than
  // overwriting the live binding, so each key maps to at most one binding.
  if ((*bindings)->contains(key)) {
    return std::unexpected(runtime::ToolError::authorization(std::string(kDuplicateLeafBinding)));
  }
  (*bindings)->emplace(key, std::move(binding));
  // The key is handed back so the caller can scope leaf calls to it and release it afterwards.
  return key;
}

void HostBridge::release_leaf_binding(std::string_view key) { (void)remove_pending(active_leaf_bindings, key); }

bool HostBridge::resolve_approval(std::string_view approval_id, ApprovalDecision decision) {
  base::OneShot<ApprovalDecision>::Sender sender;
  {
    auto approvals = pending_approvals.lock();
    if (!approvals) return false;
    auto it = (*approvals)->find(approval_id);
    if (it == (*approvals)->end()) return false;
    // The sender is taken and the entry erased under the lock. If two resolutions of one id race,
    // only the first finds the entry; the other returns false.
    sender = std::move(it->second);
    (*approvals)->erase(it);
  }
  // Sent outside the lock; the entry is gone either way.
  return sender.send(decision).has_value();
}

bool HostBridge::deliver_credential_result(std::string_view request_id, const json::Value& params) {
  auto credentials = pending_credentials.lock();
  if (!credentials) return false;
  auto it = (*credentials)->find(request_id);
  if (it == (*credentials)->end()) return false;
  // A reply that fails a check leaves the entry in place, so a later, correct answer for the same
  // request id can still complete it.
  if (!credential_answer_acceptable(it->second, params, now_ms())) return false;
  PendingCredential entry = std::move(it->second);
  (*credentials)->erase(it);
  // The token and expiresAtMs were just checked for presence and type. The credential is sent
  // while the map's lock is still held, which lets a waiter that finds its entry already removed
  // after a timeout count on the answer being sent.
  return complete_credential_request(params.get("token")->as_string(), params.get("expiresAtMs")->as_u64(),
                                     std::move(entry));
}

bool HostBridge::acknowledge_leaf_cancel(std::string_view request_id, const json::Value& params) {
  auto cancellations = pending_leaf_cancellations.lock();
  if (!cancellations) return false;
  auto it = (*cancellations)->find(request_id);
  if (it == (*cancellations)->end()) return false;
  if (!leaf_binding_matches(it->second.binding, params)) return false;
  const json::Value* settled_value = params.get("settled");
  // Anything other than a boolean true, including an absent member, is passed on as not settled.
  const bool settled = settled_value != nullptr && settled_value->is_bool() && settled_value->as_bool();
  auto sender = std::move(it->second.sender);
  (*cancellations)->erase(it);
  // Sent while the map's lock is held, so a waiter that fails to remove the entry after its
  // timeout finds the acknowledgement already in its channel.
  return sender.send(settled).has_value();
}

bool HostBridge::deliver_leaf_result(std::string_view request_id, const json::Value& params,
                                     runtime::ToolOutput output) {
  auto results = pending_leaf_results.lock();
  if (!results) return false;
  auto it = (*results)->find(request_id);
  if (it == (*results)->end()) return false;
  // A reply whose binding members differ is refused and leaves the entry for a matching reply.
  if (!leaf_binding_matches(it->second.binding, params)) return false;
  auto sender = std::move(it->second.sender);
  (*results)->erase(it);
  return sender.send(std::move(output)).has_value();
}

}  // namespace zavik::worker
