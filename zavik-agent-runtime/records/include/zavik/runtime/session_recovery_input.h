// SessionRecoveryInput: marks a run as the recovery of an earlier, interrupted run (source run,
// the source session's sequence at which recovery takes over, how to recover, and for the tool
// modes the exact tool call), and SessionRecoveryMode, the three ways of recovering.
//
// Plain values with field tables for the JSON codecs. Stateless; any thread may call the
// functions here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/codec.h"
#include "json/reader.h"
#include "json/value.h"
#include "zavik/runtime/tool_call.h"

namespace zavik::runtime {

enum class SessionRecoveryMode { ResumeModel, ResumeTool, RetryToolSameKey };

struct SessionRecoveryInput {
  std::string source_run_id;
  std::uint64_t source_sequence = 0;
  SessionRecoveryMode mode = SessionRecoveryMode::ResumeModel;
  std::optional<ToolCall> tool_call;

  bool operator==(const SessionRecoveryInput&) const = default;
};

// Text path at a reader's position, as a start input's member: the optional form reads the word
// null as no recovery, otherwise the record body. Errors carry the reader's position.
json::ReadResult<std::optional<SessionRecoveryInput>> deserialize_session_recovery_input(
    json::Reader& reader);
json::ReadResult<SessionRecoveryInput> decode_session_recovery_input(json::Reader& reader);

// The recovery input as an object value with all four members (a missing tool call is a null
// member), for event payloads. Cannot fail.
json::Value session_recovery_input_value(const SessionRecoveryInput& recovery);

// The mode alone as a string value holding its word. Cannot fail.
json::Value recovery_mode_value(SessionRecoveryMode mode);

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::SessionRecoveryMode> {
  using E = zavik::runtime::SessionRecoveryMode;
  static constexpr std::string_view name = "SessionRecoveryMode";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words = {{
      {E::ResumeModel, "resume_model"},
      {E::ResumeTool, "resume_tool"},
      {E::RetryToolSameKey, "retry_tool_same_key"},
  }};
};

template <>
struct json::RecordTraits<zavik::runtime::SessionRecoveryInput> {
  using R = zavik::runtime::SessionRecoveryInput;
  static constexpr std::string_view name = "SessionRecoveryInput";
  static constexpr auto fields = std::make_tuple(
      json::req("sourceRunId", &R::source_run_id),
      json::req("sourceSequence", &R::source_sequence),
      json::req("mode", &R::mode),
      json::opt("toolCall", &R::tool_call));
};
