#include "zavik/runtime/openai_stream_protocol.h"

#include <optional>
#include <utility>

#include "base/utf8.h"
#include "json/parse.h"
#include "json/pointer.h"

namespace zavik::runtime {
namespace {

constexpr std::string_view kDoneMarker = "[DONE]";
constexpr std::string_view kMissingMessage = "missing choices[0].message";
constexpr std::string_view kUnstreamedTooLong = "unstreamed response is longer than 24 MiB";

// A count is taken only from a non-negative integer written without fraction or exponent,
// which is exactly what the JSON layer reads as u64.
std::optional<std::uint64_t> count_at(const json::Value* v) {
  if (v != nullptr && v->is_u64()) return v->as_u64();
  return std::nullopt;
}

// The non-empty string at `v`, or nullptr.
std::string* nonempty_string(json::Value* v) {
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return nullptr;
  return &v->as_string();
}

const std::string* string_at(const json::Value* v) {
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// Only a body that may be one JSON document is kept, and only up to kMaxLineBytes: leading white
// space goes (the reading trims it anyway), and a body whose first character cannot begin a
// JSON value keeps that character alone, which gives the JSON reader's error as the whole text
// would.
void OpenAiStreamProtocol::on_text(std::string_view text) {
  if (saw_data_ || text.empty()) return;
  switch (body_) {
    case WholeBody::Leading: {
      std::string_view rest = base::trim_unicode_start(text);
      if (rest.empty()) return;
      if (std::string_view("{[\"-0123456789tfn").find(rest.front()) == std::string_view::npos) {
        std::size_t length = 1;
        while (length < rest.size() && (static_cast<unsigned char>(rest[length]) & 0xC0) == 0x80) ++length;
        whole_body_.assign(rest.substr(0, length));
        body_ = WholeBody::Decided;
        return;
      }
      body_ = WholeBody::Kept;
      text = rest;
      [[fallthrough]];
    }
    case WholeBody::Kept:
      if (whole_body_.size() + text.size() > kMaxLineBytes) {
        std::string().swap(whole_body_);
        body_ = WholeBody::TooLong;
        return;
      }
      whole_body_ += text;
      return;
    case WholeBody::Decided:
    case WholeBody::TooLong:
      return;
  }
}

StreamFlow OpenAiStreamProtocol::on_payload(std::string_view payload, StreamItemSink& sink) {
  if (!saw_data_) {
    saw_data_ = true;
    std::string().swap(whole_body_);  // the body is streamed: its text is never read whole
  }
  if (payload == kDoneMarker) return finish_message(sink);

  auto parsed = json::parse(payload);
  if (!parsed) {
    sink.send(ProviderError::malformed_response(parsed.error().render()));
    return StreamFlow::Stopped;
  }
  json::Value& root = *parsed;
  if (const json::Value* usage = root.get("usage")) {
    if (auto n = count_at(usage->get("prompt_tokens"))) input_tokens_ = *n;
    if (auto n = count_at(usage->get("completion_tokens"))) output_tokens_ = *n;
  }
  json::Value* delta = json::find_pointer(root, "/choices/0/delta");
  if (delta == nullptr) return StreamFlow::Continue;
  // Each piece is cut to what the allowance still takes; once it is spent the message ends
  // there, as "[DONE]" would end it.
  auto fit = [this](std::string& text, std::uint64_t extra_tokens = 0) {
    text.resize(allowance_.take(text, extra_tokens).size());
    return !text.empty();
  };
  if (std::string* text = nonempty_string(delta->get("content")); text && fit(*text)) {
    if (!sink.send(ProviderStreamEvent(TextDelta{std::move(*text)}))) return StreamFlow::Stopped;
  }
  if (allowance_.spent()) return finish_message(sink);
  if (std::string* text = nonempty_string(delta->get("reasoning_content")); text && fit(*text)) {
    if (!sink.send(ProviderStreamEvent(ReasoningDelta{std::move(*text)}))) return StreamFlow::Stopped;
  }
  if (allowance_.spent()) return finish_message(sink);
  if (json::Value* signature = delta->get("reasoning_signature"); signature && signature->is_string()) {
    // A cut signature signs nothing: one that does not fit whole is not sent.
    fit(signature->as_string(), 1);
    if (allowance_.spent()) return finish_message(sink);
    if (!sink.send(ProviderStreamEvent(ReasoningSignature{std::move(signature->as_string())}))) {
      return StreamFlow::Stopped;
    }
  }
  if (json::Value* pieces = delta->get("tool_calls"); pieces && pieces->is_array()) {
    for (json::Value& piece : pieces->as_array()) {
      // A piece is at least one token of output, however little it carries.
      allowance_.take({}, 1);
      if (allowance_.spent()) return finish_message(sink);
      ToolCallAccumulator& call = calls_[count_at(piece.get("index")).value_or(0)];
      if (json::Value* id = piece.get("id"); id && id->is_string() && fit(id->as_string())) {
        call.id += id->as_string();
      }
      if (json::Value* name = json::find_pointer(piece, "/function/name");
          name && name->is_string() && fit(name->as_string())) {
        call.name += name->as_string();
      }
      if (json::Value* args = json::find_pointer(piece, "/function/arguments");
          args && args->is_string() && fit(args->as_string())) {
        call.arguments += args->as_string();
      }
      if (allowance_.spent()) return finish_message(sink);
    }
  }
  return StreamFlow::Continue;
}

void OpenAiStreamProtocol::on_end(StreamItemSink& sink) {
  if (saw_data_) {
    finish_message(sink);
  } else {
    read_unstreamed(sink);
  }
}

StreamFlow OpenAiStreamProtocol::finish_message(StreamItemSink& sink) {
  for (auto& [index, accumulated] : calls_) {
    auto call = finish_tool_call(std::move(accumulated), offered_);
    if (!call) {
      sink.send(std::move(call.error()));
      return StreamFlow::Stopped;
    }
    if (!sink.send(ProviderStreamEvent(ToolCallEvent{std::move(*call)}))) return StreamFlow::Stopped;
  }
  calls_.clear();
  // A length stop is billed at the limit at least, as the provider bills one.
  if (allowance_.spent() && output_tokens_ < max_output_tokens_) output_tokens_ = max_output_tokens_;
  sink.send(ProviderStreamEvent(StreamDone{input_tokens_, output_tokens_, 0}));
  return StreamFlow::Stopped;
}

void OpenAiStreamProtocol::read_unstreamed(StreamItemSink& sink) {
  if (body_ == WholeBody::TooLong) {
    sink.send(ProviderError::malformed_response(std::string(kUnstreamedTooLong)));
    return;
  }
  auto parsed = json::parse(base::trim_unicode(whole_body_));
  std::string().swap(whole_body_);
  if (!parsed) {
    sink.send(ProviderError::malformed_response(parsed.error().render()));
    return;
  }
  json::Value& root = *parsed;
  json::Value* message = json::find_pointer(root, "/choices/0/message");
  if (message == nullptr) {
    sink.send(ProviderError::malformed_response(std::string(kMissingMessage)));
    return;
  }
  if (std::string* text = nonempty_string(message->get("content"))) {
    if (!sink.send(ProviderStreamEvent(TextDelta{std::move(*text)}))) return;
  }
  if (const json::Value* list = message->get("tool_calls"); list && list->is_array()) {
    // Positions stand in for indexes; an element's own "index" is not read.
    std::uint64_t position = 0;
    for (const json::Value& element : list->as_array()) {
      ToolCallAccumulator& call = calls_[position++];
      if (const std::string* id = string_at(element.get("id"))) call.id = *id;
      if (const std::string* name = string_at(json::find_pointer(element, "/function/name"))) call.name = *name;
      const std::string* args = string_at(json::find_pointer(element, "/function/arguments"));
      call.arguments = args != nullptr ? *args : "{}";
    }
  }
  if (const json::Value* usage = root.get("usage")) {
    input_tokens_ = count_at(usage->get("prompt_tokens")).value_or(0);
    output_tokens_ = count_at(usage->get("completion_tokens")).value_or(0);
  }
  finish_message(sink);
}

}  // namespace zavik::runtime
