// The model provider the worker builds from its configuration: which protocol each provider id
// selects, and how the configured tools, numbers and capabilities end up in the provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zavik/runtime/anthropic_provider.h"
#include "zavik/runtime/openai_compatible_provider.h"
#include "zavik/worker/model_provider_setup.h"

namespace zavik::worker {
namespace {

// Refuses every credential request, so a provider can be built and inspected without any real
// credential being available.
class NoCredentials final : public runtime::CredentialBroker {
 public:
  std::expected<runtime::ProviderCredential, runtime::ProviderError> request_credential(
      const runtime::CredentialRequest&, const base::CancellationToken&) override {
    return std::unexpected(runtime::ProviderError::credential_unavailable());
  }
};

// The base URL ends in "/v1/" so the endpoint checks show how each protocol joins its own path to
// it: the OpenAI-compatible path gives ".../v1/chat/completions", while the Anthropic path keeps
// the configured "/v1/" and adds "v1/messages".
ModelConfig config(std::string provider) {
  ModelConfig m;
  m.provider = std::move(provider);
  m.base_url = "https://api.example.com/v1/";
  m.model_id = "model-x";
  return m;
}

// A descriptor carrying only an id, which is all the tool checks compare.
runtime::ToolDescriptor tool(std::string id) {
  runtime::ToolDescriptor t;
  t.tool_id = std::move(id);
  return t;
}

// Eleven ids build the OpenAI-compatible provider and only "anthropic" builds the Anthropic one.
// Other casings, a trailing space, the empty string and unlisted ids are refused with a
// ModelConfiguration error.
TEST(WorkerModelProvider, SelectionIsExactAndCaseSensitive) {
  struct Case {
    std::string provider;
    const char* built;  // "openai", "anthropic" or nullptr for refused
  };
  const std::vector<Case> cases = {
      {"qwen", "openai"},     {"zavex", "openai"},      {"zhipu", "openai"},      {"local", "openai"},
      {"openai", "openai"},   {"google", "openai"},     {"custom", "openai"},     {"deepseek", "openai"},
      {"moonshot", "openai"}, {"enterprise", "openai"}, {"openai_compatible", "openai"},
      {"anthropic", "anthropic"},
      {"OpenAI", nullptr},    {"Anthropic", nullptr},   {"openai ", nullptr},     {"", nullptr},
      {"captured", nullptr},  {"azure", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto built = build_model_provider(config(c.provider), std::make_shared<NoCredentials>());
    if (!c.built) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), WorkerError(WorkerErrorKind::ModelConfiguration));
      continue;
    }
    ASSERT_TRUE(built);
    // The first dereference unwraps the expected, the second reaches the provider it holds.
    const runtime::ModelProvider& p = **built;
    if (std::string(c.built) == "anthropic") {
      ASSERT_NE(dynamic_cast<const runtime::AnthropicProvider*>(&p), nullptr);
      EXPECT_EQ(dynamic_cast<const runtime::AnthropicProvider&>(p).endpoint(), "https://api.example.com/v1/v1/messages");
      EXPECT_EQ(p.profile().provider_id, "anthropic");
    } else {
      ASSERT_NE(dynamic_cast<const runtime::OpenAiCompatibleProvider*>(&p), nullptr);
      EXPECT_EQ(dynamic_cast<const runtime::OpenAiCompatibleProvider&>(p).endpoint(),
                "https://api.example.com/v1/chat/completions");
      // An OpenAI-compatible provider keeps the configured id as its profile's provider id,
      // whereas the Anthropic branch always reports "anthropic".
      EXPECT_EQ(p.profile().provider_id, c.provider);
    }
    EXPECT_EQ(p.profile().model_id, "model-x");
  }
}

TEST(WorkerModelProvider, ConfigurationReplacesToolsNumbersAndCapabilities) {
  // Each case's expected profile starts from these defaults, so any field the configuration does
  // not set must still equal its default. "openai" matches the provider id given to config().
  const runtime::ModelProfile defaults = runtime::new_model_profile("openai", "model-x");
  struct Case {
    std::string name;
    ModelConfig model;
    runtime::ModelProfile profile;
    std::vector<std::string> tools;
  };
  std::vector<Case> cases;
  {
    // The configuration reader's own defaults: no tools, text only.
    Case c{"nothing given", config("openai"), defaults, {}};
    // With no capabilities configured, the built profile holds Text alone.
    c.profile.capabilities = {runtime::ModelCapability::Text};
    cases.push_back(std::move(c));
  }
  {
    // The tools are given as "b" then "a" and expected in that order, so the provider keeps
    // configuration order rather than sorting.
    Case c{"one number, tools and capabilities", config("openai"), defaults, {"b", "a"}};
    c.model.context_window_tokens = 200000;
    c.model.tools = {tool("b"), tool("a")};
    c.model.capabilities = {runtime::ModelCapability::Text, runtime::ModelCapability::Reasoning};
    c.profile.context_window_tokens = 200000;
    c.profile.capabilities = c.model.capabilities;
    cases.push_back(std::move(c));
  }
  {
    // Every numeric field gets a distinct value, so a field copied into the wrong member would
    // fail the comparison.
    Case c{"every number", config("openai"), defaults, {}};
    c.model.context_window_tokens = 1;
    c.model.max_output_tokens = 2;
    c.model.timeout_ms = 3;
    c.model.input_usd_per_million_tokens = 0.25;
    c.model.output_usd_per_million_tokens = 7.5;
    c.profile.context_window_tokens = 1;
    c.profile.max_output_tokens = 2;
    c.profile.timeout_ms = 3;
    c.profile.input_usd_per_million_tokens = 0.25;
    c.profile.output_usd_per_million_tokens = 7.5;
    c.profile.capabilities = {runtime::ModelCapability::Text};
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_model_provider(c.model, std::make_shared<NoCredentials>());
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->profile(), c.profile);
    EXPECT_EQ((*built)->profile().max_retries, 0u);  // no setting reaches it
    std::vector<std::string> ids;
    // tools() is read through HttpModelProvider. A reference dynamic_cast throws std::bad_cast if
    // the built provider is not one.
    for (const auto& t : dynamic_cast<const runtime::HttpModelProvider&>(**built).tools()) ids.push_back(t.tool_id);
    EXPECT_EQ(ids, c.tools);
  }
  // Without reasoning among the capabilities every requested mode becomes off.
  auto text_only = build_model_provider(config("anthropic"), std::make_shared<NoCredentials>());
  ASSERT_TRUE(text_only);
  // The Anthropic config carries only the default Text capability, so even High is reported as
  // Off.
  EXPECT_EQ((*text_only)->effective_thinking_mode(runtime::ThinkingMode::High), runtime::ThinkingMode::Off);
}

}  // namespace
}  // namespace zavik::worker
