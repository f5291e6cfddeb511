/*
 * Implements the store's id and JSON helpers on top of base::uuid_v7 and the json library. Every
 * JSON failure becomes a Json StoreError through json_error.
 */
#include "store_internal.h"

#include "base/uuid.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zavik::runtime::store_detail {

std::string prefixed_uuid(std::string_view prefix) {
  const std::string uuid = base::uuid_v7();
  std::string out;
  out.reserve(prefix.size() + 32);
  out.append(prefix);
  for (char c : uuid) {
    // Hyphens are dropped, so a 36-character UUID leaves 32 digits, which matches the space
    // reserved above.
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string value_text(const json::Value& value) { return json::to_string(value); }

std::expected<json::Value, StoreError> parse_value_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(json_error(value.error()));
  return std::move(*value);
}

std::expected<void, StoreError> check_readable(std::string_view text) {
  // The parsed value is discarded; only the verdict matters.
  auto value = json::parse(text);
  if (!value) return std::unexpected(json_error(value.error()));
  return {};
}

CheckedText checked_value_text(const json::Value& value) {
  CheckedText out;
  // readable starts in its success state and is set to the error only when write_checked fails.
  if (auto r = json::write_checked(value, out.text); !r) out.readable = std::unexpected(json_error(r.error()));
  return out;
}

}  // namespace zavik::runtime::store_detail
