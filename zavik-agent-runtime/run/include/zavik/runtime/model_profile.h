// ModelProfile: the configured model as a provider describes it (ids, capabilities, context
// window, output limit, request time limit, prices, retry count), its defaults, the fixture
// model's profile, and the one rule every provider applies to a requested thinking mode.
//
// A plain value. A provider's profile is fixed once the worker has started; the run loop copies
// it once per run. The functions are stateless; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zavik/runtime/thinking_mode.h"
#include "zavik/runtime/tool_enums.h"

namespace zavik::runtime {

struct ModelProfile {
  std::string provider_id;
  std::string model_id;
  std::vector<ModelCapability> capabilities;
  std::uint64_t context_window_tokens = 128000;
  std::uint64_t max_output_tokens = 16384;
  std::uint64_t timeout_ms = 240000;  // total time of one HTTP request, body included
  double input_usd_per_million_tokens = 1.0;
  double output_usd_per_million_tokens = 3.0;
  std::uint32_t max_retries = 0;  // further attempts after the first; nothing sets it

  bool operator==(const ModelProfile&) const = default;
};

// A profile with every default: capabilities text, image, tools, reasoning (in this order),
// 128000 / 16384 tokens, 240000 ms, 1.0 / 3.0 USD per million tokens, no retries.
ModelProfile new_model_profile(std::string provider_id, std::string model_id);

// The fixture model's profile: new_model_profile("captured", "captured-model").
ModelProfile captured_model_profile();

// The thinking mode a provider with this profile uses: the requested mode unchanged (auto
// included) when the capabilities contain reasoning, otherwise off.
ThinkingMode effective_thinking_mode(const ModelProfile& profile, ThinkingMode requested);

// Whether the profile lists the capability.
bool has_capability(const ModelProfile& profile, ModelCapability capability);

}  // namespace zavik::runtime
