// Request frames: every accepted stdin line is one JSON-RPC request, RpcRequest with its
// RequestMeta. parse_rpc_request checks shape and types only; the router checks the values.
//
// Plain records and pure functions: any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.h"
#include "json/value.h"

namespace zavik::worker {

struct RequestMeta {
  std::string protocol_version;
  std::string auth_token;
  std::string worker_id;
  std::string request_id;
  std::optional<std::string> idempotency_key;
};

struct RpcRequest {
  std::string jsonrpc;  // never checked
  std::string id;
  std::string method;
  RequestMeta meta;
  json::Value params;  // null when absent
};

// The whole line as one request (object form, or array form in member order), with only
// white space around it. The error is the reader's text with its position.
std::expected<RpcRequest, std::string> parse_rpc_request(std::string_view line);

}  // namespace zavik::worker

template <>
struct json::RecordTraits<zavik::worker::RequestMeta> {
  using T = zavik::worker::RequestMeta;
  static constexpr std::string_view name = "RequestMeta";
  static constexpr auto fields = std::make_tuple(
      json::req("protocolVersion", &T::protocol_version),
      json::req("authToken", &T::auth_token), json::req("workerId", &T::worker_id),
      json::req("requestId", &T::request_id), json::opt("idempotencyKey", &T::idempotency_key));
};

template <>
struct json::RecordTraits<zavik::worker::RpcRequest> {
  using T = zavik::worker::RpcRequest;
  static constexpr std::string_view name = "RpcRequest";
  static constexpr auto fields = std::make_tuple(
      json::req("jsonrpc", &T::jsonrpc), json::req("id", &T::id), json::req("method", &T::method),
      json::req("meta", &T::meta), json::def("params", &T::params));
};
