#include "zavik/runtime/context_compiler.h"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "json/codec.h"

namespace zavik::runtime {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kStorageUriPrefix = "zavik-resource://sha256/";
constexpr std::size_t kExcerptChars = 160;

// Lower-casing only ASCII letters pins exactly what full Unicode lower-casing would for these
// keywords: the CJK ones have no case, and the only other character that lowers to one of the
// ASCII keywords' letters is U+0130, which becomes "i" followed by U+0307 and so can never
// complete "correction".
constexpr std::array<std::string_view, 7> kRetentionKeywords = {
    "approval", "approved", "correction", "\u6279\u51c6", "\u5ba1\u6279", "\u66f4\u6b63", "\u6539\u4e3a",
};

// Characters below U+0080 and at or above it in a UTF-8 text. A byte sequence that does not
// decode counts as one replacement character per maximal ill-formed part, as a lossy decoder
// would give it.
struct CharCount {
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
};

CharCount count_chars(std::string_view text) {
  CharCount count;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: the usual case of a transcript's JSON text.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        count.ascii += 8;
        p += 8;
        continue;
      }
    }
    unsigned char b = *p;
    if (b < 0x80) {
      ++count.ascii;
      ++p;
      continue;
    }
    ++count.other;
    // The length of the sequence this byte starts and the range of its second byte.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    ++p;
    for (std::size_t i = 0; i < need && p < end; ++i) {
      unsigned char c = *p;
      if (i == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
      ++p;
    }
  }
  return count;
}

// Per-message counts of the JSON text, summed into the list's estimate: the brackets and the
// commas between messages are ASCII characters of the list's text.
struct ListCount {
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
  std::uint64_t messages = 0;

  void add(const CharCount& c) {
    ascii += c.ascii;
    other += c.other;
    ++messages;
  }
  void remove(const CharCount& c) {
    ascii -= c.ascii;
    other -= c.other;
    --messages;
  }
  std::uint64_t estimate() const {
    const std::uint64_t punctuation = 2 + (messages > 0 ? messages - 1 : 0);
    const std::uint64_t a = ascii + punctuation;
    return other + a / 4 + (a % 4 != 0 ? 1 : 0) + 8 * messages;
  }
};

CharCount message_count(const RuntimeMessage& message, std::string& scratch) {
  scratch.clear();
  json::to_text(message, scratch);
  return count_chars(scratch);
}

