// Small helpers shared by the wire record tests: JSON values from literal text, values back to
// text, and the rendered text of a read error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::runtime::testing {

// Parses a literal test text; a text that does not parse fails the test and gives null.
json::Value parse(std::string_view text);

// The compact text of a value (object keys in byte order).
std::string text_of(const json::Value& value);

std::string render(const json::ReadError& error);

// The array form of a record cut to its first `n` elements (each a literal JSON text), with
// `filler` standing for every position past the given elements.
json::Value array_prefix(const std::vector<std::string>& elements, std::size_t n, std::string_view filler);

// The rendered error of a failed read, or "<ok>" when it read.
template <class T>
std::string error_of(const json::ReadResult<T>& result) {
  return result.has_value() ? std::string("<ok>") : render(result.error());
}

}  // namespace zavik::runtime::testing
