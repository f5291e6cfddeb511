/*
 * Reads and writes the tool class enums and model capabilities. The strict readers go through the
 * shared codec and fail on any bad value, and the value writers emit an enumerator's word as a
 * plain JSON string. read_tool_classes_lenient instead pulls sideEffect, idempotency and recovery
 * out of a context object, and leaves any unreadable one empty instead of failing.
 */
#include "zavik/runtime/tool_enums.h"

#include <utility>

#include "enum_words.h"

namespace zavik::runtime {
namespace {

// Succeeds exactly where the strict reader would: the word as a string, or {"word":null}.
// Checked in place, so a large unreadable value is never copied.
template <class E>
std::optional<E> read_class_lenient(const json::Value& context, std::string_view key) {
  const json::Value* v = context.get(key);
  // Each of these gives nullopt rather than an error: a missing key, a value that is neither
  // string nor object, an unknown word, or a map that is not exactly one member with a null value.
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return detail::from_word<E>(v->as_string());
  if (v->is_object() && v->as_object().size() == 1 && v->as_object().begin()->second.is_null()) {
    return detail::from_word<E>(v->as_object().begin()->first);
  }
  return std::nullopt;
}

}  // namespace

json::ReadResult<ToolSideEffect> read_tool_side_effect(json::Value value) {
  return json::from_value<ToolSideEffect>(std::move(value));
}
json::ReadResult<ToolIdempotency> read_tool_idempotency(json::Value value) {
  return json::from_value<ToolIdempotency>(std::move(value));
}
json::ReadResult<ToolRecovery> read_tool_recovery(json::Value value) {
  return json::from_value<ToolRecovery>(std::move(value));
}
json::ReadResult<ToolCancellation> read_tool_cancellation(json::Value value) {
  return json::from_value<ToolCancellation>(std::move(value));
}
json::ReadResult<ToolApprovalClass> read_tool_approval_class(json::Value value) {
  return json::from_value<ToolApprovalClass>(std::move(value));
}
json::ReadResult<ModelCapability> read_model_capability(json::Value value) {
  return json::from_value<ModelCapability>(std::move(value));
}

json::ReadResult<std::vector<ModelCapability>> read_model_capability_list(json::Value value) {
  return json::from_value<std::vector<ModelCapability>>(std::move(value));
}

json::Value side_effect_value(ToolSideEffect value) { return detail::word_value(value); }
json::Value idempotency_value(ToolIdempotency value) { return detail::word_value(value); }
json::Value tool_recovery_value(ToolRecovery value) { return detail::word_value(value); }
json::Value approval_class_value(ToolApprovalClass value) { return detail::word_value(value); }

// Each class is read on its own, so a bad sideEffect still lets idempotency and recovery read. A
// context with none of the keys yields three empty members.
ToolClasses read_tool_classes_lenient(const json::Value& context) {
  return ToolClasses{
      .side_effect = read_class_lenient<ToolSideEffect>(context, "sideEffect"),
      .idempotency = read_class_lenient<ToolIdempotency>(context, "idempotency"),
      .recovery = read_class_lenient<ToolRecovery>(context, "recovery"),
  };
}

}  // namespace zavik::runtime
