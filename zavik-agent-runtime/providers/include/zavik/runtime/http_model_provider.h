// HttpModelProvider: what the OpenAI-compatible and the Anthropic providers share: an endpoint
// URL, a ModelProfile, the tools it may offer, one HTTP client and a CredentialBroker, and the
// one model call both run. The protocols differ only in the credential rule, the headers, the
// body and the stream parser, which the two subclasses supply.
//
// One model call (stream_completion):
//  1. the broker's credential for this call (its error returned unchanged);
//  2. the check: expiry strictly after now, and a token that is not blank after trimming
//     Unicode white space (the protocol may accept a blank one), else CredentialUnavailable;
//  3. the offered tools (offered_tools below);
//  4. the protocol's body and headers, built once;
//  5. send_with_retry with the profile's time limit and retry count;
//  6. a status outside 200-299 ends the call with RequestFailed "HTTP <code> <phrase>", its body
//     unread;
//  7. the response body goes to the stream task (start_event_stream) with the offered tools.
//
// Start-up (before the provider is shared): set_provider_tools, apply_profile_overrides,
// set_provider_capabilities. After that the provider is never changed.
//
// Thread-safety: once set up, every const member may be called from any number of threads at
// once; each call has its own request state, and the client and broker are shared. The
// start-up setters need the caller to hold the only reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "zavik/runtime/credential_broker.h"
#include "zavik/runtime/event_stream_task.h"
#include "zavik/runtime/model_provider.h"
#include "zavik/runtime/send_with_retry.h"
#include "zavik/runtime/tool_descriptor.h"

namespace zavik::runtime {

// The clock and the back-off wait of a provider, replaceable in tests.
struct ProviderTiming {
  // The wall clock a credential's expiry is compared with; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The wait between attempts; empty: a wait on the call's token.
  BackoffWait backoff_wait;
};

// The profile values a model configuration may replace; absent ones keep the defaults.
struct ProfileOverrides {
  std::optional<std::uint64_t> context_window_tokens = std::nullopt;
  std::optional<std::uint64_t> max_output_tokens = std::nullopt;
  std::optional<std::uint64_t> timeout_ms = std::nullopt;
  std::optional<double> input_usd_per_million_tokens = std::nullopt;
  std::optional<double> output_usd_per_million_tokens = std::nullopt;
};

class HttpModelProvider : public ModelProvider {
 public:
  const ModelProfile& profile() const override { return profile_; }
  ThinkingMode effective_thinking_mode(ThinkingMode requested) const override;
  std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> stream_completion(
      std::span<const RuntimeMessage> messages, const ModelCallRequest& request,
      const base::CancellationToken& step) const final;

  // The URL every request is POSTed to.
  const std::string& endpoint() const { return endpoint_; }
  // The tools the provider may offer, in configuration order.
  std::span<const ToolDescriptor> tools() const { return tools_; }

  // The POST of one call, as the call would send it: endpoint, the protocol's headers for
  // `token`, the body, the profile's time limit.
  base::HttpRequest prepare_request(std::string_view token, std::span<const RuntimeMessage> messages,
                                    std::span<const ToolDescriptor> offered, ThinkingMode mode) const;

  friend void set_provider_tools(HttpModelProvider& provider, std::vector<ToolDescriptor> tools);
  friend void set_provider_capabilities(HttpModelProvider& provider, std::vector<ModelCapability> capabilities);
  friend void apply_profile_overrides(HttpModelProvider& provider, const ProfileOverrides& overrides);

 protected:
  HttpModelProvider(std::string endpoint, ModelProfile profile, base::HttpClient client,
                    std::shared_ptr<CredentialBroker> broker, ProviderTiming timing);

  // Whether a token that is blank after trimming may be used.
  virtual bool accepts_blank_token() const = 0;
  virtual std::string build_body(std::span<const RuntimeMessage> messages, std::span<const ToolDescriptor> offered,
                                 ThinkingMode mode) const = 0;
  // The protocol's headers before "content-type: application/json".
  virtual std::vector<base::HttpHeader> credential_headers(std::string_view token) const = 0;
  virtual StreamProtocolKind stream_protocol() const = 0;

 private:
  std::string endpoint_;
  ModelProfile profile_;
  std::vector<ToolDescriptor> tools_;
  base::HttpClient client_;
  std::shared_ptr<CredentialBroker> broker_;
  ProviderTiming timing_;
};

// Replaces the whole offered-tool list (the placeholder included); empty: no tool is offered.
void set_provider_tools(HttpModelProvider& provider, std::vector<ToolDescriptor> tools);
// Replaces the profile's capability list.
void set_provider_capabilities(HttpModelProvider& provider, std::vector<ModelCapability> capabilities);
// Replaces each profile value that `overrides` holds.
void apply_profile_overrides(HttpModelProvider& provider, const ProfileOverrides& overrides);

// The tools a call offers: all of `tools` when `allowed_tool_ids` is empty, otherwise those
// whose toolId equals one of the ids byte for byte; always in the order of `tools`.
std::vector<ToolDescriptor> offered_tools(std::span<const ToolDescriptor> tools,
                                          std::span<const std::string> allowed_tool_ids);

// `base_url` without its trailing "/"s.
std::string_view without_trailing_slashes(std::string_view base_url);

}  // namespace zavik::runtime
