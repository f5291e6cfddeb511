// Unicode lower-casing over UTF-8 text for the worker's root fingerprint. Internal.
#pragma once

#include <string>
#include <string_view>

namespace zavik::worker {

// Full Unicode lowercase mapping (ICU, root locale), final sigma included; invalid UTF-8
// sequences become U+FFFD first.
std::string to_lower_unicode(std::string_view s);

}  // namespace zavik::worker
