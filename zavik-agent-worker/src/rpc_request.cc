/*
 * Parses one host line into an RpcRequest and returns the rendered JSON read error on failure.
 */
#include "zavik/worker/rpc_request.h"

namespace zavik::worker {

std::expected<RpcRequest, std::string> parse_rpc_request(std::string_view line) {
  auto r = json::from_text<RpcRequest>(line);
  if (!r) return std::unexpected(r.error().render());
  return std::move(*r);
}

}  // namespace zavik::worker
