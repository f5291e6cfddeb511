/*
 * Keeps registered tools by id and runs calls through them. A call is looked up, its arguments get
 * schema defaults and are validated, the policy decides, an approval token is spent if one was
 * needed, and then the handler runs under the tool's time limit. The result becomes a ToolOutput
 * carrying the model text, the structured result and a numbered lifecycle of started, updated and
 * completed events. Handler failures become error results rather than errors of the call, while
 * lookup, validation, policy and replay failures are returned as ToolError.
 */
#include "zavik/tools/tool_registry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

namespace zavik::tools {

namespace {

using runtime::ToolError;
using runtime::ToolErrorKind;

base::Deadline deadline_after(std::uint64_t timeout_ms) {
  // Caps the timeout so the signed cast cannot overflow: a timeout equal to the largest uint64
  // becomes the largest int64 in milliseconds.
  const auto capped = std::min<std::uint64_t>(timeout_ms, std::numeric_limits<std::int64_t>::max());
  return base::deadline_in(std::chrono::milliseconds(static_cast<std::int64_t>(capped)));
}

runtime::ToolLifecycleEvent lifecycle_entry(const std::vector<runtime::ToolLifecycleEvent>& so_far,
                                            std::string event_type, const std::string& tool_call_id,
                                            json::Value payload) {
  // Sequence numbers start at 1 and follow the list length, so events must be appended in the
  // order they are made.
  return {so_far.size() + 1, std::move(event_type), tool_call_id, std::move(payload)};
}

}  // namespace

ToolRegistry::ToolRegistry(WorkerBoundary boundary, GrantVerifier verifier)
    : boundary_(std::move(boundary)), verifier_(std::move(verifier)) {}

ToolRegistry new_tool_registry(WorkerBoundary boundary, GrantVerifier verifier) {
  return ToolRegistry(std::move(boundary), std::move(verifier));
}

std::expected<void, ToolError> ToolRegistry::register_tool(runtime::ToolDescriptor descriptor,
                                                           std::shared_ptr<const ToolHandler> handler) {
  // A duplicate id is refused before the handler is checked, and the first registration stays in
  // place.
  if (tools_.contains(descriptor.tool_id)) {
    return std::unexpected(ToolError::unavailable("duplicate tool " + descriptor.tool_id));
  }
  if (!handler) return std::unexpected(ToolError::unavailable(descriptor.tool_id));
  // A schema that fails to compile is stored as an error rather than refused, so registration
  // succeeds but every later call of the tool fails in prepare.
  auto schema = json::schema::compile(descriptor.input_schema);
  // The id is copied before the descriptor is moved into the entry, since the key would otherwise
  // be read from a moved-from string.
  std::string id = descriptor.tool_id;
  tools_.emplace(std::move(id), RegisteredTool{std::move(descriptor), std::move(handler), std::move(schema)});
  return {};
}

const runtime::ToolDescriptor* ToolRegistry::find_registered_tool(std::string_view tool_name) const {
  auto it = tools_.find(tool_name);
  return it == tools_.end() ? nullptr : &it->second.descriptor;
}

void ToolRegistry::set_approval_replay_state(ApprovalReplayState state) { replay_ = std::move(state); }

std::expected<std::pair<runtime::ToolCall, const RegisteredTool*>, ToolError> ToolRegistry::prepare(
    const runtime::ToolCall& call) const {
  auto it = tools_.find(call.tool_name);
  if (it == tools_.end()) return std::unexpected(ToolError::unavailable(call.tool_name));
  const RegisteredTool& tool = it->second;
  if (!tool.input_schema) {
    return std::unexpected(ToolError::invalid_arguments("invalid tool schema: " + tool.input_schema.error().message));
  }
  // Works on a copy so the caller's arguments stay untouched; defaults are filled in before
  // validation, so a property with a default counts as present.
  runtime::ToolCall prepared{call.tool_call_id, call.tool_name, call.arguments};
  apply_schema_defaults(tool.descriptor.input_schema, prepared.arguments);
  if (auto valid = tool.input_schema->validate(prepared.arguments); !valid) {
    return std::unexpected(ToolError::invalid_arguments(std::move(valid.error().message)));
  }
  return std::pair{std::move(prepared), &tool};
}

std::expected<runtime::ToolCall, ToolError> ToolRegistry::prepare_tool_call(const runtime::ToolCall& call) const {
  auto prepared = prepare(call);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(prepared->first);
}

std::expected<runtime::ToolOutput, ToolError> ToolRegistry::execute_with_policy(
    const runtime::ToolCall& call, const PolicyRequest& request, const base::CancellationToken& step) const {
  auto prepared = prepare(call);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const runtime::ToolCall& ready = prepared->first;
  const RegisteredTool& tool = *prepared->second;

  // Policy sees the prepared call, so an approval token's argument hash must match the arguments
  // after defaults are applied.
  auto decision = evaluate_tool_policy(boundary_, verifier_, tool.descriptor, ready, request);
  if (!decision) {
    return std::unexpected(ToolError::authorization(std::string(authorization_error_text(decision.error()))));
  }
  switch (*decision) {
    case PolicyDecision::RequiresApproval:
      return std::unexpected(ToolError::exact_approval_required());
    case PolicyDecision::AllowExactApproval:
      if (!request.approval_token) {
        return std::unexpected(
            ToolError::authorization(std::string(authorization_error_text(AuthorizationError::ApprovalInvalid))));
      }
      // Spent before the tool runs: a call that then fails or is cancelled has used its token.
      if (auto fresh = check_approval_replay(replay_, request.approval_token->nonce); !fresh) {
        return std::unexpected(std::move(fresh.error()));
      }
      break;
    case PolicyDecision::Allow:
    case PolicyDecision::AllowFullBypass:
      break;
  }

  std::vector<runtime::ToolLifecycleEvent> lifecycle;
  json::Object started;
  started.insert("decision", json::Value(policy_decision_name(*decision)));
  started.insert("toolId", json::Value(tool.descriptor.tool_id));
  started.insert("version", json::Value(tool.descriptor.version));
  lifecycle.push_back(lifecycle_entry(lifecycle, "tool.started", ready.tool_call_id, json::Value(std::move(started))));

  const base::Deadline deadline = deadline_after(tool.descriptor.timeout_ms);
  auto invoked = tool.handler->invoke(ready, step, deadline);
  // Cancellation and the time limit are decided here, not by what the handler made of them.
  if (step.is_cancelled()) return std::unexpected(ToolError::cancelled());
  ToolHandlerResult handled;
  if (invoked) {
    handled = std::move(*invoked);
  } else if (invoked.error().kind == ToolErrorKind::TimedOut && base::Clock::now() >= deadline) {
    // A mutation that timed out may still be under way or done: calling it again is not safe.
    const bool retryable = tool.descriptor.side_effect == runtime::ToolSideEffect::ReadOnly;
    handled = error_tool_result(kTimeoutErrorClass, runtime::format_tool_error(ToolError::timed_out()), retryable);
  } else {
    handled = error_tool_result(kExecutorErrorClass, runtime::format_tool_error(invoked.error()), false);
  }

  // Each handler update becomes one tool.updated event, numbered after the started event and
  // before the completed event.
  for (json::Value& update : handled.updates) {
    lifecycle.push_back(lifecycle_entry(lifecycle, "tool.updated", ready.tool_call_id, std::move(update)));
  }
  const bool is_error = handled.result.error.has_value();
  json::Object completed;
  completed.insert("isError", json::Value(is_error));
  lifecycle.push_back(
      lifecycle_entry(lifecycle, "tool.completed", ready.tool_call_id, json::Value(std::move(completed))));

  runtime::ToolOutput output;
  // The content is copied before the result is moved into structured.
  output.content = handled.result.model_content;
  output.is_error = is_error;
  output.structured = std::move(handled.result);
  output.lifecycle = std::move(lifecycle);
  return output;
}

// Fills absent object properties from their schema default and recurses into properties and array
// items, including freshly inserted defaults; for example, a property a with default {} whose own
// property b defaults to 1 turns {} into {"a":{"b":1}}. Present values are never replaced, and a
// value that is neither an object nor an array is left as it is.
void apply_schema_defaults(const json::Value& schema, json::Value& value) {
  if (const json::Value* properties = schema.get("properties"); properties && properties->is_object() &&
                                                                  value.is_object()) {
    // The object keeps its properties in ascending byte order of their names.
    for (const auto& [name, property] : properties->as_object()) {
      json::Object& members = value.as_object();
      json::Value* member = members.find(name);
      if (!member) {
        if (const json::Value* fallback = property.get("default")) member = &members.insert(name, *fallback);
      }
      if (member) apply_schema_defaults(property, *member);
    }
  }
  if (const json::Value* items = schema.get("items"); items && value.is_array()) {
    for (json::Value& element : value.as_array()) apply_schema_defaults(*items, element);
  }
}

// The message serves as both the model-facing text and the terminal error's message; it is copied
// into the former before being moved into the latter.
ToolHandlerResult error_tool_result(std::string_view error_class, std::string message, bool retryable) {
  ToolHandlerResult handled;
  handled.result.model_content = message;
  handled.result.error = runtime::ToolTerminalError{std::string(error_class), std::move(message), retryable};
  return handled;
}

}  // namespace zavik::tools
