/*
 * Builds requests for OpenAI-style chat completion endpoints on top of HttpModelProvider. The body
 * comes from openai_chat_body, the bearer header is sent only for a non-blank token, and the
 * provider with id "local" may run with a blank token. new_openai_compatible_provider creates the
 * HTTP client, points the provider at base_url plus "/chat/completions" and offers it the fixture
 * tool alone.
 */
#include "zavik/runtime/openai_compatible_provider.h"

#include <utility>

#include "base/utf8.h"
#include "json/writer.h"
#include "zavik/runtime/fixture_model_provider.h"
#include "zavik/runtime/message_conversion.h"

namespace zavik::runtime {
namespace {

std::string_view reasoning_effort(ThinkingMode mode) {
  // Off and Auto both map to "none", though openai_chat_body sends no effort at all for Auto.
  switch (mode) {
    case ThinkingMode::Low:
      return "low";
    case ThinkingMode::Medium:
      return "medium";
    case ThinkingMode::High:
      return "high";
    case ThinkingMode::Off:
    case ThinkingMode::Auto:
      break;
  }
  return "none";
}

}  // namespace

bool OpenAiCompatibleProvider::accepts_blank_token() const { return profile().provider_id == "local"; }

std::string OpenAiCompatibleProvider::build_body(std::span<const RuntimeMessage> messages,
                                                 std::span<const ToolDescriptor> offered, ThinkingMode mode) const {
  return openai_chat_body(profile(), messages, offered, mode);
}

std::vector<base::HttpHeader> OpenAiCompatibleProvider::credential_headers(std::string_view token) const {
  // Without a non-space token, no authorization header is sent at all.
  if (!base::has_non_space(token)) return {};
  return {{"authorization", "Bearer " + std::string(token)}};
}

std::expected<std::unique_ptr<OpenAiCompatibleProvider>, ProviderError> new_openai_compatible_provider(
    std::string provider_id, std::string_view base_url, std::string model_id,
    std::shared_ptr<CredentialBroker> broker, ProviderTiming timing) {
  auto client = base::HttpClient::create();
  // A client that cannot be created fails as request_failed with the client's error text.
  if (!client) return std::unexpected(ProviderError::request_failed(std::move(client.error().text)));
  auto provider = std::make_unique<OpenAiCompatibleProvider>(
      openai_chat_endpoint(base_url), new_model_profile(std::move(provider_id), std::move(model_id)),
      std::move(*client), std::move(broker), std::move(timing));
  set_provider_tools(*provider, {fixture_tool_descriptor()});
  return provider;
}

std::string openai_chat_endpoint(std::string_view base_url) {
  // Example: "x/v1/" gives "x/v1/chat/completions".
  return std::string(without_trailing_slashes(base_url)) + "/chat/completions";
}

json::Value openai_tool_form(const ToolDescriptor& tool) {
  json::Object function;
  function.insert("description", json::Value("Zavik capability " + tool.tool_id));
  function.insert("name", json::Value(tool.tool_id));
  function.insert("parameters", tool.input_schema);
  json::Object form;
  form.insert("function", json::Value(std::move(function)));
  form.insert("type", json::Value("function"));
  return json::Value(std::move(form));
}

std::string openai_chat_body(const ModelProfile& profile, std::span<const RuntimeMessage> messages,
                             std::span<const ToolDescriptor> offered, ThinkingMode mode) {
  const bool qwen = profile.provider_id == "qwen";
  json::Object body;
  // Auto leaves the thinking fields out; the provider id "qwen" gets a boolean enable_thinking,
  // and any other id gets an effort level.
  if (mode != ThinkingMode::Auto) {
    if (qwen) {
      body.insert("enable_thinking", json::Value(mode != ThinkingMode::Off));
    } else {
      body.insert("reasoning_effort", json::Value(reasoning_effort(mode)));
    }
  }
  body.insert("messages", to_openai_messages(messages));
  body.insert("model", json::Value(profile.model_id));
  body.insert("stream", json::Value(true));
  json::Object options;
  // include_usage asks the endpoint to report token counts in the stream.
  options.insert("include_usage", json::Value(true));
  body.insert("stream_options", json::Value(std::move(options)));
  // Tools and tool_choice are sent only when something is offered.
  if (!offered.empty()) {
    json::Array tools;
    tools.reserve(offered.size());
    for (const ToolDescriptor& tool : offered) tools.push_back(openai_tool_form(tool));
    body.insert("tool_choice", json::Value("auto"));
    body.insert("tools", json::Value(std::move(tools)));
  }
  return json::to_string(json::Value(std::move(body)));
}

}  // namespace zavik::runtime
