// ProviderError: why a model provider could not give (or finish) a completion. Seven kinds,
// each rendering as one fixed sentence; two of them end with a detail text.
//
// The run loop tells one kind apart, `Cancelled` (the step's token fired); every other kind is a
// failure of the pass whose text the run reports unchanged.
//
// A plain value: copy it and use it from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zavik::runtime {

enum class ProviderErrorKind : std::uint8_t {
  NoCapturedResponse,     // "captured provider has no remaining response"
  RequestFailed,          // "provider request failed: " + detail
  MalformedResponse,      // "provider response was malformed: " + detail
  Cancelled,              // "provider request was cancelled"
  CapturedMutexPoisoned,  // "captured provider mutex was poisoned"
  CredentialUnavailable,  // "provider credential is unavailable or expired"
  ModelNotRegistered,     // "selected model is not registered"
};

struct ProviderError {
  ProviderErrorKind kind = ProviderErrorKind::RequestFailed;
  std::string detail;  // RequestFailed and MalformedResponse only

  static ProviderError no_captured_response() { return {ProviderErrorKind::NoCapturedResponse, {}}; }
  static ProviderError request_failed(std::string detail) {
    return {ProviderErrorKind::RequestFailed, std::move(detail)};
  }
  static ProviderError malformed_response(std::string detail) {
    return {ProviderErrorKind::MalformedResponse, std::move(detail)};
  }
  static ProviderError cancelled() { return {ProviderErrorKind::Cancelled, {}}; }
  static ProviderError captured_mutex_poisoned() { return {ProviderErrorKind::CapturedMutexPoisoned, {}}; }
  static ProviderError credential_unavailable() { return {ProviderErrorKind::CredentialUnavailable, {}}; }
  static ProviderError model_not_registered() { return {ProviderErrorKind::ModelNotRegistered, {}}; }

  bool is_cancelled() const { return kind == ProviderErrorKind::Cancelled; }
  bool operator==(const ProviderError&) const = default;
};

// The display text: the kind's sentence, followed by the detail for the two kinds that carry one.
std::string format_provider_error(const ProviderError& error);

}  // namespace zavik::runtime
