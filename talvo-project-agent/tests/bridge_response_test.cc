/*
 * Checks that a BridgeResponse is written as status and then body. Object keys in the body come
 * out sorted, while escapes and the number 1.0 stay as given. Every status from 0 to 65535 is
 * written as a plain number, and the written text must read back as an equal record.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/codec.h"
#include "json/parse.h"
#include "talvo/shell/bridge_response.h"

namespace talvo::shell {
namespace {

TEST(BridgeResponse, WritesStatusFirstAndTheBodyAsGiven) {
  struct Row {
    std::string body;  // JSON text
    std::uint16_t status;
    std::string text;
  };
  const Row rows[] = {
      {R"({"z":1,"a":[true,null]})", 200, R"({"status":200,"body":{"a":[true,null],"z":1}})"},
      {"null", 502, R"({"status":502,"body":null})"},
      {R"("text \"quoted\"")", 65535, R"({"status":65535,"body":"text \"quoted\""})"},
      {"1.0", 0, R"({"status":0,"body":1.0})"},
  };
  for (const Row& r : rows) {
    auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    BridgeResponse response{r.status, *body};
    EXPECT_EQ(write_bridge_response(response), r.text);
    // What is written reads back as the same record.
    auto back = json::from_text<BridgeResponse>(r.text);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, response);
  }
}

}  // namespace
}  // namespace talvo::shell
