/*
 * Serializes a bridge response to JSON text through the json writer.
 */
#include "talvo/shell/bridge_response.h"

namespace talvo::shell {

std::string write_bridge_response(const BridgeResponse& response) { return json::to_text(response); }

}  // namespace talvo::shell
