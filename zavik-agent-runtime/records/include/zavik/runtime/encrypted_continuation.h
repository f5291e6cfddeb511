// EncryptedContinuation: a provider continuation in sealed form (provider, model, Base64 nonce,
// Base64 ciphertext).
//
// A plain value with a field table for the JSON codecs. The codecs treat all four members as
// plain texts; only the run loop's sealing gives them meaning. Stateless; any thread may read
// or write continuations it owns.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"

namespace zavik::runtime {

struct EncryptedContinuation {
  std::string provider_id;
  std::string model_id;
  std::string nonce;
  std::string ciphertext;

  bool operator==(const EncryptedContinuation&) const = default;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::EncryptedContinuation> {
  using R = zavik::runtime::EncryptedContinuation;
  static constexpr std::string_view name = "EncryptedContinuation";
  static constexpr auto fields = std::make_tuple(
      json::req("providerId", &R::provider_id),
      json::req("modelId", &R::model_id),
      json::req("nonce", &R::nonce),
      json::req("ciphertext", &R::ciphertext));
};
