// RuntimeMessage: one message of a session's transcript (role, content, the tool call it belongs
// to, error flag, resources, model identifier, sealed continuation), and the text form of a
// whole transcript as the session store keeps it.
//
// Plain values with field tables for the JSON codecs. The transcript text written here is also
// what the run loop's token estimate measures, so it is byte-exact: compact, every member
// present, keys in declaration order. All functions are stateless; any thread may call them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/encrypted_continuation.h"
#include "zavik/runtime/resource_ref.h"

namespace zavik::runtime {

enum class MessageRole { System, User, Assistant, Tool };

struct RuntimeMessage {
  MessageRole role = MessageRole::User;
  std::string content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<json::Value> tool_arguments;  // null and absent are one state
  bool is_error = false;
  std::vector<ResourceRef> resources;
  std::optional<std::string> model_id;
  std::optional<EncryptedContinuation> continuation;

  bool operator==(const RuntimeMessage&) const = default;
};

// Reads a whole transcript text (a JSON array of messages, surrounding whitespace allowed).
// Nothing of a list that fails is returned.
json::ReadResult<std::vector<RuntimeMessage>> parse_message_list(std::string_view text);

// Writes a transcript as compact JSON text; an empty list is "[]". Cannot fail.
std::string write_message_list(const std::vector<RuntimeMessage>& messages);

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::MessageRole> {
  using E = zavik::runtime::MessageRole;
  static constexpr std::string_view name = "MessageRole";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words = {{
      {E::System, "system"},
      {E::User, "user"},
      {E::Assistant, "assistant"},
      {E::Tool, "tool"},
  }};
};

template <>
struct json::RecordTraits<zavik::runtime::RuntimeMessage> {
  using R = zavik::runtime::RuntimeMessage;
  static constexpr std::string_view name = "RuntimeMessage";
  static constexpr auto fields = std::make_tuple(
      json::req("role", &R::role),
      json::req("content", &R::content),
      json::opt("toolCallId", &R::tool_call_id),
      json::opt("toolName", &R::tool_name),
      json::opt("toolArguments", &R::tool_arguments),
      json::def("isError", &R::is_error),
      json::def("resources", &R::resources),
      json::opt("modelId", &R::model_id),
      json::opt("continuation", &R::continuation));
};
