// The HTTP client of every local-API exchange (health probes, relayed requests, streams and
// downloads): the shared base::HttpClient set up for the loopback sidecar. It never follows a
// redirect, ignores every proxy setting (http_proxy and friends would otherwise route loopback
// traffic elsewhere), and gives up connecting after 3 seconds; each request sets its own overall
// time limit.
//
// Thread-safety: building is stateless; the client may be shared by any number of threads.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/http_client.h"

namespace talvo::shell {

inline constexpr std::chrono::milliseconds kLocalApiConnectTimeout{3000};
inline constexpr std::string_view kLocalApiClientFailed =
    "Unable to create the local API HTTP client: ";

std::expected<base::HttpClient, std::string> build_local_api_client();

}  // namespace talvo::shell
