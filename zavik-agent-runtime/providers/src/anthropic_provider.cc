/*
 * Supplies the Anthropic Messages protocol's parts of an HttpModelProvider call: the endpoint
 * derived from a base URL, the x-api-key and anthropic-version headers, and a JSON body built from
 * the compiled messages, the profile, the offered tools and the thinking mode.
 * new_anthropic_provider makes its own HTTP client and builds the provider with an "anthropic"
 * profile and the fixture tool. The base class's stream_completion then calls build_body and
 * credential_headers once per call.
 */
#include "zavik/runtime/anthropic_provider.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "json/writer.h"
#include "zavik/runtime/fixture_model_provider.h"
#include "zavik/runtime/message_conversion.h"

namespace zavik::runtime {
namespace {

// Maps the thinking mode to the body's "thinking" value. Off gives no key at all, and Auto gives
// {"type":"adaptive"} with no budget.
std::optional<json::Value> thinking(ThinkingMode mode) {
  json::Object out;
  std::uint64_t budget = 0;
  switch (mode) {
    case ThinkingMode::Off:
      return std::nullopt;
    case ThinkingMode::Auto:
      out.insert("type", json::Value("adaptive"));
      return json::Value(std::move(out));
    case ThinkingMode::Low:
      budget = 1024;
      break;
    case ThinkingMode::Medium:
      budget = 4096;
      break;
    case ThinkingMode::High:
      budget = 8192;
      break;
  }
  // Reached only from Low, Medium and High. For example, Medium yields
  // {"budget_tokens":4096,"type":"enabled"}.
  out.insert("budget_tokens", json::Value::from_u64(budget));
  out.insert("type", json::Value("enabled"));
  return json::Value(std::move(out));
}

}  // namespace

std::string AnthropicProvider::build_body(std::span<const RuntimeMessage> messages,
                                          std::span<const ToolDescriptor> offered, ThinkingMode mode) const {
  return anthropic_messages_body(profile(), messages, offered, mode);
}

// The token goes out exactly as received; blankness is judged by the base class before this is
// called.
std::vector<base::HttpHeader> AnthropicProvider::credential_headers(std::string_view token) const {
  return {{"x-api-key", std::string(token)}, {"anthropic-version", std::string(kAnthropicVersion)}};
}

std::expected<std::unique_ptr<AnthropicProvider>, ProviderError> new_anthropic_provider(
    std::string_view base_url, std::string model_id, std::shared_ptr<CredentialBroker> broker,
    ProviderTiming timing) {
  auto client = base::HttpClient::create();
  // When no client can be made, no provider is built and the client's error text becomes a
  // RequestFailed error.
  if (!client) return std::unexpected(ProviderError::request_failed(std::move(client.error().text)));
  auto provider = std::make_unique<AnthropicProvider>(anthropic_messages_endpoint(base_url),
                                                      new_model_profile("anthropic", std::move(model_id)),
                                                      std::move(*client), std::move(broker), std::move(timing));
  // Replaces the placeholder list with fixture_read alone; a later set_provider_tools replaces it
  // again.
  set_provider_tools(*provider, {fixture_tool_descriptor()});
  return provider;
}

std::string anthropic_messages_endpoint(std::string_view base_url) {
  std::string_view trimmed = without_trailing_slashes(base_url);
  if (trimmed.ends_with("/messages")) return std::string(trimmed);
  return std::string(trimmed) + "/v1/messages";
}

json::Value anthropic_tool_form(const ToolDescriptor& tool) {
  json::Object form;
  form.insert("description", json::Value("Zavik capability " + tool.tool_id));
  form.insert("input_schema", tool.input_schema);
  form.insert("name", json::Value(tool.tool_id));
  return json::Value(std::move(form));
}

std::string anthropic_messages_body(const ModelProfile& profile, std::span<const RuntimeMessage> messages,
                                    std::span<const ToolDescriptor> offered, ThinkingMode mode) {
  json::Object body;
  // Keys are inserted in byte order. Unlike the OpenAI body, the profile's output limit is always
  // sent here.
  body.insert("max_tokens", json::Value::from_u64(profile.max_output_tokens));
  body.insert("messages", to_anthropic_messages(messages));
  body.insert("model", json::Value(profile.model_id));
  body.insert("stream", json::Value(true));
  // The "system" key is left out when no system message has non-blank content.
  if (std::string system = anthropic_system_text(messages); !system.empty()) {
    body.insert("system", json::Value(std::move(system)));
  }
  if (auto t = thinking(mode)) body.insert("thinking", std::move(*t));
  json::Array tools;
  tools.reserve(offered.size());
  for (const ToolDescriptor& tool : offered) tools.push_back(anthropic_tool_form(tool));
  // "tools" is always present, and it is an empty array when no tool is offered.
  body.insert("tools", json::Value(std::move(tools)));
  return json::to_string(json::Value(std::move(body)));
}

}  // namespace zavik::runtime
