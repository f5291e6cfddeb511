#include "zavik/worker/registry_tool_executor.h"

#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "zavik/runtime/store_preflight.h"
#include "zavik/tools/approval_replay.h"

namespace zavik::worker {

namespace {

std::string new_grant_id() {
  const std::string uuid = base::uuid_v7();
  std::string id = "grant_";
  id.reserve(id.size() + 32);
  for (char c : uuid) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

bool grant_matches_config(const runtime::PermissionGrant& grant, const WorkerConfig& config) {
  return grant.tenant_id == config.tenant_id && grant.user_id == config.user_id &&
         grant.project_id == config.project_id && grant.role == config.role &&
         grant.membership_version == config.membership_version && grant.team_id == config.team_id;
}

}  // namespace

RegistryToolExecutor::RegistryToolExecutor(tools::ToolRegistry registry, const WorkerConfig& config,
                                           runtime::PermissionGrant worker_grant, tools::GrantVerifier verifier,
                                           std::shared_ptr<runtime::SessionStore> store)
    : registry_(std::move(registry)),
      tenant_id_(config.tenant_id),
      project_id_(config.project_id),
      worker_id_(config.worker_id),
      worker_grant_(std::move(worker_grant)),
      verifier_(std::move(verifier)),
      store_(std::move(store)) {}

std::optional<runtime::ToolClasses> RegistryToolExecutor::tool_classes(std::string_view tool_name) const {
  const runtime::ToolDescriptor* d = registry_.find_registered_tool(tool_name);
  if (!d) return std::nullopt;
  return runtime::ToolClasses{d->side_effect, d->idempotency, d->recovery};
}

runtime::PermissionGrant RegistryToolExecutor::new_child_grant(const runtime::ToolCallContext& context) const {
  runtime::PermissionGrant child;
  child.grant_id = new_grant_id();
  child.user_id = worker_grant_.user_id;
  child.tenant_id = tenant_id_;
  child.team_id = worker_grant_.team_id;
  child.project_id = project_id_;
  child.role = worker_grant_.role;
  child.membership_version = worker_grant_.membership_version;
  child.session_id = context.session_id;
  child.worker_id = worker_id_;
  child.mode = context.permission_mode;
  child.allow = worker_grant_.allow;
  child.deny = worker_grant_.deny;
  child.issued_at_ms = base::now_epoch_ms();
  child.expires_at_ms = worker_grant_.expires_at_ms;
  child.source = runtime::GrantSource::ControlPlane;
  return child;
}

std::expected<runtime::ToolOutput, runtime::ToolError> RegistryToolExecutor::execute(
    const runtime::ToolCall& call, const runtime::ToolCallContext& context, const base::CancellationToken& step) const {
  auto signed_child = tools::derive_child_grant(verifier_, worker_grant_, new_child_grant(context));
  if (!signed_child) {
    return std::unexpected(
        runtime::ToolError::authorization(std::string(tools::authorization_error_text(signed_child.error()))));
  }

  tools::PolicyRequest request;
  request.tenant_id = tenant_id_;
  request.project_id = project_id_;
  request.worker_id = worker_id_;
  request.session_id = context.session_id;
  request.now_ms = base::now_epoch_ms();
  request.grant = std::move(*signed_child);
  // A result that needs a person's approval is returned as it is until the approval round trip
  // is wired in.
  return execute_registered_tool(call, context, request, step);
}

std::expected<runtime::ToolOutput, runtime::ToolError> RegistryToolExecutor::execute_registered_tool(
    const runtime::ToolCall& call, const runtime::ToolCallContext& /*context*/, const tools::PolicyRequest& request,
    const base::CancellationToken& step) const {
  return registry_.execute_with_policy(call, request, step);
}

std::filesystem::path approval_replay_path(const std::filesystem::path& store_path) {
  return runtime::path_with_extension(store_path, "approvals.used");
}

std::expected<std::shared_ptr<RegistryToolExecutor>, WorkerError> build_registry_executor(
    const WorkerConfig& config, const std::vector<runtime::ToolDescriptor>& tools,
    const runtime::PermissionGrant& worker_grant, const ToolHandlerFactory& make_handler,
    std::shared_ptr<runtime::SessionStore> store) {
  const auto invalid = std::unexpected(WorkerError(WorkerErrorKind::ModelConfiguration));
  const base::Digest key = base::sha256(base::trim_unicode(config.auth_token));
  tools::GrantVerifier verifier = tools::new_grant_verifier(key, key);
  if (!tools::verify_grant_signature(verifier, worker_grant)) return invalid;
  if (!grant_matches_config(worker_grant, config)) return invalid;

  tools::ToolRegistry registry =
      tools::new_tool_registry({config.tenant_id, config.project_id, config.worker_id}, verifier);
  auto replay = tools::load_approval_replay_state(approval_replay_path(config.session_store));
  if (!replay) return invalid;
  registry.set_approval_replay_state(std::move(*replay));
  for (const runtime::ToolDescriptor& descriptor : tools) {
    auto handler = make_handler ? make_handler(descriptor) : nullptr;
    if (!handler) return invalid;
    if (!registry.register_tool(descriptor, std::move(handler))) return invalid;
  }
  return std::make_shared<RegistryToolExecutor>(std::move(registry), config, worker_grant, std::move(verifier),
                                                std::move(store));
}

}  // namespace zavik::worker
