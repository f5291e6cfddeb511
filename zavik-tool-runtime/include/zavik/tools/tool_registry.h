// ToolRegistry: the worker's configured tools and the policy-checked execution of one call.
// execute_with_policy looks the tool up, fills in schema defaults and validates the arguments,
// asks the policy, spends an exact approval's nonce, records the call's lifecycle, runs the
// tool's handler under its time limit while watching for cancellation, and turns what the
// handler produced into the ToolOutput the run records.
//
// Each tool's input schema is compiled once, when the tool is registered; a schema that does not
// compile is kept as its error and fails every call of that tool (not the registration).
//
// Thread-safety: tools are registered and the replay state installed at start-up, before the
// registry is shared; afterwards it is read-only and any number of threads may prepare and
// execute calls at once (the replay state locks itself). Handlers are shared by all calls of
// their tool and must accept concurrent invocations.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "json/schema/schema.h"
#include "json/value.h"
#include "zavik/runtime/tool_call.h"
#include "zavik/runtime/tool_descriptor.h"
#include "zavik/runtime/tool_error.h"
#include "zavik/runtime/tool_output.h"
#include "zavik/tools/approval_replay.h"
#include "zavik/tools/grant_verifier.h"
#include "zavik/tools/tool_policy.h"

namespace zavik::tools {

// What a handler produced: progress reports (each becomes one "tool.updated" entry) and the
// structured result.
struct ToolHandlerResult {
  std::vector<json::Value> updates;
  runtime::StructuredToolResult result;
};

// One tool's implementation.
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;

  // Runs one prepared call on the calling thread and blocks until it is done. Every wait inside
  // must end as soon as `stop` fires (the call was cancelled) or `deadline` passes (the tool's
  // time limit, kNoDeadline for none); the handler then returns at once, sending nothing more,
  // with ToolError::cancelled() or ToolError::timed_out() respectively. The registry decides
  // the call's outcome from the token and the clock, so what is returned after a stop is not
  // used. A handler that finishes without waiting keeps its result even when its limit is 0.
  virtual std::expected<ToolHandlerResult, runtime::ToolError> invoke(const runtime::ToolCall& call,
                                                                      const base::CancellationToken& stop,
                                                                      base::Deadline deadline) const = 0;
};

struct RegisteredTool {
  runtime::ToolDescriptor descriptor;
  std::shared_ptr<const ToolHandler> handler;
  std::expected<json::schema::CompiledSchema, json::schema::SchemaError> input_schema;
};

// Error classes of the terminal errors the registry builds.
inline constexpr std::string_view kExecutorErrorClass = "executor_error";
inline constexpr std::string_view kTimeoutErrorClass = "timeout";

class ToolRegistry {
 public:
  // An empty registry with an in-memory replay state.
  ToolRegistry(WorkerBoundary boundary, GrantVerifier verifier);

  const WorkerBoundary& boundary() const { return boundary_; }
  const GrantVerifier& verifier() const { return verifier_; }
  const ApprovalReplayState& approval_replay_state() const { return replay_; }

  // Refuses a second tool with the same id (Unavailable "duplicate tool <id>") and a missing
  // handler (Unavailable, the id), leaving the registry unchanged.
  std::expected<void, runtime::ToolError> register_tool(runtime::ToolDescriptor descriptor,
                                                        std::shared_ptr<const ToolHandler> handler);
  // The descriptor of the tool with exactly this id, or nullptr. Valid while the registry lives.
  const runtime::ToolDescriptor* find_registered_tool(std::string_view tool_name) const;
  // Replaces the replay state (start-up only).
  void set_approval_replay_state(ApprovalReplayState state);

  // The call with its arguments defaulted and validated: Unavailable (the name) for a tool that
  // is not registered; InvalidArguments "invalid tool schema: <reason>" when its schema did not
  // compile, or the validator's message for the first violation.
  std::expected<runtime::ToolCall, runtime::ToolError> prepare_tool_call(const runtime::ToolCall& call) const;

  // One policy-checked execution attempt. Refusals come back as ToolError (preparation, policy
  // as Authorization with the policy's sentence, RequiresApproval as ExactApprovalRequired, a
  // spent nonce, and Cancelled when `step` fires while the handler runs); a handler's failure
  // and the time limit passing are results with the error set (classes "executor_error" and
  // "timeout"). The lifecycle counts from 1: "tool.started", one "tool.updated" per update,
  // "tool.completed".
  std::expected<runtime::ToolOutput, runtime::ToolError> execute_with_policy(
      const runtime::ToolCall& call, const PolicyRequest& request, const base::CancellationToken& step) const;

 private:
  std::expected<std::pair<runtime::ToolCall, const RegisteredTool*>, runtime::ToolError> prepare(
      const runtime::ToolCall& call) const;

  WorkerBoundary boundary_;
  GrantVerifier verifier_;
  ApprovalReplayState replay_;
  std::map<std::string, RegisteredTool, std::less<>> tools_;
};

ToolRegistry new_tool_registry(WorkerBoundary boundary, GrantVerifier verifier);

// Fills in, in place, the "default" of every property the value lacks, in ascending order of the
// property names, descending into each present property's schema, and into every element of an
// array whose schema has an object "items". Other schema keywords add nothing.
void apply_schema_defaults(const json::Value& schema, json::Value& value);

// A result with no updates whose model content is `message`, display null, no resources,
// artifacts or evidence, and the terminal error {class, message, retryable}.
ToolHandlerResult error_tool_result(std::string_view error_class, std::string message, bool retryable);

}  // namespace zavik::tools
