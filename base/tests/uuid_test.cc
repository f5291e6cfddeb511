#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace base {
namespace {

TEST(UuidV7, FormatVersionVariantAndOrder) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string prev = uuid_v7();
  for (int i = 0; i < 20000; ++i) {
    std::string next = uuid_v7();
    ASSERT_TRUE(std::regex_match(next, form)) << next;
    ASSERT_LT(prev, next);
    prev = next;
  }
  // A clock that steps back keeps the order.
  std::string a = uuid_v7();
  std::string b = uuid_v7_at(1000);
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace base
