// BridgeResponse: what the shell answers the web UI for a relayed API request and for the two
// core commands: the HTTP status, then the body (any JSON value). Written with "status" first.
//
// A plain value with a field table for the JSON codecs; write_bridge_response is the one writer
// the command dispatcher and the test drivers share. Stateless; any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace talvo::shell {

struct BridgeResponse {
  std::uint16_t status = 0;
  json::Value body;
  bool operator==(const BridgeResponse&) const = default;
};

// Compact JSON text: {"status":200,"body":...}; the body's objects list their keys in byte order.
std::string write_bridge_response(const BridgeResponse& response);

}  // namespace talvo::shell

template <>
struct json::RecordTraits<talvo::shell::BridgeResponse> {
  using R = talvo::shell::BridgeResponse;
  static constexpr std::string_view name = "BridgeResponse";
  static constexpr auto fields = std::make_tuple(json::req("status", &R::status), json::req("body", &R::body));
};
