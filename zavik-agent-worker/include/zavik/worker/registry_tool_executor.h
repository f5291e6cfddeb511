// RegistryToolExecutor: the worker's ToolExecutor when its model configuration carries tools and
// a permission grant. build_registry_executor proves at start-up that the worker's grant was
// signed with the key derived from the worker's auth token and belongs to this worker's user
// and project, registers every configured tool with a LeafToolHandler (the host runs it), and
// loads the spent approval nonces from the file beside the session store. Each call then runs
// under a fresh child grant derived from the worker grant for the calling session and
// permission mode, through the registry's policy-checked execution, inside a leaf binding
// registered with the host bridge for exactly that call. A call the policy holds for a
// person's consent goes to the approval wait (approval_wait.h), which runs it again with the
// host's signed approval.
//
// Thread-safety: immutable after build_registry_executor; `execute` and `tool_classes` may run
// for any number of calls and sessions at once (the registry's replay state and the bridge's
// maps lock themselves).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/runtime/tool_executor.h"
#include "zavik/tools/grant_verifier.h"
#include "zavik/tools/tool_policy.h"
#include "zavik/tools/tool_registry.h"
#include "zavik/worker/host_bridge.h"
#include "zavik/worker/worker_config.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {

// Makes the handler of one configured tool (called once per tool, in configuration order). The
// worker's handlers are LeafToolHandlers; tests may put others in their place.
using ToolHandlerFactory =
    std::function<std::shared_ptr<const tools::ToolHandler>(const runtime::ToolDescriptor& descriptor)>;

class RegistryToolExecutor final : public runtime::ToolExecutor {
 public:
  // Use build_registry_executor.
  RegistryToolExecutor(tools::ToolRegistry registry, const WorkerConfig& config,
                       runtime::PermissionGrant worker_grant, tools::GrantVerifier verifier,
                       std::shared_ptr<HostBridge> bridge, std::shared_ptr<runtime::SessionStore> store);

  // The side-effect, idempotency and recovery classes of the registered tool, or none.
  std::optional<runtime::ToolClasses> tool_classes(std::string_view tool_name) const override;

  // execute_tool_call: one call under a fresh child grant, derived from the worker grant and
  // signed. A mode above the worker grant's fails the call with Authorization "child permission
  // grant would widen its parent" before any tool runs. ExactApprovalRequired goes on to
  // await_approval, whose outcome is the call's.
  std::expected<runtime::ToolOutput, runtime::ToolError> execute(const runtime::ToolCall& call,
                                                                 const runtime::ToolCallContext& context,
                                                                 const base::CancellationToken& step) const override;

  // The unsigned child grant of one call: "grant_" + UUIDv7 hex, the run's session and mode,
  // this worker's tenant, project and id, now as issue time, and the worker grant's user, team,
  // role, membership version, lists and expiry.
  runtime::PermissionGrant new_child_grant(const runtime::ToolCallContext& context) const;

  // One policy-checked attempt under `request` (the approval round trip calls it again with
  // the token it obtained): the call's leaf binding is registered with the bridge (its refusal
  // is the result), the registry runs the call inside a leaf execution scope holding the
  // binding's key, and the binding is released on every path.
  std::expected<runtime::ToolOutput, runtime::ToolError> execute_registered_tool(
      const runtime::ToolCall& call, const runtime::ToolCallContext& context, const tools::PolicyRequest& request,
      const base::CancellationToken& step) const;

  const tools::ToolRegistry& registry() const { return registry_; }
  const runtime::PermissionGrant& worker_grant() const { return worker_grant_; }
  const tools::GrantVerifier& verifier() const { return verifier_; }
  const std::shared_ptr<runtime::SessionStore>& session_store() const { return store_; }
  const std::shared_ptr<HostBridge>& host_bridge() const { return bridge_; }
  const WorkerIdentity& identity() const { return identity_; }

 private:
  tools::ToolRegistry registry_;
  WorkerIdentity identity_;  // the configured tenant, project and worker ids
  runtime::PermissionGrant worker_grant_;
  tools::GrantVerifier verifier_;
  std::shared_ptr<HostBridge> bridge_;
  std::shared_ptr<runtime::SessionStore> store_;
};

// The spent-nonce file of the session store at `store_path`: its extension replaced by
// "approvals.used" (sessions.sqlite -> sessions.approvals.used, .store -> .store.approvals.used).
std::filesystem::path approval_replay_path(const std::filesystem::path& store_path);

// Fails with ModelConfiguration ("worker model configuration is invalid") when the grant's
// signature does not verify under the SHA-256 of the trimmed auth token, when its tenant, user,
// project, role, membership version or team (absent without a configured team, else equal)
// differ from the configuration, when the replay file cannot be read, when two tools share an
// id, or when the bridge or the store is missing. The grant's expiry, session and worker are
// not examined here. Every tool gets a LeafToolHandler over `bridge`.
std::expected<std::shared_ptr<RegistryToolExecutor>, WorkerError> build_registry_executor(
    const WorkerConfig& config, const std::vector<runtime::ToolDescriptor>& tools,
    const runtime::PermissionGrant& worker_grant, std::shared_ptr<HostBridge> bridge,
    std::shared_ptr<runtime::SessionStore> store);

// The same with the handlers made by `make_handler` (tests run tools in process this way).
std::expected<std::shared_ptr<RegistryToolExecutor>, WorkerError> build_registry_executor(
    const WorkerConfig& config, const std::vector<runtime::ToolDescriptor>& tools,
    const runtime::PermissionGrant& worker_grant, std::shared_ptr<HostBridge> bridge,
    std::shared_ptr<runtime::SessionStore> store, const ToolHandlerFactory& make_handler);

}  // namespace zavik::worker
