// ThinkingMode: the reasoning effort requested for a session's model calls.
//
// A plain enum with its JSON words; read as its word or as a one-key object whose value is null,
// always written as its word. Stateless; any thread may use it.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "json/codec.h"

namespace zavik::runtime {

enum class ThinkingMode { Auto, Off, Low, Medium, High };

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::ThinkingMode> {
  using E = zavik::runtime::ThinkingMode;
  static constexpr std::string_view name = "ThinkingMode";
  static constexpr std::array<std::pair<E, std::string_view>, 5> words = {{
      {E::Auto, "auto"},
      {E::Off, "off"},
      {E::Low, "low"},
      {E::Medium, "medium"},
      {E::High, "high"},
  }};
};
