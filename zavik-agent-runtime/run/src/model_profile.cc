/*
 * Builds model profiles and answers capability questions about them. new_model_profile gives each
 * profile text, image, tools and reasoning capabilities, and effective_thinking_mode passes a
 * requested thinking mode through only when the profile lists Reasoning.
 */
#include "zavik/runtime/model_profile.h"

#include <algorithm>
#include <utility>

namespace zavik::runtime {

ModelProfile new_model_profile(std::string provider_id, std::string model_id) {
  ModelProfile profile;
  profile.provider_id = std::move(provider_id);
  profile.model_id = std::move(model_id);
  profile.capabilities = {ModelCapability::Text, ModelCapability::Image, ModelCapability::Tools,
                          ModelCapability::Reasoning};
  return profile;
}

ModelProfile captured_model_profile() { return new_model_profile("captured", "captured-model"); }

bool has_capability(const ModelProfile& profile, ModelCapability capability) {
  // Linear search over the list, so duplicates are harmless.
  return std::find(profile.capabilities.begin(), profile.capabilities.end(), capability) !=
         profile.capabilities.end();
}

ThinkingMode effective_thinking_mode(const ModelProfile& profile, ThinkingMode requested) {
  // A profile without Reasoning turns any request into Off.
  return has_capability(profile, ModelCapability::Reasoning) ? requested : ThinkingMode::Off;
}

}  // namespace zavik::runtime
