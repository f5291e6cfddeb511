// Table helpers for the session record tests: every record is checked against the same few
// tables (per-field absent/null outcomes, array-form lengths, text round trips), on both the
// text and the value path.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/parse.h"
#include "json/writer.h"
#include "json/value.h"

namespace records_test {

// Parses a JSON text that the test knows to be well-formed.
json::Value parse_value(std::string_view text);

// The compact text of a value (objects in byte order of keys).
std::string value_text(const json::Value& value);

// The rendered error of a failed read ("" when the read succeeded).
template <class T>
std::string error_text(const json::ReadResult<T>& result) {
  if (result.has_value()) return "";
  return result.error().render();
}

// What reading a record gives when one field is changed.
struct Outcome {
  bool ok = true;
  std::string text;        // ok: the field's member as written back; else: the value-path error
  std::string text_error;  // the text-path error without its position, where it differs
};
inline Outcome Reads(std::string written) { return {true, std::move(written), ""}; }
inline Outcome Fails(std::string message) {
  std::string text_error = message;
  return {false, std::move(message), std::move(text_error)};
}
// An enum given as null: the value path names what it found, the text path cannot begin an
// enum with null at all.
inline Outcome FailsEnumNull() {
  return {false, "invalid type: null, expected string or map", "expected value"};
}

struct FieldCase {
  std::string key;
  Outcome absent;
  Outcome null;
};

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Reads `value` as T on the value path, and its text on the text path, and checks both give
// `expected`: an error with the given message (the text path adds a position), or a record whose
// member `key`, written back as text, reads `expected.text`.
template <class T>
void expect_outcome(const json::Value& value, const std::string& key, const Outcome& expected) {
  const std::string text = value_text(value);
  SCOPED_TRACE("input " + text);
  auto from_value = json::from_value<T>(json::Value(value));
  auto from_text = json::from_text<T>(text);
  if (!expected.ok) {
    EXPECT_EQ(error_text(from_value), expected.text);
    EXPECT_TRUE(starts_with(error_text(from_text), expected.text_error + " at line "))
        << error_text(from_text);
    return;
  }
  ASSERT_TRUE(from_value.has_value()) << error_text(from_value);
  ASSERT_TRUE(from_text.has_value()) << error_text(from_text);
  EXPECT_TRUE(*from_value == *from_text);
  const json::Value written = parse_value(json::to_text(*from_value));
  const json::Value* member = written.get(key);
  ASSERT_NE(member, nullptr) << key << " not written";
  // Nested records come back with keys in byte order here; their declaration order is checked
  // by the round-trip tests.
  EXPECT_EQ(value_text(*member), value_text(parse_value(expected.text)));
}

// For each case: the full object with the key removed, and with the key set to null.
template <class T>
void expect_field_rules(std::string_view full_object, const std::vector<FieldCase>& cases) {
  const json::Value full = parse_value(full_object);
  for (const FieldCase& c : cases) {
    SCOPED_TRACE("field " + c.key);
    ASSERT_NE(full.get(c.key), nullptr) << "the full object lacks " << c.key;
    json::Value absent = full;
    absent.as_object().erase(c.key);
    {
      SCOPED_TRACE("absent");
      expect_outcome<T>(absent, c.key, c.absent);
    }
    json::Value null = full;
    *null.get(c.key) = json::Value(nullptr);
    {
      SCOPED_TRACE("null");
      expect_outcome<T>(null, c.key, c.null);
    }
  }
}

// Reads every prefix of `full_array` (0 .. all its elements) as T; expected[n] is "" when n
// elements read, else the value-path error. On the text path a surplus element is refused as
// trailing characters instead of the value path's length error.
template <class T>
void expect_array_lengths(std::string_view full_array, const std::vector<std::string>& expected) {
  const json::Value full = parse_value(full_array);
  ASSERT_EQ(full.as_array().size() + 1, expected.size()) << "one expectation per prefix";
  for (std::size_t n = 0; n < expected.size(); ++n) {
    json::Array prefix(full.as_array().begin(), full.as_array().begin() + n);
    const json::Value value(std::move(prefix));
    const std::string text = value_text(value);
    SCOPED_TRACE("array " + text);
    auto from_value = json::from_value<T>(json::Value(value));
    auto from_text = json::from_text<T>(text);
    EXPECT_EQ(error_text(from_value), expected[n]);
    if (expected[n].empty()) {
      EXPECT_EQ(error_text(from_text), "");
      if (from_value && from_text) {
        EXPECT_TRUE(*from_value == *from_text);
      }
    } else if (expected[n].find("fewer elements in array") != std::string::npos) {
      EXPECT_TRUE(starts_with(error_text(from_text), "trailing characters at line "))
          << error_text(from_text);
    } else {
      EXPECT_TRUE(starts_with(error_text(from_text), expected[n] + " at line "))
          << error_text(from_text);
    }
  }
}

// A canonical text (declaration order, nothing left out) reads on both paths and is written
// back byte for byte.
template <class T>
void expect_text_round_trip(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  auto from_text = json::from_text<T>(text);
  ASSERT_TRUE(from_text.has_value()) << error_text(from_text);
  EXPECT_EQ(json::to_text(*from_text), text);
  auto from_value = json::from_value<T>(parse_value(text));
  ASSERT_TRUE(from_value.has_value()) << error_text(from_value);
  EXPECT_EQ(json::to_text(*from_value), text);
  EXPECT_TRUE(*from_text == *from_value);
}

// Reads a text as T and gives the value form of the record, written as text.
template <class T>
std::string value_form(std::string_view text) {
  auto record = json::from_text<T>(text);
  EXPECT_TRUE(record.has_value()) << error_text(record);
  if (!record) return "";
  return value_text(json::to_value(*record));
}

}  // namespace records_test
