// LeafToolHandler: the worker's only ToolHandler. Every registered tool runs in the host: the
// worker decides whether a call may run (grants, policy, approvals), and the handler sends the
// host a leaf.request carrying the prepared call, waits for the host's leaf.result (delivered
// through the HostBridge) and turns the returned ToolOutput into the registry's
// ToolHandlerResult. When the call's token fires first it sends leaf.cancel for the same
// request and, unless its caller has already given the call up, waits up to 5 seconds for the
// host's leaf.cancelled.
//
// Which call a request belongs to comes from the leaf execution scope: a thread-local binding
// key that execute_registered_tool sets (LeafExecutionScope) around the registry's execution of
// exactly that call. Outside a scope the handler refuses to run.
//
// Thread-safety: handlers keep no state between calls and share the bridge; any number of
// invocations may run at once, each blocking its own thread. A scope belongs to the thread
// that made it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "zavik/runtime/tool_call.h"
#include "zavik/runtime/tool_error.h"
#include "zavik/runtime/tool_output.h"
#include "zavik/tools/tool_registry.h"
#include "zavik/worker/host_bridge.h"

namespace zavik::worker {

inline constexpr std::chrono::milliseconds kLeafCancelAckWait{5000};

// Texts of the leaf failures.
inline constexpr std::string_view kLeafScopeUnavailable = "leaf execution scope is unavailable";
inline constexpr std::string_view kLeafCancelStateUnavailable = "leaf cancellation state unavailable";
inline constexpr std::string_view kLeafCancelChannelUnavailable = "leaf cancellation channel unavailable";
inline constexpr std::string_view kLeafCancelUnsettled = "Host acknowledged cancellation before the Leaf settled";
inline constexpr std::string_view kLeafCancelChannelClosed = "leaf cancellation channel closed";
inline constexpr std::string_view kLeafCancelNotAcknowledged = "leaf cancellation was not acknowledged";

// Binds the calling thread to one leaf binding key until destroyed (the previous scope, if
// any, comes back then). Not movable: it lives on the stack of the call it scopes.
class LeafExecutionScope {
 public:
  explicit LeafExecutionScope(std::string binding_key);
  ~LeafExecutionScope();
  LeafExecutionScope(const LeafExecutionScope&) = delete;
  LeafExecutionScope& operator=(const LeafExecutionScope&) = delete;

 private:
  std::string key_;
  const std::string* previous_;
};

// The calling thread's binding key, or none outside every scope.
std::optional<std::string> current_leaf_scope();

// How the caller bounds one invocation beside the call's token.
struct LeafWait {
  // The caller's time limit: once it passes, the invocation sends leaf.cancel for the request
  // (the host stops the work; its acknowledgement is not awaited) and returns TimedOut.
  base::Deadline deadline = base::kNoDeadline;
  // Set when the caller gives the call up as soon as the token fires (the registry watches the
  // same token): leaf.cancel still goes out, so the host stops the work, but its
  // acknowledgement is not awaited and the result is Cancelled.
  bool caller_watches_token = false;
  // The wait for leaf.cancelled; anything but kLeafCancelAckWait is for tests.
  std::chrono::milliseconds cancel_ack_wait = kLeafCancelAckWait;
};

// Sends the call to the host under the active binding `binding_key` and waits for its output.
// Refusals before any frame: Unavailable (the tool name) when the binding is not active or
// names another call, or a map is poisoned. Then Unavailable when the queue is closed or the
// result channel closes; on cancellation the exchange's outcome: Cancelled when the host
// acknowledges with settled true, else Authorization with one of the kLeafCancel* texts.
std::expected<runtime::ToolOutput, runtime::ToolError> run_leaf_via_host(HostBridge& bridge,
                                                                         std::string_view binding_key,
                                                                         const runtime::ToolCall& call,
                                                                         const base::CancellationToken& token,
                                                                         const LeafWait& wait = {});

// run_leaf_via_host under the current scope (Authorization kLeafScopeUnavailable outside one,
// nothing sent), its output converted with leaf_output_to_result.
std::expected<tools::ToolHandlerResult, runtime::ToolError> execute_leaf_tool(HostBridge& bridge,
                                                                              const runtime::ToolCall& call,
                                                                              const base::CancellationToken& token,
                                                                              const LeafWait& wait = {});

// Every lifecycle entry's payload becomes one update, in order. The result is the output's
// structured result when present; else one made of its content, with the "leaf_error" terminal
// error when isError is set.
tools::ToolHandlerResult leaf_output_to_result(runtime::ToolOutput output);

// The compact leaf.request and leaf.cancel frames (members in byte order of their keys).
std::string leaf_request_frame(const LeafBinding& binding, std::string_view request_id, const runtime::ToolCall& call);
std::string leaf_cancel_frame(const LeafBinding& binding, std::string_view request_id);

class LeafToolHandler final : public tools::ToolHandler {
 public:
  explicit LeafToolHandler(std::shared_ptr<HostBridge> bridge);

  // execute_leaf_tool with `stop` as the call's token, the registry watching it, and the
  // tool's deadline.
  std::expected<tools::ToolHandlerResult, runtime::ToolError> invoke(const runtime::ToolCall& call,
                                                                     const base::CancellationToken& stop,
                                                                     base::Deadline deadline) const override;

 private:
  std::shared_ptr<HostBridge> bridge_;
};

}  // namespace zavik::worker
