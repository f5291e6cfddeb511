// The relay is not part of this build yet: every bridge command answers one error text, and
// nothing reaches the local API.
#include "talvo/shell/api_bridge.h"

namespace talvo::shell {

namespace {
constexpr std::string_view kRelayUnavailable = "The local API relay is not available in this build";
}  // namespace

std::expected<BridgeResponse, std::string> talvo_api_request(AppHandle&, TalvoApiRequest) {
  return std::unexpected(std::string(kRelayUnavailable));
}

std::expected<void, std::string> talvo_api_stream(AppHandle&, TalvoApiRequest, const StreamSink&) {
  return std::unexpected(std::string(kRelayUnavailable));
}

std::expected<std::vector<std::uint8_t>, std::string> talvo_api_download(AppHandle&,
                                                                         TalvoApiRequest) {
  return std::unexpected(std::string(kRelayUnavailable));
}

}  // namespace talvo::shell
