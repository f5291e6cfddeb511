/*
 * Turns a ProviderError into message text by indexing a fixed table with its kind. The error's
 * detail is appended only for failed-request and malformed-response errors.
 */
#include "zavik/runtime/provider_error.h"

#include <array>

namespace zavik::runtime {
namespace {

// Indexed by ProviderErrorKind; the two kinds with a detail end in ": ".
constexpr std::array<std::string_view, 7> kProviderErrorTexts = {
    "captured provider has no remaining response",
    "provider request failed: ",
    "provider response was malformed: ",
    "provider request was cancelled",
    "captured provider mutex was poisoned",
    "provider credential is unavailable or expired",
    "selected model is not registered",
};

}  // namespace

std::string format_provider_error(const ProviderError& error) {
  // The kind's numeric value is the index, so the enum's order and count must match the table.
  std::string text(kProviderErrorTexts[static_cast<std::size_t>(error.kind)]);
  // Detail on any other kind is dropped.
  if (error.kind == ProviderErrorKind::RequestFailed || error.kind == ProviderErrorKind::MalformedResponse) {
    text += error.detail;
  }
  return text;
}

}  // namespace zavik::runtime
