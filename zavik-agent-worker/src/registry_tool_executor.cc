/*
 * Wraps a tool registry so that each tool call runs under a grant derived from the worker's own
 * signed grant. build_registry_executor checks the worker grant's signature with a key hashed from
 * the auth token, and checks the grant's identity fields against the config. It then loads
 * approval replay state from a file beside the session store and registers one handler per
 * descriptor; any failure yields a ModelConfiguration error. execute derives and signs a per-call
 * child grant, builds a policy request around it, and runs the tool while a leaf binding is held
 * on the host bridge. A call refused for lacking exact approval goes to await_approval with the
 * same signed child grant.
 */
#include "zavik/worker/registry_tool_executor.h"

#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "prefixed_id.h"
#include "zavik/runtime/store_preflight.h"
#include "zavik/tools/approval_replay.h"
#include "zavik/worker/approval_wait.h"
#include "zavik/worker/leaf_tool_handler.h"

namespace zavik::worker {

namespace {

// All six identity fields must be equal, so a grant for the right user in another project, or one
// carrying an older membership version, fails.
bool grant_matches_config(const runtime::PermissionGrant& grant, const WorkerConfig& config) {
  return grant.tenant_id == config.tenant_id && grant.user_id == config.user_id &&
         grant.project_id == config.project_id && grant.role == config.role &&
         grant.membership_version == config.membership_version && grant.team_id == config.team_id;
}

}  // namespace

RegistryToolExecutor::RegistryToolExecutor(tools::ToolRegistry registry, const WorkerConfig& config,
                                           runtime::PermissionGrant worker_grant, tools::GrantVerifier verifier,
                                           std::shared_ptr<HostBridge> bridge,
                                           std::shared_ptr<runtime::SessionStore> store)
    : registry_(std::move(registry)),
      identity_{config.tenant_id, config.project_id, config.worker_id},
      worker_grant_(std::move(worker_grant)),
      verifier_(std::move(verifier)),
      bridge_(std::move(bridge)),
      store_(std::move(store)) {}

// Returns the registered tool's side-effect, idempotency and recovery classes, or nothing when the
// name is not registered.
std::optional<runtime::ToolClasses> RegistryToolExecutor::tool_classes(std::string_view tool_name) const {
  const runtime::ToolDescriptor* d = registry_.find_registered_tool(tool_name);
  if (!d) return std::nullopt;
  return runtime::ToolClasses{d->side_effect, d->idempotency, d->recovery};
}

// Copies identity, role, the allow and deny lists and the expiry from the worker grant, so the
// child expires exactly when the worker grant does. It takes the session and permission mode from
// the call context and gets a fresh grant id and issue time. The result is unsigned; execute
// passes it to derive_child_grant.
runtime::PermissionGrant RegistryToolExecutor::new_child_grant(const runtime::ToolCallContext& context) const {
  runtime::PermissionGrant child;
  child.grant_id = prefixed_uuid("grant_");
  child.user_id = worker_grant_.user_id;
  child.tenant_id = identity_.tenant_id;
  child.team_id = worker_grant_.team_id;
  child.project_id = identity_.project_id;
  child.role = worker_grant_.role;
  child.membership_version = worker_grant_.membership_version;
  child.session_id = context.session_id;
  child.worker_id = identity_.worker_id;
  child.mode = context.permission_mode;
  child.allow = worker_grant_.allow;
  child.deny = worker_grant_.deny;
  child.issued_at_ms = bridge_->now_ms();
  child.expires_at_ms = worker_grant_.expires_at_ms;
  child.source = runtime::GrantSource::ControlPlane;
  return child;
}

std::expected<runtime::ToolOutput, runtime::ToolError> RegistryToolExecutor::execute(
    const runtime::ToolCall& call, const runtime::ToolCallContext& context, const base::CancellationToken& step) const {
  // A child that cannot be derived from the worker grant ends the call with an authorization error
  // before any leaf binding is registered.
  auto signed_child = tools::derive_child_grant(verifier_, worker_grant_, new_child_grant(context));
  if (!signed_child) {
    return std::unexpected(
        runtime::ToolError::authorization(std::string(tools::authorization_error_text(signed_child.error()))));
  }

  tools::PolicyRequest request;
  request.tenant_id = identity_.tenant_id;
  request.project_id = identity_.project_id;
  request.worker_id = identity_.worker_id;
  request.session_id = context.session_id;
  // The clock is read again here, separately from the child's issued_at_ms.
  request.now_ms = bridge_->now_ms();
  request.grant = *signed_child;
  auto outcome = execute_registered_tool(call, context, request, step);
  // Only ExactApprovalRequired leads to waiting for approval; successes and every other error are
  // returned as they stand.
  if (!outcome && outcome.error().kind == runtime::ToolErrorKind::ExactApprovalRequired) {
    return await_approval(*this, call, context, *signed_child, step);
  }
  return outcome;
}

std::expected<runtime::ToolOutput, runtime::ToolError> RegistryToolExecutor::execute_registered_tool(
    const runtime::ToolCall& call, const runtime::ToolCallContext& context, const tools::PolicyRequest& request,
    const base::CancellationToken& step) const {
  // The binding, keyed by call id, session and run, is registered before the tool runs; if the
  // bridge refuses it, the bridge's error is returned and the tool never runs.
  auto key = bridge_->register_leaf_binding(call.tool_call_id, context.session_id, context.run_id);
  if (!key) return std::unexpected(std::move(key.error()));
  // Released on every path, an exception included.
  struct Release {
    HostBridge& bridge;
    const std::string& key;
    ~Release() { bridge.release_leaf_binding(key); }
  } release{*bridge_, *key};
  // Declared after release, so scope is destroyed first and the binding is released only after the
  // leaf scope has ended.
  LeafExecutionScope scope(*key);
  return registry_.execute_with_policy(call, request, step);
}

// Names the file by giving the session store path the "approvals.used" extension, so it lives
// beside the store.
std::filesystem::path approval_replay_path(const std::filesystem::path& store_path) {
  return runtime::path_with_extension(store_path, "approvals.used");
}

std::expected<std::shared_ptr<RegistryToolExecutor>, WorkerError> build_registry_executor(
    const WorkerConfig& config, const std::vector<runtime::ToolDescriptor>& tools,
    const runtime::PermissionGrant& worker_grant, std::shared_ptr<HostBridge> bridge,
    std::shared_ptr<runtime::SessionStore> store, const ToolHandlerFactory& make_handler) {
  const auto invalid = std::unexpected(WorkerError(WorkerErrorKind::ModelConfiguration));
  if (!bridge || !store) return invalid;
  // One digest of the token, as trim_unicode leaves it, serves as both verifier keys.
  const base::Digest key = base::sha256(base::trim_unicode(config.auth_token));
  tools::GrantVerifier verifier = tools::new_grant_verifier(key, key);
  if (!tools::verify_grant_signature(verifier, worker_grant)) return invalid;
  if (!grant_matches_config(worker_grant, config)) return invalid;

  tools::ToolRegistry registry =
      tools::new_tool_registry({config.tenant_id, config.project_id, config.worker_id}, verifier);
  // A replay state that cannot be loaded fails the whole build instead of starting empty.
  auto replay = tools::load_approval_replay_state(approval_replay_path(config.session_store));
  if (!replay) return invalid;
  registry.set_approval_replay_state(std::move(*replay));
  for (const runtime::ToolDescriptor& descriptor : tools) {
    // A null factory, a null handler for any descriptor, or register_tool refusing a descriptor
    // all abort the build.
    auto handler = make_handler ? make_handler(descriptor) : nullptr;
    if (!handler) return invalid;
    if (!registry.register_tool(descriptor, std::move(handler))) return invalid;
  }
  return std::make_shared<RegistryToolExecutor>(std::move(registry), config, worker_grant, std::move(verifier),
                                                std::move(bridge), std::move(store));
}

std::expected<std::shared_ptr<RegistryToolExecutor>, WorkerError> build_registry_executor(
    const WorkerConfig& config, const std::vector<runtime::ToolDescriptor>& tools,
    const runtime::PermissionGrant& worker_grant, std::shared_ptr<HostBridge> bridge,
    std::shared_ptr<runtime::SessionStore> store) {
  // One handler per tool, all over the one bridge.
  const ToolHandlerFactory leaf = [&bridge](const runtime::ToolDescriptor&) -> std::shared_ptr<const tools::ToolHandler> {
    // Each descriptor gets its own LeafToolHandler over the shared bridge; the null case never
    // arises, because the outer build rejects a null bridge first.
    return bridge ? std::make_shared<LeafToolHandler>(bridge) : nullptr;
  };
  // bridge is copied rather than moved, because the factory captures this local by reference and
  // uses it while the build runs.
  return build_registry_executor(config, tools, worker_grant, bridge, std::move(store), leaf);
}

}  // namespace zavik::worker
