// OpenAiCompatibleProvider: model calls to an OpenAI-compatible chat-completions endpoint (the
// base URL less its trailing "/"s, then "/chat/completions", appended even when already there).
//
// The request: "authorization: Bearer <token as received>" only when the token is not blank
// (a blank one is accepted for provider id "local" alone), "content-type: application/json",
// and the body below, keys in byte order:
//   enable_thinking   provider "qwen", mode not auto: false for off, true otherwise
//   messages          to_openai_messages
//   model             the profile's modelId
//   reasoning_effort  other providers, mode not auto: "none" for off, else the mode's word
//   stream            true
//   stream_options    {"include_usage":true}
//   tool_choice       "auto", when a tool is offered
//   tools             the offered tools in the tool form, when a tool is offered
// No output limit and no sampling parameters are sent.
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

class OpenAiCompatibleProvider final : public HttpModelProvider {
 public:
  OpenAiCompatibleProvider(std::string endpoint, ModelProfile profile, base::HttpClient client,
                           std::shared_ptr<CredentialBroker> broker, ProviderTiming timing)
      : HttpModelProvider(std::move(endpoint), std::move(profile), std::move(client), std::move(broker),
                          std::move(timing)) {}

 private:
  bool accepts_blank_token() const override;
  std::string build_body(std::span<const RuntimeMessage> messages, std::span<const ToolDescriptor> offered,
                         ThinkingMode mode) const override;
  std::vector<base::HttpHeader> credential_headers(std::string_view token) const override;
  StreamProtocolKind stream_protocol() const override { return StreamProtocolKind::OpenAiCompatible; }
};

// A provider with profile new_model_profile(provider_id, model_id), the fixture tool as its one
// tool, and an HTTP client of its own (RequestFailed with the client's text when that cannot
// be made). The base URL is not checked here: a bad one fails each call before any traffic.
std::expected<std::unique_ptr<OpenAiCompatibleProvider>, ProviderError> new_openai_compatible_provider(
    std::string provider_id, std::string_view base_url, std::string model_id,
    std::shared_ptr<CredentialBroker> broker, ProviderTiming timing = {});

std::string openai_chat_endpoint(std::string_view base_url);

// {"function":{"description":"Zavik capability <toolId>","name":<toolId>,"parameters":<schema>},
//  "type":"function"}
json::Value openai_tool_form(const ToolDescriptor& tool);

std::string openai_chat_body(const ModelProfile& profile, std::span<const RuntimeMessage> messages,
                             std::span<const ToolDescriptor> offered, ThinkingMode mode);

}  // namespace zavik::runtime
