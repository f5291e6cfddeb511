// RecoveryAssessment: the recovery descriptor of one session, built by the session store from the
// session's latest checkpoint, with the boundary the interruption lies at and the action recovery
// should take. Written as JSON values only (recovery inspection, health, recovery dispatch).
//
// Thread safety: plain values; the writers only read them and any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/run_phase.h"

namespace zavik::runtime {

enum class RecoveryBoundary {
  BeforeModelDispatch,
  PartialModelStream,
  BeforeToolDispatch,
  DuringToolExecution,
  AfterToolBeforeCommit,
  AfterCommitBeforeProjection,
};

enum class RecoveryAction {
  Resume,
  RetrySameKey,
  InspectThenDecide,
  ReplayProjection,
  NeedsAttention,
  Terminal,
};

struct RecoveryAssessment {
  std::string session_id;
  std::string run_id;
  std::uint64_t sequence = 0;
  RunPhase phase = RunPhase::Planned;
  RecoveryBoundary boundary = RecoveryBoundary::BeforeModelDispatch;
  RecoveryAction action = RecoveryAction::Resume;
  json::Value context;
};

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::RecoveryBoundary> {
  using E = zavik::runtime::RecoveryBoundary;
  static constexpr std::string_view name = "RecoveryBoundary";
  static constexpr std::array<std::pair<E, std::string_view>, 6> words = {{
      {E::BeforeModelDispatch, "before_model_dispatch"},
      {E::PartialModelStream, "partial_model_stream"},
      {E::BeforeToolDispatch, "before_tool_dispatch"},
      {E::DuringToolExecution, "during_tool_execution"},
      {E::AfterToolBeforeCommit, "after_tool_before_commit"},
      {E::AfterCommitBeforeProjection, "after_commit_before_projection"},
  }};
};

template <>
struct json::EnumTraits<zavik::runtime::RecoveryAction> {
  using E = zavik::runtime::RecoveryAction;
  static constexpr std::string_view name = "RecoveryAction";
  static constexpr std::array<std::pair<E, std::string_view>, 6> words = {{
      {E::Resume, "resume"},
      {E::RetrySameKey, "retry_same_key"},
      {E::InspectThenDecide, "inspect_then_decide"},
      {E::ReplayProjection, "replay_projection"},
      {E::NeedsAttention, "needs_attention"},
      {E::Terminal, "terminal"},
  }};
};

template <>
struct json::RecordTraits<zavik::runtime::RecoveryAssessment> {
  using T = zavik::runtime::RecoveryAssessment;
  static constexpr std::string_view name = "RecoveryAssessment";
  static constexpr auto fields = std::make_tuple(
      json::req("sessionId", &T::session_id),
      json::req("runId", &T::run_id),
      json::req("sequence", &T::sequence),
      json::req("phase", &T::phase),
      json::req("boundary", &T::boundary),
      json::req("action", &T::action),
      json::req("context", &T::context));
};

namespace zavik::runtime {

std::string_view recovery_boundary_word(RecoveryBoundary boundary);
std::string_view recovery_action_word(RecoveryAction action);
// Each word as a JSON string.
json::Value recovery_boundary_value(RecoveryBoundary boundary);
json::Value recovery_action_value(RecoveryAction action);

// The assessment as an object value; the stored context is copied.
json::Value recovery_assessment_value(const RecoveryAssessment& assessment);
// A JSON array of the assessments' values, in order ([] for none).
json::Value recovery_assessment_list_value(std::span<const RecoveryAssessment> assessments);

}  // namespace zavik::runtime
