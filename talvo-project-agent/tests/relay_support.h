// Test support for the relays: an application pointed (external mode) at a fake sidecar of its
// own, request records, and what the fake logged.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.h"
#include "local_support.h"
#include "talvo/shell/talvo_api_request.h"

namespace talvo::shell::testing {

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ready);
    fake.serve_as_external(t);
  }
  AppHandle& app() { return *t.app; }

  // The signed requests the fake received (health probes left out).
  std::vector<json::Value> relayed() const {
    std::vector<json::Value> out;
    for (auto& r : fake.requests()) {
      if (text_of(r, "verdict") != "health") out.push_back(std::move(r));
    }
    return out;
  }

  FakeSidecar fake{"healthy"};
  TestApp t;
};

inline TalvoApiRequest api(std::string method, std::string path,
                           std::optional<std::string_view> body_json = std::nullopt,
                           std::optional<std::string> token = std::nullopt) {
  TalvoApiRequest r{std::move(method), std::move(path), std::nullopt, std::move(token)};
  if (body_json) r.body = json::parse(*body_json).value();
  return r;
}

// Percent-encodes everything but unreserved characters, for a query parameter's value.
inline std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace talvo::shell::testing
