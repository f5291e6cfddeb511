// The context compiler: turns a session's transcript into the message list one model call is
// given. It checks that the messages can be sent (text size, resource references, the model's
// media capabilities), estimates the input tokens with a calibrated character count, and when
// the estimate exceeds the input budget compacts older messages: unpinned messages make way for
// one checkpoint message, then further unpinned messages are dropped. Messages that must
// survive (system and tool messages, the last user message, messages naming an approval or a
// correction) are pinned.
//
// Pure functions of their arguments: the input list is never modified, nothing is kept between
// calls, and any thread may call them at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zavik/runtime/context_compaction.h"
#include "zavik/runtime/model_profile.h"
#include "zavik/runtime/resource_ref.h"
#include "zavik/runtime/runtime_error.h"
#include "zavik/runtime/runtime_message.h"

namespace zavik::runtime {

inline constexpr std::string_view kContextTokenizerId = "zavik-calibrated-text-v1";
// The longest message content a model call takes, in bytes.
inline constexpr std::size_t kMaxMessageContentBytes = 65536;
// How every checkpoint message begins; such messages are never dropped.
inline constexpr std::string_view kCheckpointPrefix = "Runtime context checkpoint:";

struct CompiledContext {
  std::vector<RuntimeMessage> messages;  // what the model is sent
  ContextCompaction compaction;
  std::uint64_t input_token_estimate_before = 0;  // equal to compaction.input_tokens_before
  bool compacted = false;  // the compiled list's length differs from the input's
};

// The input budget of a profile: context window * 85 / 100 (the product saturating) minus
// min(context window, output limit), floored at 0. 128000 and 16384 give 92416.
std::uint64_t context_input_budget(const ModelProfile& profile);

// Validates every message (first failure wins: content over 65536 bytes or an invalid resource
// reference is InvalidResource; an image or audio resource the model cannot take is
// UnsupportedModality), then compacts as needed. Overflow when the list is still over budget.
std::expected<CompiledContext, ContextErrorKind> compile_context(std::span<const RuntimeMessage> messages,
                                                                 const ModelProfile& profile);

// Whether a reference may reach a model: its storage URI names its digest, the digest is 64
// hexadecimal digits, id, size and media type are set, and an inline preview is a Base64 data
// URL of the media type whose bytes match the recorded size and digest.
bool validate_resource_ref(const ResourceRef& ref);

// The calibrated estimate of a list: over the list's compact JSON text, the characters at or
// above U+0080 plus a quarter (rounded up) of those below it, plus 8 per message. "[]" is 1.
std::uint64_t estimate_context_tokens(std::span<const RuntimeMessage> messages);

// Whether a message survives compaction: every message that is neither user nor assistant, the
// last user message, and one whose lower-cased content holds "approval", "approved",
// "correction", "批准", "审批", "更正" or "改为".
bool is_message_pinned(std::size_t index, const RuntimeMessage& message, bool has_user_message,
                       std::size_t last_user_index);

}  // namespace zavik::runtime
