// The worker's model provider, built from its model configuration at start-up.
//
// The configuration's "provider" picks the protocol, compared exactly (letter case included):
// "qwen", "zavex", "zhipu", "local", "openai", "google", "custom", "deepseek", "moonshot",
// "enterprise" and "openai_compatible" give an OpenAI-compatible provider with that id;
// "anthropic" gives the Anthropic provider; anything else is refused. Then, in this order: the
// configured tools replace the placeholder, each numeric value the configuration gives
// replaces the profile's default, and the configured capabilities replace the default list.
//
// Called once, on the start-up thread.
#pragma once

#include <expected>
#include <memory>

#include "zavik/runtime/credential_broker.h"
#include "zavik/runtime/model_provider.h"
#include "zavik/worker/worker_config.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {

// model_configuration_error for an unknown provider id or a provider that cannot be built
// (the provider's own error is dropped).
std::expected<std::shared_ptr<runtime::ModelProvider>, WorkerError> build_model_provider(
    const ModelConfig& model, std::shared_ptr<runtime::CredentialBroker> broker);

}  // namespace zavik::worker
