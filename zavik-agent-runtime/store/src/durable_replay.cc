#include "zavik/runtime/durable_replay.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace zavik::runtime {
namespace {

enum class Effect {
  None,
  Sampling,
  ToolExecuting,
  ResultCommitting,
  Projecting,
  Blocked,
  Checkpoint,
  Failed,
  Cancelled,
  Settled,
  MessageDelta,
  QueueAccepted,
  QueueConsumed,
  SteerApplied,
};

struct Rule {
  std::string_view type;
  Effect effect;
};

// The event types that move the view; any other type only raises the high-water sequence.
constexpr std::array<Rule, 15> kRules = {{
    {"session.started", Effect::Sampling},
    {"turn.started", Effect::Sampling},
    {"tool.started", Effect::ToolExecuting},
    {"tool.completed", Effect::ResultCommitting},
    {"projection.pending", Effect::Projecting},
    {"run.blocked", Effect::Blocked},
    {"checkpoint.created", Effect::Checkpoint},
    {"run.failed", Effect::Failed},
    {"session.cancelled", Effect::Cancelled},
    {"session.settled", Effect::Settled},
    {"message.delta", Effect::MessageDelta},
    {"session.steer.accepted", Effect::QueueAccepted},
    {"session.followup.accepted", Effect::QueueAccepted},
    {"queue.message.consumed", Effect::QueueConsumed},
    {"session.steer.applied", Effect::SteerApplied},
}};

// A steer that interrupted a step is taken out of the queue without a queue.message.consumed
// event of its own; its session.steer.applied event consumes it, or a host restoring the
// session would deliver it again. One taken up after a pass ("append_after_step") already comes
// with its queue.message.consumed.
constexpr std::string_view kInterruptingSteer = "cancel_current_and_replan";

// Length first, bytes only for a type of the same length: most event types of a long stream
// (deltas, budget events) are told apart by the size compare alone.
Effect classify(std::string_view type) {
  for (const Rule& rule : kRules) {
    if (rule.type.size() == type.size() &&
        std::memcmp(rule.type.data(), type.data(), type.size()) == 0) {
      return rule.effect;
    }
  }
  return Effect::None;
}

// The payload member `key` when the payload is an object holding a string there.
const std::string* text_member(const json::Value& payload, std::string_view key) {
  const json::Value* member = payload.get(key);
  return (member != nullptr && member->is_string()) ? &member->as_string() : nullptr;
}

void apply(RecoveryView& view, Effect effect, const RuntimeEvent& event) {
  switch (effect) {
    case Effect::None:
      return;
    case Effect::Sampling:
      view.phase = RunPhase::Sampling;
      return;
    case Effect::ToolExecuting:
      view.phase = RunPhase::ToolExecuting;
      return;
    case Effect::ResultCommitting:
      view.phase = RunPhase::ResultCommitting;
      return;
    case Effect::Projecting:
      view.phase = RunPhase::Projecting;
      return;
    case Effect::Blocked:
      view.phase = RunPhase::NeedsAttention;
      return;
    case Effect::Checkpoint: {
      const std::string* word = text_member(event.payload, "phase");
      view.phase = word != nullptr ? parse_run_phase(*word) : std::nullopt;
      return;
    }
    case Effect::Failed:
      view.phase = RunPhase::Failed;
      view.terminal_event = "run.failed";
      return;
    case Effect::Cancelled:
      view.phase = RunPhase::Cancelled;
      view.terminal_event = "session.cancelled";
      return;
    case Effect::Settled: {
      view.phase = RunPhase::Settled;
      const json::Value* usage = event.payload.get("usage");
      view.usage = usage != nullptr ? *usage : json::Value();
      view.terminal_event = "session.settled";
      return;
    }
    case Effect::MessageDelta: {
      const std::string* content = text_member(event.payload, "content");
      if (content != nullptr) {
        view.last_message = *content;
      } else {
        view.last_message.reset();
      }
      return;
    }
    case Effect::QueueAccepted:
      if (const std::string* content = text_member(event.payload, "content")) {
        view.pending_followups.push_back(*content);
      }
      return;
    case Effect::SteerApplied: {
      const std::string* semantic = text_member(event.payload, "semantic");
      if (semantic == nullptr || *semantic != kInterruptingSteer) return;
      [[fallthrough]];
    }
    case Effect::QueueConsumed:
      if (const std::string* content = text_member(event.payload, "content")) {
        auto& pending = view.pending_followups;
        auto it = std::find(pending.begin(), pending.end(), *content);
        if (it != pending.end()) pending.erase(it);
      }
      return;
  }
}

}  // namespace

std::string_view format_replay_error(ReplayError error) {
  switch (error) {
    case ReplayError::NotContiguous:
      break;
  }
  return "event stream is not contiguous or crosses sessions";
}

std::optional<RunPhase> parse_run_phase(std::string_view word) {
  return run_phase_from_word(word);
}

std::expected<RecoveryView, ReplayError> replay_session_events(
    std::span<const RuntimeEvent> events) {
  RecoveryView view;
  for (const RuntimeEvent& event : events) {
    if (view.session_id.empty()) view.session_id = event.session_id;
    if (event.session_id != view.session_id) {
      return std::unexpected(ReplayError::NotContiguous);
    }
    // Written so that a high-water sequence at the top of the range cannot wrap to match.
    if (view.high_water_sequence == UINT64_MAX ||
        event.sequence != view.high_water_sequence + 1) {
      return std::unexpected(ReplayError::NotContiguous);
    }
    view.high_water_sequence = event.sequence;
    apply(view, classify(event.event_type), event);
  }
  return view;
}

}  // namespace zavik::runtime
