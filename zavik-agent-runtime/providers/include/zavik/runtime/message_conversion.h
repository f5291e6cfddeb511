// Message conversion: the run's compiled messages as each protocol's "messages" array, and the
// Anthropic system text. Pure functions of the list: they never fail and read nothing else.
//
// The context compiler has already checked every resource, so a present preview URI is the
// inline data URL "data:<mime>;base64,<payload>". The OpenAI image part passes it whole; every
// other use takes the text after its first ",". Model ids and continuations never go out.
//
// Stateless; any thread.
#pragma once

#include <span>
#include <string>

#include "json/value.h"
#include "zavik/runtime/runtime_message.h"

namespace zavik::runtime {

// One element per message, system messages included, in order:
// - assistant with a tool call id: the call in "tool_calls" (name null when absent, arguments
//   as compact JSON text or "{}"), no resources;
// - tool: "tool_call_id" (null when absent), no error flag, no resources;
// - otherwise the content text, or, when a resource yields a part, an array of a text part and
//   the parts (images as "image_url", "audio/wav" and "audio/mpeg" as "input_audio").
json::Value to_openai_messages(std::span<const RuntimeMessage> messages);

// One element per message that is not a system message, in order:
// - tool: a user message holding one "tool_result" block (with "is_error");
// - user and assistant: a text block (always), one image block per image resource, and a
//   "tool_use" block when the tool call id, name and arguments are all present.
json::Value to_anthropic_messages(std::span<const RuntimeMessage> messages);

// Every system message's content less surrounding Unicode white space, the empty ones dropped,
// joined with "\n\n"; empty when there is none.
std::string anthropic_system_text(std::span<const RuntimeMessage> messages);

}  // namespace zavik::runtime
