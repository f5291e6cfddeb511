// The tool and model classification enums: what a tool may change, whether repeating a call is
// safe, what to do with an interrupted call, how far a running call can be stopped, how its
// approval is handled, and what the configured model can do.
//
// Each enum is read from a JSON value as its word (or the one-key object {"word":null}) and
// written as its word, never in the object form. The side-effect, idempotency and recovery
// classes are also read back leniently from a stored checkpoint context, where a missing or
// unreadable class simply counts as unknown.
//
// Thread safety: stateless free functions; any thread may call them at any time.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

enum class ToolSideEffect { ReadOnly, ProjectMutation, ExternalMutation, Destructive };
enum class ToolIdempotency { Intrinsic, Keyed, Inspectable, NonIdempotent };
enum class ToolRecovery { RetrySameKey, InspectThenDecide, NeedsAttention, Compensate };
enum class ToolCancellation { Cooperative, ProcessTree, NotGuaranteed };
enum class ToolApprovalClass { Routine, HighImpact, NonDelegable };
enum class ModelCapability { Text, Image, Audio, Tools, Reasoning };

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::ToolSideEffect> {
  using E = zavik::runtime::ToolSideEffect;
  static constexpr std::string_view name = "ToolSideEffect";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words = {{
      {E::ReadOnly, "read_only"},
      {E::ProjectMutation, "project_mutation"},
      {E::ExternalMutation, "external_mutation"},
      {E::Destructive, "destructive"},
  }};
};

template <>
struct json::EnumTraits<zavik::runtime::ToolIdempotency> {
  using E = zavik::runtime::ToolIdempotency;
  static constexpr std::string_view name = "ToolIdempotency";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words = {{
      {E::Intrinsic, "intrinsic"},
      {E::Keyed, "keyed"},
      {E::Inspectable, "inspectable"},
      {E::NonIdempotent, "non_idempotent"},
  }};
};

template <>
struct json::EnumTraits<zavik::runtime::ToolRecovery> {
  using E = zavik::runtime::ToolRecovery;
  static constexpr std::string_view name = "ToolRecovery";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words = {{
      {E::RetrySameKey, "retry_same_key"},
      {E::InspectThenDecide, "inspect_then_decide"},
      {E::NeedsAttention, "needs_attention"},
      {E::Compensate, "compensate"},
  }};
};

template <>
struct json::EnumTraits<zavik::runtime::ToolCancellation> {
  using E = zavik::runtime::ToolCancellation;
  static constexpr std::string_view name = "ToolCancellation";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words = {{
      {E::Cooperative, "cooperative"},
      {E::ProcessTree, "process_tree"},
      {E::NotGuaranteed, "not_guaranteed"},
  }};
};

template <>
struct json::EnumTraits<zavik::runtime::ToolApprovalClass> {
  using E = zavik::runtime::ToolApprovalClass;
  static constexpr std::string_view name = "ToolApprovalClass";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words = {{
      {E::Routine, "routine"},
      {E::HighImpact, "high_impact"},
      {E::NonDelegable, "non_delegable"},
  }};
};

template <>
struct json::EnumTraits<zavik::runtime::ModelCapability> {
  using E = zavik::runtime::ModelCapability;
  static constexpr std::string_view name = "ModelCapability";
  static constexpr std::array<std::pair<E, std::string_view>, 5> words = {{
      {E::Text, "text"},
      {E::Image, "image"},
      {E::Audio, "audio"},
      {E::Tools, "tools"},
      {E::Reasoning, "reasoning"},
  }};
};

namespace zavik::runtime {

// Readers: the value is consumed; the error renders as the reader's one error text.
json::ReadResult<ToolSideEffect> read_tool_side_effect(json::Value value);
json::ReadResult<ToolIdempotency> read_tool_idempotency(json::Value value);
json::ReadResult<ToolRecovery> read_tool_recovery(json::Value value);
json::ReadResult<ToolCancellation> read_tool_cancellation(json::Value value);
json::ReadResult<ToolApprovalClass> read_tool_approval_class(json::Value value);
json::ReadResult<ModelCapability> read_model_capability(json::Value value);

// The model's capabilities, in the order given; a repeated word stays repeated.
json::ReadResult<std::vector<ModelCapability>> read_model_capability_list(json::Value value);

// Writers: a JSON string holding the word.
json::Value side_effect_value(ToolSideEffect value);
json::Value idempotency_value(ToolIdempotency value);
json::Value tool_recovery_value(ToolRecovery value);
json::Value approval_class_value(ToolApprovalClass value);

// The three classes a recorded tool call may carry. Read back from a checkpoint context object
// under the keys "sideEffect", "idempotency" and "recovery"; a key that is missing or whose value
// does not read (and every key, when the context is not an object) counts as unknown.
struct ToolClasses {
  std::optional<ToolSideEffect> side_effect;
  std::optional<ToolIdempotency> idempotency;
  std::optional<ToolRecovery> recovery;

  bool operator==(const ToolClasses&) const = default;
};
ToolClasses read_tool_classes_lenient(const json::Value& context);

}  // namespace zavik::runtime
