// The one error of every JSON read: a message and, when the error arose while reading text, the
// line and column where the reader stopped. Also the builders for the record layer's error
// templates and for the description of what a reader found.
//
// Plain values and pure functions: any thread may call them at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace json {

class Value;

// Line counts from 1 (a line ends at each line feed); column counts bytes from the start of the
// line, the first byte being column 1. An error at the start of an empty text is at 1:0.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct ReadError {
  std::string message;
  std::optional<Position> position;  // set on the text path only

  // The message, then " at line L column C" when positioned.
  std::string render() const;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// The record layer's templates. None carries a position; a text reader adds it
// (Reader::place_here / place_behind).
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
// Lists `words` in the given order: one word alone, two joined by " or ", three or more as
// "one of " followed by the words joined by ", "; each word between backquotes.
ReadError unknown_variant(std::string_view word, std::span<const std::string_view> words);

// Descriptions of what was found, as the invalid-type and invalid-value messages show them.
std::string describe(const Value& v);
std::string describe_bool(bool b);
std::string describe_u64(std::uint64_t v);
std::string describe_i64(std::int64_t v);
std::string describe_f64(double v);
std::string describe_string(std::string_view s);
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

}  // namespace json
