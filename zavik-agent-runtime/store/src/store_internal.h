// Helpers shared by the session store's operation files. Not part of the public interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/value.h"
#include "zavik/runtime/store_error.h"

namespace zavik::runtime::store_detail {

// A fresh UUID version 7 as 32 lowercase hexadecimal digits (no hyphens), after `prefix`.
std::string prefixed_uuid(std::string_view prefix);

// Compact JSON text of a value (object members in ascending key order). Cannot fail.
std::string value_text(const json::Value& value);

// One JSON value from a stored text; only white space may follow it. A failure is `Json`.
std::expected<json::Value, StoreError> parse_value_text(std::string_view text);

// Succeeds when a JSON text just written would be taken back by the reader. The writer never
// fails, but it writes strings that are not UTF-8 and any nesting depth as they are, and text
// like that would fail every later read of the row. A failure is the reader's error, as `Json`.
std::expected<void, StoreError> check_readable(std::string_view text);

// A value's compact text (as value_text) and check_readable's verdict on it, found while the
// text is written rather than by reading it back.
struct CheckedText {
  std::string text;
  std::expected<void, StoreError> readable;
};
CheckedText checked_value_text(const json::Value& value);

// A JSON reading error as the store reports it: its rendered text.
inline StoreError json_error(const json::ReadError& error) { return StoreError::json(error.render()); }

}  // namespace zavik::runtime::store_detail
