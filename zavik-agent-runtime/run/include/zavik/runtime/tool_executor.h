// ToolExecutor: the run loop's one door to the tools. Two operations, in this order: the
// classes of a configured tool, and the execution of one tool call. ToolCallContext: what the
// run tells the executor about the call beside the call itself.
//
// Implementations: the registry executor and the fixture executor (zavik-tool-runtime). The run
// never knows which one it holds.
//
// Thread-safety: one executor is shared (std::shared_ptr) by every run of the worker and is
// immutable once installed in the AgentRuntime; both operations may be called from any number
// of threads at once. `execute` blocks the calling run's thread until the call is done and
// returns promptly with ToolError::cancelled() once `step` fires. The caller keeps the call,
// the context and the token alive for the duration of `execute`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "zavik/runtime/permission_mode.h"
#include "zavik/runtime/tool_call.h"
#include "zavik/runtime/tool_enums.h"
#include "zavik/runtime/tool_error.h"
#include "zavik/runtime/tool_output.h"

namespace zavik::runtime {

struct ToolCallContext {
  std::string session_id;
  std::string run_id;
  PermissionMode permission_mode = PermissionMode::Manual;  // the run input's

  bool operator==(const ToolCallContext&) const = default;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // 1. The side-effect, idempotency and recovery classes of the configured tool with exactly
  //    this name (all three set), or none when no such tool is configured.
  virtual std::optional<ToolClasses> tool_classes(std::string_view tool_name) const = 0;

  // 2. Runs one call. A fired `step` ends it with ToolError::cancelled().
  virtual std::expected<ToolOutput, ToolError> execute(const ToolCall& call, const ToolCallContext& context,
                                                       const base::CancellationToken& step) const = 0;
};

}  // namespace zavik::runtime
