/*
 * Implements the request path shared by HTTP model providers, with the body, credential headers,
 * blank-token rule and stream protocol supplied by the concrete provider. stream_completion
 * obtains a credential from the broker and rejects it when expired or blank. It then narrows the
 * tools to those the call allows, sends one prepared POST with retries, and on a 2xx status hands
 * the response body to start_event_stream. HttpBodySource adapts the response's chunk reads to the
 * BodyChunk kinds that stream task understands. The free functions change a provider's tools and
 * profile in place.
 */
#include "zavik/runtime/http_model_provider.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace zavik::runtime {
namespace {

// The response body as the stream task reads it.
class HttpBodySource final : public BodyChunkSource {
 public:
  explicit HttpBodySource(base::HttpResponse response) : response_(std::move(response)) {}

  // A cancelled read becomes a cancelled chunk, any other error becomes a failure carrying its
  // text, and an empty chunk marks the end of the body.
  BodyChunk next(const base::CancellationToken& token) override {
    auto chunk = response_.next_chunk(token);
    if (!chunk) {
      if (chunk.error().kind == base::HttpErrorKind::Cancelled) return BodyChunk::cancelled();
      return BodyChunk::failed(std::move(chunk.error().text));
    }
    if (!*chunk) return BodyChunk::end();
    return BodyChunk::bytes(std::move(**chunk));
  }

 private:
  base::HttpResponse response_;
};

}  // namespace

HttpModelProvider::HttpModelProvider(std::string endpoint, ModelProfile profile, base::HttpClient client,
                                     std::shared_ptr<CredentialBroker> broker, ProviderTiming timing)
    : endpoint_(std::move(endpoint)),
      profile_(std::move(profile)),
      client_(std::move(client)),
      broker_(std::move(broker)),
      timing_(std::move(timing)) {}

ThinkingMode HttpModelProvider::effective_thinking_mode(ThinkingMode requested) const {
  return runtime::effective_thinking_mode(profile_, requested);
}

base::HttpRequest HttpModelProvider::prepare_request(std::string_view token,
                                                     std::span<const RuntimeMessage> messages,
                                                     std::span<const ToolDescriptor> offered,
                                                     ThinkingMode mode) const {
  base::HttpRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = credential_headers(token);
  request.headers.push_back({"content-type", "application/json"});
  request.body = build_body(messages, offered, mode);
  request.timeout_ms = profile_.timeout_ms;
  return request;
}

std::expected<std::unique_ptr<ProviderEventStream>, ProviderError> HttpModelProvider::stream_completion(
    std::span<const RuntimeMessage> messages, const ModelCallRequest& request,
    const base::CancellationToken& step) const {
  // Without a broker no request is attempted.
  if (!broker_) return std::unexpected(ProviderError::credential_unavailable());
  const CredentialRequest wanted{profile_.provider_id, profile_.model_id, request.session_id, request.run_id,
                                 request.model_call_id};
  auto credential = broker_->request_credential(wanted, step);
  if (!credential) return std::unexpected(std::move(credential.error()));

  // timing_.now, when set, replaces the system clock for the expiry check.
  const auto now = timing_.now ? timing_.now() : std::chrono::system_clock::now();
  // Written as not-greater, so a credential expiring exactly now is already refused.
  if (!(credential->expires_at > now)) return std::unexpected(ProviderError::credential_unavailable());
  // A blank or whitespace-only token is refused unless the provider accepts blank tokens.
  if (!base::has_non_space(credential->token) && !accepts_blank_token()) {
    return std::unexpected(ProviderError::credential_unavailable());
  }

  // The same filtered list goes into the request body and to the stream, so tool calls are
  // finished against exactly what was offered.
  const std::vector<ToolDescriptor> offered = offered_tools(tools_, request.allowed_tool_ids);
  const base::HttpRequest prepared = prepare_request(credential->token, messages, offered, request.thinking_mode);
  auto response = send_with_retry(client_, prepared, step, profile_.max_retries, timing_.backoff_wait);
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = response->status();
  // Only the response that send_with_retry returns is checked; any status outside 200 to 299, for
  // example 429, fails with its status text.
  if (status < 200 || status > 299) return std::unexpected(ProviderError::request_failed(http_status_text(status)));
  return start_event_stream(std::make_unique<HttpBodySource>(std::move(*response)), offered, step,
                            stream_protocol(), profile_.max_output_tokens);
}

void set_provider_tools(HttpModelProvider& provider, std::vector<ToolDescriptor> tools) {
  provider.tools_ = std::move(tools);
}

void set_provider_capabilities(HttpModelProvider& provider, std::vector<ModelCapability> capabilities) {
  provider.profile_.capabilities = std::move(capabilities);
}

void apply_profile_overrides(HttpModelProvider& provider, const ProfileOverrides& overrides) {
  ModelProfile& p = provider.profile_;
  // Each override is applied only when set; unset fields keep the profile's value.
  if (overrides.context_window_tokens) p.context_window_tokens = *overrides.context_window_tokens;
  if (overrides.max_output_tokens) p.max_output_tokens = *overrides.max_output_tokens;
  if (overrides.timeout_ms) p.timeout_ms = *overrides.timeout_ms;
  if (overrides.input_usd_per_million_tokens) p.input_usd_per_million_tokens = *overrides.input_usd_per_million_tokens;
  if (overrides.output_usd_per_million_tokens) {
    p.output_usd_per_million_tokens = *overrides.output_usd_per_million_tokens;
  }
}

// An empty allow list offers every tool. Otherwise tools keep their own order, and a tool named
// twice in the allow list is still offered once.
std::vector<ToolDescriptor> offered_tools(std::span<const ToolDescriptor> tools,
                                          std::span<const std::string> allowed_tool_ids) {
  std::vector<ToolDescriptor> out;
  for (const ToolDescriptor& tool : tools) {
    if (allowed_tool_ids.empty() ||
        std::find(allowed_tool_ids.begin(), allowed_tool_ids.end(), tool.tool_id) != allowed_tool_ids.end()) {
      out.push_back(tool);
    }
  }
  return out;
}

// Example: "x/v1//" becomes "x/v1", and a base made only of slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

}  // namespace zavik::runtime