bool has_retention_keyword(std::string_view content) {
  // One lower-casing buffer per thread, reused from call to call.
  thread_local std::string lowered;
  lowered.assign(content);
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  for (std::string_view keyword : kRetentionKeywords) {
    if (::memmem(lowered.data(), lowered.size(), keyword.data(), keyword.size()) != nullptr) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<ContextErrorKind> validate_message(const RuntimeMessage& message, const ModelProfile& profile) {
  if (message.content.size() > kMaxMessageContentBytes) return ContextErrorKind::InvalidResource;
  for (const ResourceRef& ref : message.resources) {
    if (!validate_resource_ref(ref)) return ContextErrorKind::InvalidResource;
    if (ref.mime_type.starts_with("image/") && !has_capability(profile, ModelCapability::Image)) {
      return ContextErrorKind::UnsupportedModality;
    }
    if (ref.mime_type.starts_with("audio/") && !has_capability(profile, ModelCapability::Audio)) {
      return ContextErrorKind::UnsupportedModality;
    }
  }
  return std::nullopt;
}

// The content with each line feed and carriage return turned into one space, cut after its
// first 160 characters (a character starts at every byte that is not a continuation byte).
std::string excerpt(std::string_view content) {
  std::string out;
  out.reserve(std::min(content.size(), kExcerptChars * 4));
  std::size_t chars = 0;
  for (char c : content) {
    const bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_char && ++chars > kExcerptChars) break;
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

RuntimeMessage checkpoint_message(const std::vector<const RuntimeMessage*>& compacted) {
  std::string text = std::string(kCheckpointPrefix) + " " + std::to_string(compacted.size()) +
                     " earlier messages compacted.";
  for (std::size_t i = compacted.size() >= 2 ? compacted.size() - 2 : 0; i < compacted.size(); ++i) {
    text += "\n- ";
    text += excerpt(compacted[i]->content);
  }
  RuntimeMessage message;
  message.role = MessageRole::Assistant;
  message.content = std::move(text);
  return message;
}

std::optional<std::size_t> last_user_index(std::span<const RuntimeMessage> messages) {
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (messages[i - 1].role == MessageRole::User) return i - 1;
  }
  return std::nullopt;
}

// One message of the working list: the input message it is (or the checkpoint), its counts and
// whether it is pinned. Removing unpinned messages never changes which message is the last user
// message (that one is pinned), so pins computed over the input list hold for every working list.
struct Slot {
  const RuntimeMessage* message;
  CharCount count;
  bool pinned;
};

}  // namespace

std::uint64_t context_input_budget(const ModelProfile& profile) {
  const std::uint64_t window = profile.context_window_tokens;
  const std::uint64_t scaled = window > kMaxU64 / 85 ? kMaxU64 / 100 : window * 85 / 100;
  const std::uint64_t output = std::min(window, profile.max_output_tokens);
  return scaled > output ? scaled - output : 0;
}

bool validate_resource_ref(const ResourceRef& ref) {
  if (ref.storage_uri.size() != kStorageUriPrefix.size() + ref.sha256.size() ||
      !ref.storage_uri.starts_with(kStorageUriPrefix) ||
      std::string_view(ref.storage_uri).substr(kStorageUriPrefix.size()) != ascii_lower(ref.sha256)) {
    return false;
  }
  if (ref.sha256.size() != 64 || !std::all_of(ref.sha256.begin(), ref.sha256.end(), is_hex_digit)) return false;
  if (!base::has_non_space(ref.resource_id)) return false;
  if (ref.byte_length == 0) return false;
  if (!base::has_non_space(ref.mime_type)) return false;
  if (!ref.preview_uri) return true;

  const std::string prefix = "data:" + ref.mime_type + ";base64,";
  if (!ref.preview_uri->starts_with(prefix)) return false;
  auto bytes = base::base64_decode(std::string_view(*ref.preview_uri).substr(prefix.size()));
  if (!bytes) return false;
  if (bytes->size() != ref.preview_byte_length.value_or(ref.byte_length)) return false;
  return base::sha256_hex(*bytes) == ascii_lower(ref.preview_sha256.value_or(ref.sha256));
}

std::uint64_t estimate_context_tokens(std::span<const RuntimeMessage> messages) {
  ListCount total;
  std::string scratch;
  for (const RuntimeMessage& message : messages) total.add(message_count(message, scratch));
  return total.estimate();
}

bool is_message_pinned(std::size_t index, const RuntimeMessage& message, bool has_user_message,
                       std::size_t last_user_index) {
  if (message.role != MessageRole::User && message.role != MessageRole::Assistant) return true;
  if (has_user_message && index == last_user_index) return true;
  return has_retention_keyword(message.content);
}

std::expected<CompiledContext, ContextErrorKind> compile_context(std::span<const RuntimeMessage> messages,
                                                                 const ModelProfile& profile) {
  for (const RuntimeMessage& message : messages) {
    if (auto failure = validate_message(message, profile)) return std::unexpected(*failure);
  }
  const std::uint64_t budget = context_input_budget(profile);

  const std::optional<std::size_t> last_user = last_user_index(messages);
  std::vector<Slot> working;
  working.reserve(messages.size() + 1);
  ListCount total;
  std::uint64_t pinned_count = 0;
  std::string scratch;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Slot slot{&messages[i], message_count(messages[i], scratch),
              is_message_pinned(i, messages[i], last_user.has_value(), last_user.value_or(0))};
    total.add(slot.count);
    if (slot.pinned) ++pinned_count;
    working.push_back(slot);
  }
  const std::uint64_t before = total.estimate();

  // First stage: move the oldest unpinned message outside the last four into the compacted
  // list until the estimate fits. Every slot before the cursor is pinned and stays so.
  std::vector<const RuntimeMessage*> compacted;
  for (std::size_t cursor = 0; total.estimate() > budget && working.size() >= 5;) {
    const std::size_t last_candidate = working.size() - 5;
    while (cursor <= last_candidate && working[cursor].pinned) ++cursor;
    if (cursor > last_candidate) break;
    compacted.push_back(working[cursor].message);
    total.remove(working[cursor].count);
    working.erase(working.begin() + static_cast<std::ptrdiff_t>(cursor));
  }

  std::optional<RuntimeMessage> checkpoint;
  if (!compacted.empty()) {
    checkpoint = checkpoint_message(compacted);
    std::size_t at = 0;
    while (at < working.size() && working[at].message->role == MessageRole::System) ++at;
    // Not a user message, so the last user message stays where the pins say.
    Slot slot{&*checkpoint, message_count(*checkpoint, scratch), true};
    total.add(slot.count);
    working.insert(working.begin() + static_cast<std::ptrdiff_t>(at), slot);

    // Second stage: drop the oldest unpinned message outside the last four that is not a
    // checkpoint, until the estimate fits.
    auto droppable = [](const Slot& s) { return !s.pinned && !s.message->content.starts_with(kCheckpointPrefix); };
    for (std::size_t cursor = 0; total.estimate() > budget && working.size() >= 5;) {
      const std::size_t last_candidate = working.size() - 5;
      while (cursor <= last_candidate && !droppable(working[cursor])) ++cursor;
      if (cursor > last_candidate) break;
      total.remove(working[cursor].count);
      working.erase(working.begin() + static_cast<std::ptrdiff_t>(cursor));
    }
  }

  const std::uint64_t after = total.estimate();
  if (after > budget) return std::unexpected(ContextErrorKind::Overflow);

  CompiledContext out;
  out.messages.reserve(working.size());
  for (const Slot& slot : working) out.messages.push_back(*slot.message);
  out.compaction.tokenizer_id = std::string(kContextTokenizerId);
  out.compaction.exact = false;
  out.compaction.input_tokens_before = before;
  out.compaction.input_tokens_after = after;
  out.compaction.budget_tokens = budget;
  out.compaction.pinned_messages = pinned_count;
  out.input_token_estimate_before = before;
  out.compacted = out.messages.size() != messages.size();
  return out;
}

}  // namespace zavik::runtime
