/*
 * Defines the two text helpers the table checks build on: parsing test JSON that must be
 * well-formed, and compact writing.
 */
#include "records_support_session.h"

namespace records_test {

json::Value parse_value(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << "bad test JSON: " << text;
  return parsed ? std::move(*parsed) : json::Value();
}

std::string value_text(const json::Value& value) {
  return json::to_string(value);
}

}  // namespace records_test
