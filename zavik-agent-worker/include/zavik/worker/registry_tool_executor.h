// RegistryToolExecutor: the worker's ToolExecutor when its model configuration carries tools and
// a permission grant. build_registry_executor proves at start-up that the worker's grant was
// signed with the key derived from the worker's auth token and belongs to this worker's user
// and project, registers every configured tool, and loads the spent approval nonces from the
// file beside the session store. Each call then runs under a fresh child grant derived from the
// worker grant for the calling session and permission mode, through the registry's
// policy-checked execution.
//
// A call the policy holds for a person's approval ends, for now, with ExactApprovalRequired:
// the approval round trip and leaf execution through the host plug in here later. Until then
// each tool's handler comes from a caller-supplied factory.
//
// Thread-safety: immutable after build_registry_executor; `execute` and `tool_classes` may run
// for any number of calls and sessions at once (the registry's replay state locks itself).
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
#include "zavik/worker/worker_config.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {

// Makes the handler of one configured tool (called once per tool, in configuration order).
using ToolHandlerFactory =
    std::function<std::shared_ptr<const tools::ToolHandler>(const runtime::ToolDescriptor& descriptor)>;

class RegistryToolExecutor final : public runtime::ToolExecutor {
 public:
  // Use build_registry_executor.
  RegistryToolExecutor(tools::ToolRegistry registry, const WorkerConfig& config,
                       runtime::PermissionGrant worker_grant, tools::GrantVerifier verifier,
                       std::shared_ptr<runtime::SessionStore> store);

  // The side-effect, idempotency and recovery classes of the registered tool, or none.
  std::optional<runtime::ToolClasses> tool_classes(std::string_view tool_name) const override;

  // One call under a fresh child grant, derived from the worker grant and signed. A mode above the worker grant's fails the call
  // with Authorization "child permission grant would widen its parent" before any tool runs.
  std::expected<runtime::ToolOutput, runtime::ToolError> execute(const runtime::ToolCall& call,
                                                                 const runtime::ToolCallContext& context,
                                                                 const base::CancellationToken& step) const override;

  // The unsigned child grant of one call: "grant_" + UUIDv7 hex, the run's session and mode,
  // this worker's tenant, project and id, now as issue time, and the worker grant's user, team,
  // role, membership version, lists and expiry.
  runtime::PermissionGrant new_child_grant(const runtime::ToolCallContext& context) const;

  // One policy-checked attempt under `request` (the approval round trip calls it again with
  // the token it obtained).
  std::expected<runtime::ToolOutput, runtime::ToolError> execute_registered_tool(
      const runtime::ToolCall& call, const runtime::ToolCallContext& context, const tools::PolicyRequest& request,
      const base::CancellationToken& step) const;

  const tools::ToolRegistry& registry() const { return registry_; }
  const runtime::PermissionGrant& worker_grant() const { return worker_grant_; }
  const tools::GrantVerifier& verifier() const { return verifier_; }
  const std::shared_ptr<runtime::SessionStore>& session_store() const { return store_; }

 private:
  tools::ToolRegistry registry_;
  std::string tenant_id_;
  std::string project_id_;
  std::string worker_id_;
  runtime::PermissionGrant worker_grant_;
  tools::GrantVerifier verifier_;
  std::shared_ptr<runtime::SessionStore> store_;
};

// The spent-nonce file of the session store at `store_path`: its extension replaced by
// "approvals.used" (sessions.sqlite -> sessions.approvals.used, .store -> .store.approvals.used).
std::filesystem::path approval_replay_path(const std::filesystem::path& store_path);

// Fails with ModelConfiguration ("worker model configuration is invalid") when the grant's
// signature does not verify under the SHA-256 of the trimmed auth token, when its tenant, user,
// project, role, membership version or team (absent without a configured team, else equal)
// differ from the configuration, when the replay file cannot be read, or when two tools share
// an id. The grant's expiry, session and worker are not examined here.
std::expected<std::shared_ptr<RegistryToolExecutor>, WorkerError> build_registry_executor(
    const WorkerConfig& config, const std::vector<runtime::ToolDescriptor>& tools,
    const runtime::PermissionGrant& worker_grant, const ToolHandlerFactory& make_handler,
    std::shared_ptr<runtime::SessionStore> store);

}  // namespace zavik::worker
