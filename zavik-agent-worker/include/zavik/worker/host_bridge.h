// HostBridge: where the worker's requests to its host meet the host's answers. A waiting side
// (an approval wait, a leaf tool call, a credential request) parks the sending end of a one-shot
// channel in one of the bridge's maps under its request id, sends its frame through the
// bridge's FrameSender, and waits on the receiving end. When the host answers (approval.resolve,
// leaf.result, leaf.cancelled, credential.result), the request router hands the answer to one
// of the four reply handlers here, which takes the entry out of its map and completes the
// channel. Leaf and credential answers must name the same tenant, project, worker, session, run
// and call as the request; an answer that does not leaves the entry waiting. Approvals are
// matched by their id alone.
//
// The bridge also keeps the active leaf bindings: the identity under which a registered tool
// call is currently delegated to the host.
//
// Thread-safety: the worker identity and the clock are set once, before the bridge is shared,
// and read without a lock afterwards. Each of the five maps sits in its own base::Guarded; no
// operation holds two of them, none holds one across a wait or a frame send. The reply
// handlers run on the request loop; the waiting sides on any run thread. Every waiter removes
// its own entry on every path where no answer took it, so the maps never grow without bound.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/one_shot.h"
#include "json/value.h"
#include "zavik/runtime/credential_broker.h"
#include "zavik/runtime/tool_error.h"
#include "zavik/runtime/tool_output.h"
#include "zavik/worker/frame_sender.h"

namespace zavik::worker {

// The tenant, project and worker this worker serves. On the wire the worker id travels as
// "workerGeneration".
struct WorkerIdentity {
  std::string tenant_id;
  std::string project_id;
  std::string worker_id;
};

// The identity of one tool call delegated to the host, in key order.
struct LeafBinding {
  std::string tenant_id;
  std::string project_id;
  std::string worker_generation;
  std::string session_id;
  std::string run_id;
  std::string tool_call_id;

  bool operator==(const LeafBinding&) const = default;
};

// The six texts of the binding joined by one U+0000 between neighbours.
std::string leaf_binding_key(const LeafBinding& binding);
LeafBinding clone_leaf_binding(const LeafBinding& binding);
// True when `params` holds the six binding keys ("tenantId", "projectId", "workerGeneration",
// "sessionId", "runId", "toolCallId") as texts equal byte for byte to the binding's. Other
// members are ignored.
bool leaf_binding_matches(const LeafBinding& binding, const json::Value& params);

enum class ApprovalDecision : std::uint8_t { Approve, Reject };

struct PendingLeafResult {
  LeafBinding binding;
  base::OneShot<runtime::ToolOutput>::Sender sender;
};

struct PendingLeafCancellation {
  LeafBinding binding;
  base::OneShot<bool>::Sender sender;  // the host's "settled"
};

// A credential.request waiting for its credential.result: the eight texts the answer must
// repeat, and where the credential goes.
struct PendingCredential {
  std::string tenant_id;
  std::string project_id;
  std::string worker_generation;
  std::string session_id;
  std::string run_id;
  std::string model_call_id;
  std::string provider_id;
  std::string model_id;
  base::OneShot<runtime::ProviderCredential>::Sender sender;
};

// Keys compare byte for byte.
template <class T>
using PendingMap = std::map<std::string, T, std::less<>>;

// The wall clock the bridge and its waiters judge expiry by: milliseconds since the Unix epoch.
using EpochClock = std::function<std::uint64_t()>;

// Texts of the leaf binding refusals (each carried by ToolError::authorization).
inline constexpr std::string_view kLeafIdentityUnavailable = "leaf worker identity unavailable";
inline constexpr std::string_view kLeafBindingUnavailable = "leaf binding unavailable";
inline constexpr std::string_view kDuplicateLeafBinding = "duplicate active leaf binding for session/run/tool call";

class HostBridge {
 public:
  // No identity, five empty maps, base::now_epoch_ms as its clock.
  explicit HostBridge(FrameSender sender);
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

  // Start-up only, before the bridge is shared; the first identity stays (false for a second).
  bool set_worker_identity(WorkerIdentity identity);
  const std::optional<WorkerIdentity>& worker_identity() const { return identity_; }

  // Tests only, before the bridge is shared.
  void set_clock_for_testing(EpochClock clock) { clock_ = std::move(clock); }
  std::uint64_t now_ms() const { return clock_(); }

  const FrameSender& frame_sender() const { return sender_; }

  // Registers the binding of (session, run, call) under this worker's identity and returns its
  // key. Refusals are ToolError::authorization with kLeafIdentityUnavailable,
  // kLeafBindingUnavailable (poisoned map) or kDuplicateLeafBinding; nothing is inserted then.
  std::expected<std::string, runtime::ToolError> register_leaf_binding(std::string_view tool_call_id,
                                                                       std::string_view session_id,
                                                                       std::string_view run_id);
  // Removes the binding (an absent key, or a poisoned map, changes nothing).
  void release_leaf_binding(std::string_view key);

  // The four reply handlers: true when a waiter with this id existed, the answer passed the
  // checks and the waiter still listened. A refused answer leaves its entry waiting.
  bool resolve_approval(std::string_view approval_id, ApprovalDecision decision);
  // Checks, in this order: the eight binding texts, "purpose" equal to "model_provider", an
  // integer "expiresAtMs" E with now < E <= now + 300000 (saturating), a text "token".
  bool deliver_credential_result(std::string_view request_id, const json::Value& params);
  // "settled" is false unless it is the JSON boolean true.
  bool acknowledge_leaf_cancel(std::string_view request_id, const json::Value& params);
  bool deliver_leaf_result(std::string_view request_id, const json::Value& params, runtime::ToolOutput output);

  // The waiting sides' maps (entries made and given up by them, taken by the handlers above).
  base::Guarded<PendingMap<LeafBinding>> active_leaf_bindings;
  base::Guarded<PendingMap<PendingLeafResult>> pending_leaf_results;
  base::Guarded<PendingMap<PendingLeafCancellation>> pending_leaf_cancellations;
  base::Guarded<PendingMap<PendingCredential>> pending_credentials;
  base::Guarded<PendingMap<base::OneShot<ApprovalDecision>::Sender>> pending_approvals;

 private:
  FrameSender sender_;
  std::optional<WorkerIdentity> identity_;
  EpochClock clock_;
};

std::shared_ptr<HostBridge> new_host_bridge(FrameSender sender);

// How far ahead of now a delivered credential may expire.
inline constexpr std::uint64_t kCredentialMaxLifetimeMs = 300000;

// Removes `id` from `map` unless the lock is poisoned; true when an entry was removed.
template <class T>
bool remove_pending(base::Guarded<PendingMap<T>>& map, std::string_view id) {
  auto lock = map.lock();
  if (!lock) return false;
  auto it = (*lock)->find(id);
  if (it == (*lock)->end()) return false;
  (*lock)->erase(it);
  return true;
}

}  // namespace zavik::worker
