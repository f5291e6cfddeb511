// Word lookups over an enum's word table, for the writers and lenient readers of this library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime::detail {

template <class E>
std::string_view word_of(E value) {
  for (const auto& [v, word] : json::EnumTraits<E>::words) {
    if (v == value) return word;
  }
  return {};  // unreachable for a declared enumerator
}

template <class E>
std::optional<E> from_word(std::string_view word) {
  for (const auto& [v, w] : json::EnumTraits<E>::words) {
    if (w == word) return v;
  }
  return std::nullopt;
}

template <class E>
json::Value word_value(E value) {
  return json::Value(std::string(word_of(value)));
}

}  // namespace zavik::runtime::detail
