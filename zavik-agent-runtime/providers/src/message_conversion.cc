/*
 * Converts runtime messages into the message arrays of two chat APIs. The OpenAI form keeps every
 * message in order: an assistant message with a tool call id becomes one tool_calls entry, and a
 * tool result becomes a tool-role message. Attached images and audio become content parts after
 * the text. The Anthropic form drops system messages, which anthropic_system_text joins into one
 * text instead. It sends tool results as user messages holding a tool_result block, and builds
 * other messages from a text block, image blocks and an optional tool_use block.
 */
#include "zavik/runtime/message_conversion.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "json/codec.h"
#include "json/writer.h"

namespace zavik::runtime {
namespace {

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The payload of an inline data URL: everything after its first ",".
std::optional<std::string_view> data_url_payload(const std::optional<std::string>& preview_uri) {
  if (!preview_uri) return std::nullopt;
  // The scheme and media type before the comma are not checked; "data:audio/wav;base64,AAAA" gives
  // "AAAA".
  auto comma = preview_uri->find(',');
  if (comma == std::string::npos) return std::nullopt;
  return std::string_view(*preview_uri).substr(comma + 1);
}

std::optional<json::Value> openai_content_part(const ResourceRef& resource) {
  const std::string& mime = resource.mime_type;
  // Resources without a preview URI, or with a MIME type shorter than "image/", give no part.
  if (!resource.preview_uri || mime.size() < 6) return std::nullopt;
  if (mime.starts_with("image/")) {
    json::Object url;
    // Images pass the whole URI, while the audio branch below passes only the data after the
    // comma.
    url.insert("url", json::Value(*resource.preview_uri));
    json::Object part;
    part.insert("image_url", json::Value(std::move(url)));
    part.insert("type", json::Value("image_url"));
    return json::Value(std::move(part));
  }
  if (mime == "audio/wav" || mime == "audio/mpeg") {
    auto payload = data_url_payload(resource.preview_uri);
    if (!payload) return std::nullopt;
    json::Object audio;
    audio.insert("data", json::Value(*payload));
    // Only the two audio types listed are sent; any other MIME type is dropped without error.
    audio.insert("format", json::Value(mime == "audio/wav" ? "wav" : "mp3"));
    json::Object part;
    part.insert("input_audio", json::Value(std::move(audio)));
    part.insert("type", json::Value("input_audio"));
    return json::Value(std::move(part));
  }
  return std::nullopt;
}

json::Value openai_message(const RuntimeMessage& m) {
  json::Object out;
  if (m.role == MessageRole::Assistant && m.tool_call_id) {
    json::Object function;
    // Arguments travel as a JSON string, "{}" when absent; a missing tool name becomes null.
    function.insert("arguments",
                    json::Value(m.tool_arguments ? json::to_string(*m.tool_arguments) : std::string("{}")));
    function.insert("name", text_or_null(m.tool_name));
    json::Object call;
    call.insert("function", json::Value(std::move(function)));
    call.insert("id", json::Value(*m.tool_call_id));
    call.insert("type", json::Value("function"));
    out.insert("content", json::Value(m.content));
    out.insert("role", json::Value("assistant"));
    out.insert("tool_calls", json::Value(json::Array{json::Value(std::move(call))}));
    return json::Value(std::move(out));
  }
  if (m.role == MessageRole::Tool) {
    out.insert("content", json::Value(m.content));
    out.insert("role", json::Value("tool"));
    out.insert("tool_call_id", text_or_null(m.tool_call_id));
    return json::Value(std::move(out));
  }
  json::Array parts;
  for (const ResourceRef& r : m.resources) {
    if (auto part = openai_content_part(r)) parts.push_back(std::move(*part));
  }
  // Without any usable part, the content stays a plain string; otherwise the text becomes the
  // first part.
  if (parts.empty()) {
    out.insert("content", json::Value(m.content));
  } else {
    json::Object text;
    text.insert("text", json::Value(m.content));
    text.insert("type", json::Value("text"));
    parts.insert(parts.begin(), json::Value(std::move(text)));
    out.insert("content", json::Value(std::move(parts)));
  }
  out.insert("role", json::to_value(m.role));
  return json::Value(std::move(out));
}

std::optional<json::Value> anthropic_image_block(const ResourceRef& resource) {
  // Only images are sent, and only from a data URL; the media type comes from mime_type, not from
  // the URL.
  if (!resource.mime_type.starts_with("image/")) return std::nullopt;
  auto payload = data_url_payload(resource.preview_uri);
  if (!payload) return std::nullopt;
  json::Object source;
  source.insert("data", json::Value(*payload));
  source.insert("media_type", json::Value(resource.mime_type));
  source.insert("type", json::Value("base64"));
  json::Object block;
  block.insert("source", json::Value(std::move(source)));
  block.insert("type", json::Value("image"));
  return json::Value(std::move(block));
}

json::Value anthropic_message(const RuntimeMessage& m) {
  json::Object out;
  if (m.role == MessageRole::Tool) {
    json::Object result;
    result.insert("content", json::Value(m.content));
    result.insert("is_error", json::Value(m.is_error));
    result.insert("tool_use_id", text_or_null(m.tool_call_id));
    result.insert("type", json::Value("tool_result"));
    out.insert("content", json::Value(json::Array{json::Value(std::move(result))}));
    out.insert("role", json::Value("user"));
    return json::Value(std::move(out));
  }
  // The text block comes first even when the content is empty.
  json::Array blocks;
  json::Object text;
  text.insert("text", json::Value(m.content));
  text.insert("type", json::Value("text"));
  blocks.push_back(json::Value(std::move(text)));
  for (const ResourceRef& r : m.resources) {
    if (auto block = anthropic_image_block(r)) blocks.push_back(std::move(*block));
  }
  // A tool_use block needs id, name and arguments all present; the arguments go in as a JSON
  // value, not as a string as in the OpenAI form.
  if (m.tool_call_id && m.tool_name && m.tool_arguments) {
    json::Object use;
    use.insert("id", json::Value(*m.tool_call_id));
    use.insert("input", *m.tool_arguments);
    use.insert("name", json::Value(*m.tool_name));
    use.insert("type", json::Value("tool_use"));
    blocks.push_back(json::Value(std::move(use)));
  }
  out.insert("content", json::Value(std::move(blocks)));
  out.insert("role", json::to_value(m.role));
  return json::Value(std::move(out));
}

}  // namespace

json::Value to_openai_messages(std::span<const RuntimeMessage> messages) {
  json::Array out;
  out.reserve(messages.size());
  for (const RuntimeMessage& m : messages) out.push_back(openai_message(m));
  return json::Value(std::move(out));
}

json::Value to_anthropic_messages(std::span<const RuntimeMessage> messages) {
  json::Array out;
  for (const RuntimeMessage& m : messages) {
    if (m.role != MessageRole::System) out.push_back(anthropic_message(m));
  }
  return json::Value(std::move(out));
}

std::string anthropic_system_text(std::span<const RuntimeMessage> messages) {
  std::string out;
  for (const RuntimeMessage& m : messages) {
    if (m.role != MessageRole::System) continue;
    // Example: contents "  A ", "" and "B" give "A\n\nB", because blank texts are skipped after
    // trimming and the rest are joined by a blank line.
    std::string_view text = base::trim_unicode(m.content);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

}  // namespace zavik::runtime
