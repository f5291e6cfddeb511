// LegacyTranscriptImport: one transcript brought over from a legacy source, under the
// identifier that source gave it. Travels in the "legacyTranscripts" list of a start input.
//
// A plain value with a field table for the JSON codecs. Stateless; any thread may read or
// write imports it owns.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime {

struct LegacyTranscriptImport {
  std::string legacy_id;
  json::Value transcript;  // any JSON value; null is held as the null value

  bool operator==(const LegacyTranscriptImport&) const = default;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::LegacyTranscriptImport> {
  using R = zavik::runtime::LegacyTranscriptImport;
  static constexpr std::string_view name = "LegacyTranscriptImport";
  static constexpr auto fields = std::make_tuple(
      json::req("legacyId", &R::legacy_id),
      json::req("transcript", &R::transcript));
};
