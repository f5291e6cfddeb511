#include "base/reason_phrase.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ReasonPhrase, StandardNamesAndUnknownCodes) {
  const struct {
    int code;
    const char* phrase;
  } cases[] = {
      {200, "OK"},
      {302, "Found"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},     // not the newer "Content Too Large"
      {422, "Unprocessable Entity"},  // not the newer "Unprocessable Content"
      {429, "Too Many Requests"},
      {503, "Service Unavailable"},
      // Unregistered or unused codes have no phrase of their own.
      {0, "<unknown status code>"},
      {299, "<unknown status code>"},
      {306, "<unknown status code>"},
      {418, "<unknown status code>"},
      {599, "<unknown status code>"},
      {1000, "<unknown status code>"},
      {-200, "<unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.code), c.phrase) << c.code;
}

}  // namespace
}  // namespace base
