// RunPhase: where a session run stands. Written as its word in recovery views and assessments;
// the same words are the phase texts the session store keeps with each checkpoint.
//
// Thread safety: stateless free functions; any thread may call them.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

enum class RunPhase {
  Planned,
  Sampling,
  Preflight,
  ApprovalWait,
  ToolExecuting,
  ResultCommitting,
  Projecting,
  Settled,
  NeedsAttention,
  Failed,
  Cancelled,
};

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::RunPhase> {
  using E = zavik::runtime::RunPhase;
  static constexpr std::string_view name = "RunPhase";
  static constexpr std::array<std::pair<E, std::string_view>, 11> words = {{
      {E::Planned, "planned"},
      {E::Sampling, "sampling"},
      {E::Preflight, "preflight"},
      {E::ApprovalWait, "approval_wait"},
      {E::ToolExecuting, "tool_executing"},
      {E::ResultCommitting, "result_committing"},
      {E::Projecting, "projecting"},
      {E::Settled, "settled"},
      {E::NeedsAttention, "needs_attention"},
      {E::Failed, "failed"},
      {E::Cancelled, "cancelled"},
  }};
};

namespace zavik::runtime {

std::string_view run_phase_word(RunPhase phase);
// The phase a stored phase text names; none for any other text (matched byte for byte).
std::optional<RunPhase> run_phase_from_word(std::string_view word);
// The word as a JSON string.
json::Value run_phase_value(RunPhase phase);

}  // namespace zavik::runtime
