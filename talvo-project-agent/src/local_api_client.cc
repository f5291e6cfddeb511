/*
 * Builds the HTTP client for the local API with environment proxies ignored and the local connect
 * timeout.
 */
#include "talvo/shell/local_api_client.h"

namespace talvo::shell {

std::expected<base::HttpClient, std::string> build_local_api_client() {
  auto client = base::HttpClient::create(
      {.use_environment_proxy = false, .connect_timeout = kLocalApiConnectTimeout});
  if (!client) return std::unexpected(std::string(kLocalApiClientFailed) + client.error().text);
  return std::move(*client);
}

}  // namespace talvo::shell
