// The approval round trip of one tool call that the policy holds for a person's consent. It
// records in the session store that the call waits, sends the host an approval.request frame,
// waits without a timer for the host's approval.resolve (through the HostBridge) or for the
// call's cancellation, and, when the host approves in time, signs an ApprovalToken bound to
// exactly this call and runs it again through execute_registered_tool.
//
// Its records go to the session store only (append_checkpoint_event / append_runtime_event,
// each with its outbox row): checkpoint "approval_wait", "approval.requested",
// "approval.waiting", then "approval.approved" or "approval.rejected", "approval.expired",
// checkpoint "tool_executing", "approval.resumed". They never become event frames and never
// join the run's own event list.
//
// Thread-safety: runs on the calling run's thread and blocks it; any number of round trips may
// wait at once, each under a fresh approval id.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "zavik/runtime/permission_grant.h"
#include "zavik/runtime/tool_call.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/runtime/tool_error.h"
#include "zavik/runtime/tool_executor.h"
#include "zavik/runtime/tool_output.h"
#include "zavik/worker/registry_tool_executor.h"

namespace zavik::worker {

// How long an approval stays valid after it is requested.
inline constexpr std::uint64_t kApprovalLifetimeMs = 900000;

// Texts of the round trip's refusals (each carried by ToolError::authorization).
inline constexpr std::string_view kApprovalStateUnavailable = "approval state unavailable";
inline constexpr std::string_view kApprovalChannelUnavailable = "approval channel unavailable";
inline constexpr std::string_view kApprovalChannelClosed = "approval channel closed";
inline constexpr std::string_view kApprovalRejected = "approval was rejected";
inline constexpr std::string_view kApprovalExpired = "approval expired";

// `call` is the model's call (prepared again here), `child_grant` the call's signed child grant,
// `token` the call's cancellation token. Cancellation while waiting returns Cancelled and
// writes nothing more; a store failure ends the round trip with Authorization carrying the
// store error's text.
std::expected<runtime::ToolOutput, runtime::ToolError> await_approval(const RegistryToolExecutor& executor,
                                                                      const runtime::ToolCall& call,
                                                                      const runtime::ToolCallContext& context,
                                                                      const runtime::PermissionGrant& child_grant,
                                                                      const base::CancellationToken& token);

// The compact approval.request frame (members in byte order of their keys).
std::string approval_request_frame(const runtime::ToolDescriptor& descriptor, const runtime::ToolCall& prepared,
                                   const runtime::ToolCallContext& context, std::string_view approval_id,
                                   std::uint64_t expires_at_ms);

}  // namespace zavik::worker
