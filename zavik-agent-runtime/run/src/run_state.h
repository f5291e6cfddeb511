// What the parts of one session run share: the run's state (transcript, profile, usage, event
// list, pending required calls, pass count), the hand-over from a model pass to its end, and
// small builders for event payloads and checkpoint contexts. Private to the run loop.
//
// A RunState belongs to the one thread that runs the session; nothing here locks.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "json/value.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/encrypted_continuation.h"
#include "zavik/runtime/model_profile.h"
#include "zavik/runtime/run_events.h"
#include "zavik/runtime/run_result.h"
#include "zavik/runtime/runtime_error.h"
#include "zavik/runtime/runtime_message.h"
#include "zavik/runtime/session_start_input.h"
#include "zavik/runtime/steering.h"
#include "zavik/runtime/tool_call.h"
#include "zavik/runtime/tool_enums.h"

// Ends the calling function with the error of `expr` (a std::expected of any error type that
// converts to RuntimeError).
#define ZAVIK_RUN_TRY(expr)                                               \
  do {                                                                    \
    if (auto&& zavik_run_result_ = (expr); !zavik_run_result_) {          \
      return std::unexpected(RuntimeError(std::move(zavik_run_result_.error()))); \
    }                                                                     \
  } while (false)

namespace zavik::runtime::detail {

// Most model passes one run makes.
inline constexpr std::uint64_t kMaxPasses = 8;

struct RunState {
  RunState(const AgentRuntime& runtime_in, const SessionStartInput& input_in, const base::CancellationToken& token,
           SteeringQueue& steering_in, RunControl& control_in)
      : runtime(runtime_in),
        input(input_in),
        run{input_in.session_id, input_in.run_id},
        run_token(token),
        steering(steering_in),
        control(control_in) {}

  const AgentRuntime& runtime;
  const SessionStartInput& input;
  RunIdentity run;
  const base::CancellationToken& run_token;
  SteeringQueue& steering;
  RunControl& control;

  std::vector<RuntimeMessage> transcript;
  ModelProfile profile;
  ThinkingMode effective_thinking = ThinkingMode::Off;
  RunUsage usage;
  RunEventList events;
  std::deque<std::pair<std::string, json::Value>> pending_required;  // (tool name, arguments)
  std::uint64_t pass_count = 0;
};

// What a model pass hands to its end: the answer, the tool calls (the model's, then scheduled
// required calls) and the latest sealed continuation.
struct PassOutput {
  std::uint64_t number = 0;
  std::string turn_id;
  std::string model_call_id;
  std::string answer;
  std::vector<ToolCall> tool_calls;
  std::optional<EncryptedContinuation> continuation;
};

// One model pass: the pass limit, the cancellation check, compilation, reservation, the streamed
// call and settlement. None when a steer cut the pass short and the next pass is due.
std::expected<std::optional<PassOutput>, RuntimeError> run_model_pass(RunState& state);

// The end of a pass: its tool calls one by one, or, for a pass without any, the committed
// answer and the queued messages. The final text when the run settled; none when another pass
// is due.
std::expected<std::optional<std::string>, RuntimeError> finish_pass(RunState& state, PassOutput pass);

// An object value built member by member (keys end up in byte order whatever the call order).
class Payload {
 public:
  Payload&& with(std::string_view key, json::Value value) && {
    object_.insert(std::string(key), std::move(value));
    return std::move(*this);
  }
  json::Value value() && { return json::Value(std::move(object_)); }
  operator json::Value() && { return json::Value(std::move(object_)); }

 private:
  json::Object object_;
};

inline json::Value u64(std::uint64_t value) { return json::Value::from_u64(value); }

// The word of each of a tool's three classes, or null for one the executor did not give.
json::Value side_effect_or_null(const std::optional<ToolClasses>& classes);
json::Value idempotency_or_null(const std::optional<ToolClasses>& classes);
json::Value recovery_or_null(const std::optional<ToolClasses>& classes);

// The output a ToolError other than a run cancellation becomes: its text with the error flag.
ToolOutput tool_error_output(std::string content);

}  // namespace zavik::runtime::detail
