/*
 * Builds the model provider the worker uses from its model configuration: an Anthropic provider
 * for the provider name "anthropic", an OpenAI-compatible one for any of eleven listed names, and
 * a ModelConfiguration error for any other name or a failed construction. The built provider then
 * gets the configured tools, profile overrides and capabilities applied, in that order, before it
 * is shared as a generic ModelProvider.
 */
#include "zavik/worker/model_provider_setup.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "zavik/runtime/anthropic_provider.h"
#include "zavik/runtime/openai_compatible_provider.h"

namespace zavik::worker {
namespace {

// Names are matched exactly and case-sensitively, and the matched name itself is passed on to the
// provider constructor.
constexpr std::array<std::string_view, 11> kOpenAiCompatibleIds = {
    "qwen", "zavex", "zhipu", "local", "openai", "google", "custom", "deepseek", "moonshot", "enterprise",
    "openai_compatible"};

std::expected<std::unique_ptr<runtime::HttpModelProvider>, WorkerError> construct(
    const ModelConfig& model, std::shared_ptr<runtime::CredentialBroker> broker) {
  if (model.provider == "anthropic") {
    auto built = runtime::new_anthropic_provider(model.base_url, model.model_id, std::move(broker));
    // The constructor's own error is dropped, so the caller sees only ModelConfiguration.
    if (!built) return std::unexpected(WorkerErrorKind::ModelConfiguration);
    return std::move(*built);
  }
  if (std::find(kOpenAiCompatibleIds.begin(), kOpenAiCompatibleIds.end(), model.provider) !=
      kOpenAiCompatibleIds.end()) {
    auto built =
        runtime::new_openai_compatible_provider(model.provider, model.base_url, model.model_id, std::move(broker));
    if (!built) return std::unexpected(WorkerErrorKind::ModelConfiguration);
    return std::move(*built);
  }
  // An unlisted name, "Anthropic" for instance, lands here.
  return std::unexpected(WorkerErrorKind::ModelConfiguration);
}

}  // namespace

std::expected<std::shared_ptr<runtime::ModelProvider>, WorkerError> build_model_provider(
    const ModelConfig& model, std::shared_ptr<runtime::CredentialBroker> broker) {
  auto provider = construct(model, std::move(broker));
  if (!provider) return std::unexpected(provider.error());
  // These set-up steps run only on a constructed provider, and the unique pointer becomes shared
  // only after all three.
  runtime::set_provider_tools(**provider, model.tools);
  runtime::apply_profile_overrides(**provider, runtime::ProfileOverrides{
                                                   .context_window_tokens = model.context_window_tokens,
                                                   .max_output_tokens = model.max_output_tokens,
                                                   .timeout_ms = model.timeout_ms,
                                                   .input_usd_per_million_tokens = model.input_usd_per_million_tokens,
                                                   .output_usd_per_million_tokens = model.output_usd_per_million_tokens,
                                               });
  runtime::set_provider_capabilities(**provider, model.capabilities);
  return std::shared_ptr<runtime::ModelProvider>(std::move(*provider));
}

}  // namespace zavik::worker
