// ModelProvider: the run loop's one door to a model. Its three operations, in this order: the
// model's profile, the thinking mode it will use, and one streamed completion per model pass.
// ModelCallRequest: what the run tells the provider about the call beside the messages.
//
// Implementations: the OpenAI-compatible and Anthropic providers and the fixture model
// (providers/). The run never knows which one it holds.
//
// Thread-safety: one provider is shared (std::shared_ptr) by every run of the worker and is
// immutable once installed in the AgentRuntime; every operation may be called from any number
// of threads at once, each call independent. `profile()` returns a reference that lives as
// long as the provider. `stream_completion` blocks the calling run's thread until the response
// has started (or failed) and returns promptly with `Cancelled` once `step` fires; the caller
// keeps `messages`, `request` and `step` alive until it has destroyed the returned stream.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "zavik/runtime/model_profile.h"
#include "zavik/runtime/provider_error.h"
#include "zavik/runtime/provider_stream.h"
#include "zavik/runtime/runtime_message.h"
#include "zavik/runtime/thinking_mode.h"

namespace zavik::runtime {

struct ModelCallRequest {
  std::string session_id;
  std::string run_id;
  std::string model_call_id;                  // "modelcall_" + run id + "_" + pass number
  std::vector<std::string> allowed_tool_ids;  // the run input's; empty means no restriction
  ThinkingMode thinking_mode = ThinkingMode::Off;  // effective_thinking_mode at run start

  bool operator==(const ModelCallRequest&) const = default;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  // 1. The provider's profile (no copy).
  virtual const ModelProfile& profile() const = 0;

  // 2. The mode the provider uses for a requested one; every implementation applies
  //    runtime::effective_thinking_mode(profile(), requested).
  virtual ThinkingMode effective_thinking_mode(ThinkingMode requested) const = 0;

  // 3. One streamed completion of the compiled messages. A fired `step` ends the call, or the
  //    stream it produced, with ProviderError::cancelled().
  virtual std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> stream_completion(
      std::span<const RuntimeMessage> messages, const ModelCallRequest& request,
      const base::CancellationToken& step) const = 0;
};

}  // namespace zavik::runtime
