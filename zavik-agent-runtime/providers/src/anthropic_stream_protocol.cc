/*
 * Turns Anthropic stream payloads, one JSON object per on_payload call, into text, reasoning,
 * signature and tool-call events for a StreamItemSink, and ends the message with a StreamDone
 * carrying the token counts. Tool-use blocks are gathered in calls_ by block index, from
 * content_block_start through each input_json_delta piece. Each is emitted when its
 * content_block_stop arrives or, if still open, when the message finishes. Every streamed text
 * passes through fit, which cuts it to what allowance_ still grants; once that is spent the
 * message is finished early. Returning Stopped tells the caller to feed nothing more, and on_end
 * sends an error naming the missing message_stop.
 */
#include "zavik/runtime/anthropic_stream_protocol.h"

#include <utility>

#include "json/parse.h"
#include "json/pointer.h"
#include "json/writer.h"
#include "zavik/runtime/required_text.h"

namespace zavik::runtime {
namespace {

// Sent as the StreamError class for any "error" payload; the payload's own fields are not read.
constexpr std::string_view kStreamErrorClass = "provider_stream_error";
constexpr std::string_view kDeltaBeforeStart = "tool delta preceded tool start";
constexpr std::string_view kNoMessageStop = "anthropic stream ended without message_stop";

// Counts and block indexes are taken only from non-negative integers without fraction or
// exponent: the JSON layer's u64 kind.
bool is_count(const json::Value* v) { return v != nullptr && v->is_u64(); }

// A missing or non-count index counts as block 0, so such starts, deltas and stops all meet in the
// same slot.
std::uint64_t block_index(const json::Value& root) {
  const json::Value* index = root.get("index");
  return is_count(index) ? index->as_u64() : 0;
}

bool is_string_equal(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// A tool-use block may bring its whole input at the start; absent, null and {} mean none yet,
// so the streamed pieces alone make the arguments.
std::string initial_arguments(const json::Value& root) {
  const json::Value* input = json::find_pointer(root, "/content_block/input");
  if (input == nullptr || input->is_null() || (input->is_object() && input->as_object().empty())) return {};
  return json::to_string(*input);
}

// required_text_at, with the text moved out of the payload rather than copied: a piece may be
// most of a line of many megabytes.
std::expected<std::string, ProviderError> take_required_text(json::Value& root, std::string_view pointer) {
  // Only a string node is moved out; any other case is left to required_text_at, and its result is
  // returned as it is.
  json::Value* v = json::find_pointer(root, pointer);
  if (v == nullptr || !v->is_string()) return required_text_at(root, pointer);
  return std::move(v->as_string());
}

}  // namespace

StreamFlow AnthropicStreamProtocol::on_payload(std::string_view payload, StreamItemSink& sink) {
  auto parsed = json::parse(payload);
  if (!parsed) {
    sink.send(ProviderError::malformed_response(parsed.error().render()));
    return StreamFlow::Stopped;
  }
  json::Value& root = *parsed;
  const json::Value* type_value = root.get("type");
  // Payloads without a string type are skipped rather than failing the stream.
  if (type_value == nullptr || !type_value->is_string()) return StreamFlow::Continue;
  const std::string type = type_value->as_string();

  // A failed required text ends the stream with its error.
  auto fail = [&](ProviderError error) {
    sink.send(std::move(error));
    return StreamFlow::Stopped;
  };
  // Unlike fail, this honours the sink's refusal: a closed consumer turns into Stopped.
  auto send = [&](ProviderStreamEvent event) {
    return sink.send(std::move(event)) ? StreamFlow::Continue : StreamFlow::Stopped;
  };

  if (type == "message_start") {
    const json::Value* n = json::find_pointer(root, "/message/usage/input_tokens");
    // An absent or non-count value resets the count to 0 rather than keeping an earlier one.
    input_tokens_ = is_count(n) ? n->as_u64() : 0;
  } else if (type == "content_block_start") {
    // Only tool_use blocks are tracked; text and thinking blocks need no state because their
    // deltas are forwarded as they come.
    if (!is_string_equal(json::find_pointer(root, "/content_block/type"), "tool_use")) return StreamFlow::Continue;
    std::uint64_t index = block_index(root);
    auto id = required_text_at(root, "/content_block/id");
    if (!id) return fail(std::move(id.error()));
    auto name = required_text_at(root, "/content_block/name");
    if (!name) return fail(std::move(name.error()));
    ToolCallAccumulator call{std::move(*id), std::move(*name), initial_arguments(root)};
    // The id is charged one extra token, and like name and arguments it may be cut short by the
    // allowance.
    fit(call.id, 1);
    fit(call.name);
    fit(call.arguments);
    // A second start at the same index replaces the earlier accumulator.
    calls_[index] = std::move(call);
    if (allowance_.spent()) return finish_message(sink);
  } else if (type == "content_block_delta") {
    const json::Value* delta_type = json::find_pointer(root, "/delta/type");
    if (delta_type == nullptr || !delta_type->is_string()) return StreamFlow::Continue;
    const std::string& kind = delta_type->as_string();
    if (kind == "text_delta") {
      auto text = take_required_text(root, "/delta/text");
      if (!text) return fail(std::move(text.error()));
      // An empty text is still sent while the allowance lasts. Once it is spent, only a non-empty
      // remainder goes out, and then the message is finished.
      if ((fit(*text) || !allowance_.spent()) && send(TextDelta{std::move(*text)}) == StreamFlow::Stopped) {
        return StreamFlow::Stopped;
      }
      return allowance_.spent() ? finish_message(sink) : StreamFlow::Continue;
    }
    if (kind == "thinking_delta") {
      auto text = take_required_text(root, "/delta/thinking");
      if (!text) return fail(std::move(text.error()));
      if ((fit(*text) || !allowance_.spent()) && send(ReasoningDelta{std::move(*text)}) == StreamFlow::Stopped) {
        return StreamFlow::Stopped;
      }
      return allowance_.spent() ? finish_message(sink) : StreamFlow::Continue;
    }
    if (kind == "signature_delta") {
      auto signature = take_required_text(root, "/delta/signature");
      if (!signature) return fail(std::move(signature.error()));
      // A cut signature signs nothing: one that does not fit whole is not sent.
      fit(*signature, 1);
      if (allowance_.spent()) return finish_message(sink);
      return send(ReasoningSignature{std::move(*signature)});
    }
    if (kind == "input_json_delta") {
      auto call = calls_.find(block_index(root));
      // Argument pieces must follow a tool_use start at the same index; otherwise the stream fails
      // as malformed.
      if (call == calls_.end()) return fail(ProviderError::malformed_response(std::string(kDeltaBeforeStart)));
      auto piece = take_required_text(root, "/delta/partial_json");
      if (!piece) return fail(std::move(piece.error()));
      fit(*piece, 1);
      // Pieces are appended as raw text in arrival order, after any arguments that came with the
      // start.
      call->second.arguments += *piece;
      if (allowance_.spent()) return finish_message(sink);
    }
  } else if (type == "content_block_stop") {
    // extract both removes and returns the call, so a later stop or finish_message cannot emit it
    // twice; stops of non-tool blocks find nothing.
    auto node = calls_.extract(block_index(root));
    if (!node.empty()) return emit_tool_call(std::move(node.mapped()), sink);
  } else if (type == "message_delta") {
    const json::Value* n = json::find_pointer(root, "/usage/output_tokens");
    // Unlike input_tokens_, a missing count here leaves the previous value.
    if (is_count(n)) output_tokens_ = n->as_u64();
  } else if (type == "message_stop") {
    return finish_message(sink);
  } else if (type == "error") {
    sink.send(ProviderStreamEvent(StreamError{std::string(kStreamErrorClass)}));
    return StreamFlow::Stopped;
  }
  return StreamFlow::Continue;
}

bool AnthropicStreamProtocol::fit(std::string& text, std::uint64_t extra_tokens) {
  // take yields the part of text the allowance grants and charges for it plus extra_tokens; only
  // its length is used, so the string keeps that many leading characters.
  text.resize(allowance_.take(text, extra_tokens).size());
  return !text.empty();
}

StreamFlow AnthropicStreamProtocol::finish_message(StreamItemSink& sink) {
  // Open tool calls are emitted before StreamDone; if the sink refuses one, no StreamDone is sent.
  for (auto& [index, call] : calls_) {
    if (emit_tool_call(std::move(call), sink) == StreamFlow::Stopped) return StreamFlow::Stopped;
  }
  calls_.clear();
  // A length stop is billed at the limit at least, as the provider bills one.
  if (allowance_.spent() && output_tokens_ < max_output_tokens_) output_tokens_ = max_output_tokens_;
  sink.send(ProviderStreamEvent(StreamDone{input_tokens_, output_tokens_, 0}));
  // Always Stopped, so nothing after the finished message is read.
  return StreamFlow::Stopped;
}

void AnthropicStreamProtocol::on_end(StreamItemSink& sink) {
  sink.send(ProviderError::malformed_response(std::string(kNoMessageStop)));
}

StreamFlow AnthropicStreamProtocol::emit_tool_call(ToolCallAccumulator call, StreamItemSink& sink) {
  // finish_tool_call builds the ToolCall using offered_; when it fails, its error is sent and the
  // stream stops instead of emitting the call.
  auto finished = finish_tool_call(std::move(call), offered_);
  if (!finished) {
    sink.send(std::move(finished.error()));
    return StreamFlow::Stopped;
  }
  return sink.send(ProviderStreamEvent(ToolCallEvent{std::move(*finished)})) ? StreamFlow::Continue
                                                                              : StreamFlow::Stopped;
}

}  // namespace zavik::runtime
