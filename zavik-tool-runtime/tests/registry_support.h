// Test handlers and a ready registry for the registry's tests: a handler that records what it
// was given and answers as told, and one that blocks until it is stopped.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/one_shot.h"
#include "json/parse.h"
#include "zavik/tools/tool_registry.h"

namespace zavik::tools::testing {

inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

class RecordingHandler final : public ToolHandler {
 public:
  std::expected<ToolHandlerResult, runtime::ToolError> answer;

  explicit RecordingHandler(std::expected<ToolHandlerResult, runtime::ToolError> a = ToolHandlerResult{})
      : answer(std::move(a)) {}

  std::expected<ToolHandlerResult, runtime::ToolError> invoke(const runtime::ToolCall& call,
                                                              const base::CancellationToken&,
                                                              base::Deadline) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(call);
    return answer;
  }
  std::vector<runtime::ToolCall> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<runtime::ToolCall> seen_;
};

// Waits for its stop signal or deadline, like a tool waiting on its host; reports once it waits.
class BlockingHandler final : public ToolHandler {
 public:
  // Set to return a result even when stopped (a handler that finishes at the same moment).
  bool answer_anyway = false;

  std::expected<ToolHandlerResult, runtime::ToolError> invoke(const runtime::ToolCall&,
                                                              const base::CancellationToken& stop,
                                                              base::Deadline deadline) const override {
    waiting.store(true);
    const bool stopped = stop.wait_until(deadline);
    if (answer_anyway) return ToolHandlerResult{};
    return std::unexpected(stopped ? runtime::ToolError::cancelled() : runtime::ToolError::timed_out());
  }
  mutable std::atomic<bool> waiting{false};
};

inline runtime::ToolDescriptor descriptor(std::string tool_id, std::string_view schema = R"({"type":"object"})") {
  runtime::ToolDescriptor d;
  d.tool_id = std::move(tool_id);
  d.version = "1.0.0";
  d.input_schema = parse(schema);
  d.output_schema = parse(R"({"type":"object"})");
  d.timeout_ms = 30000;
  return d;
}

inline GrantVerifier test_verifier() {
  return new_grant_verifier(base::as_bytes("grant-key"), base::as_bytes("approval-key"));
}

inline WorkerBoundary test_boundary() { return {"tenant_a", "project_x", "worker_1"}; }

// A request from this worker's boundary for session_1, no grant and no token.
inline PolicyRequest plain_request() {
  PolicyRequest r;
  r.tenant_id = "tenant_a";
  r.project_id = "project_x";
  r.worker_id = "worker_1";
  r.session_id = "session_1";
  r.now_ms = 1700000000000;
  return r;
}

}  // namespace zavik::tools::testing
