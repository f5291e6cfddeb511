/*
 * Makes a command reply answer its call at most once. An answer clears the delivery before running
 * it. A reply destroyed or overwritten while it still holds a delivery answers with the
 * dropped-reply error. Also recognises a channel reference by its shape.
 */
#include "platform/desktop/desktop_command.h"

#include <utility>

namespace platform {

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    // The reply being replaced still owes its call an answer.
    if (deliver_) answer({CommandAnswer::Error{std::string(kReplyDropped)}});
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

CommandReply::~CommandReply() {
  if (deliver_) answer({CommandAnswer::Error{std::string(kReplyDropped)}});
}

void CommandReply::answer(CommandAnswer answer) {
  if (!deliver_) return;
  // Cleared before the call, so a reentrant answer or the destructor finds nothing left to
  // deliver.
  Deliver deliver = std::exchange(deliver_, nullptr);
  deliver(std::move(answer));
}

std::optional<std::uint64_t> channel_reference_id(const json::Value& value) {
  // Only an object whose sole key is "$channel", holding an unsigned integer: {"$channel": 7}
  // gives 7, while an extra key or a negative number gives nothing.
  if (!value.is_object() || value.as_object().size() != 1) return std::nullopt;
  const json::Value* id = value.as_object().find("$channel");
  if (id == nullptr || !id->is_u64()) return std::nullopt;
  return id->as_u64();
}

}  // namespace platform
