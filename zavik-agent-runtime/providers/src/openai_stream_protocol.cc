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

void OpenAiStreamProtocol::on_text(std::string_view text) {
  if (!saw_data_) whole_body_ += text;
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
  if (json::Value* delta = json::find_pointer(root, "/choices/0/delta")) {
    if (std::string* text = nonempty_string(delta->get("content"))) {
      if (!sink.send(ProviderStreamEvent(TextDelta{std::move(*text)}))) return StreamFlow::Stopped;
    }
    if (std::string* text = nonempty_string(delta->get("reasoning_content"))) {
      if (!sink.send(ProviderStreamEvent(ReasoningDelta{std::move(*text)}))) return StreamFlow::Stopped;
    }
    if (json::Value* signature = delta->get("reasoning_signature"); signature && signature->is_string()) {
      if (!sink.send(ProviderStreamEvent(ReasoningSignature{std::move(signature->as_string())}))) {
        return StreamFlow::Stopped;
      }
    }
    if (const json::Value* pieces = delta->get("tool_calls"); pieces && pieces->is_array()) {
      for (const json::Value& piece : pieces->as_array()) {
        ToolCallAccumulator& call = calls_[count_at(piece.get("index")).value_or(0)];
        if (const std::string* id = string_at(piece.get("id"))) call.id += *id;
        if (const std::string* name = string_at(json::find_pointer(piece, "/function/name"))) call.name += *name;
        if (const std::string* args = string_at(json::find_pointer(piece, "/function/arguments"))) {
          call.arguments += *args;
        }
      }
    }
  }
  if (const json::Value* usage = root.get("usage")) {
    if (auto n = count_at(usage->get("prompt_tokens"))) input_tokens_ = *n;
    if (auto n = count_at(usage->get("completion_tokens"))) output_tokens_ = *n;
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
  sink.send(ProviderStreamEvent(StreamDone{input_tokens_, output_tokens_, 0}));
  return StreamFlow::Stopped;
}

void OpenAiStreamProtocol::read_unstreamed(StreamItemSink& sink) {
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
