// AnthropicProvider: model calls to the Anthropic Messages API. Endpoint: the base URL less its
// trailing "/"s, used as it is when it then ends in "/messages", else followed by
// "/v1/messages". Its profile's provider id is always "anthropic".
//
// The request: "x-api-key: <token as received>" (a blank token is never accepted, and the token
// never goes in an authorization header), "anthropic-version: 2023-06-01",
// "content-type: application/json", and the body below, keys in byte order:
//   max_tokens  the profile's maxOutputTokens
//   messages    to_anthropic_messages
//   model       the profile's modelId
//   stream      true
//   system      anthropic_system_text, when not empty
//   thinking    auto {"type":"adaptive"}; low, medium, high {"budget_tokens":1024, 4096 or
//               8192,"type":"enabled"}; absent for off. The budgets are fixed, whatever
//               max_tokens is.
//   tools       the offered tools in the tool form; [] when none
// No tool_choice and no sampling parameters are sent.
//
// Thread-safety: as HttpModelProvider.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zavik/runtime/http_model_provider.h"

namespace zavik::runtime {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicProvider final : public HttpModelProvider {
 public:
  AnthropicProvider(std::string endpoint, ModelProfile profile, base::HttpClient client,
                    std::shared_ptr<CredentialBroker> broker, ProviderTiming timing)
      : HttpModelProvider(std::move(endpoint), std::move(profile), std::move(client), std::move(broker),
                          std::move(timing)) {}

 private:
  bool accepts_blank_token() const override { return false; }
  std::string build_body(std::span<const RuntimeMessage> messages, std::span<const ToolDescriptor> offered,
                         ThinkingMode mode) const override;
  std::vector<base::HttpHeader> credential_headers(std::string_view token) const override;
  StreamProtocolKind stream_protocol() const override { return StreamProtocolKind::Anthropic; }
};

// A provider with profile new_model_profile("anthropic", model_id), the fixture tool as its one
// tool, and an HTTP client of its own (RequestFailed with the client's text when that cannot
// be made). The base URL is not checked here: a bad one fails each call before any traffic.
std::expected<std::unique_ptr<AnthropicProvider>, ProviderError> new_anthropic_provider(
    std::string_view base_url, std::string model_id, std::shared_ptr<CredentialBroker> broker,
    ProviderTiming timing = {});

std::string anthropic_messages_endpoint(std::string_view base_url);

// {"description":"Zavik capability <toolId>","input_schema":<schema>,"name":<toolId>}
json::Value anthropic_tool_form(const ToolDescriptor& tool);

std::string anthropic_messages_body(const ModelProfile& profile, std::span<const RuntimeMessage> messages,
                                    std::span<const ToolDescriptor> offered, ThinkingMode mode);

}  // namespace zavik::runtime
