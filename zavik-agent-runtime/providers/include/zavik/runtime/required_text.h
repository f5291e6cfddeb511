// required_text_at: the string a JSON Pointer names inside a provider's payload, or the
// MalformedResponse "missing " followed by the pointer exactly as given when nothing is there or
// the value there is not a string. An empty string is a string.
//
// Pure function: any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"
#include "zavik/runtime/provider_error.h"

namespace zavik::runtime {

std::expected<std::string, ProviderError> required_text_at(const json::Value& value, std::string_view pointer);

}  // namespace zavik::runtime
