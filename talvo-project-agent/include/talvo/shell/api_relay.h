// The steps the three bridge commands (api_bridge.h) are made of, each usable on its own so that
// tests and benchmarks can run one with a short time limit.
//
// A command first prepares (session token size, path check, its own local API client,
// readiness), then builds the signed request, then sends it with one of the three send
// functions. The time limits are arguments of the send functions; the commands pass the
// constants below. When a limit passes, the failure is that limit's deadline text whatever the
// client was doing at the time; a failure inside the limit (a refused connection, say) keeps
// its own text.
//
// Thread-safety: every function may run on any thread, any number at once; they share only the
// local API state inside the AppHandle, under its locks. A stream's sink is called on the
// thread that runs the stream, one event after the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/http_client.h"
#include "json/value.h"
#include "talvo/shell/api_bridge.h"
#include "talvo/shell/api_path.h"
#include "talvo/shell/bridge_response.h"
#include "talvo/shell/session_vault.h"  // the session token limit and its text
#include "talvo/shell/talvo_api_request.h"

namespace talvo::shell {

inline constexpr std::string_view kDownloadNeedsBodylessGet =
    "Desktop binary downloads require a bodyless GET request.";

inline constexpr std::chrono::seconds kStreamHeaderTimeLimit{15};
inline constexpr std::chrono::seconds kStreamErrorBodyTimeLimit{30};
inline constexpr std::chrono::seconds kDownloadTimeLimit{120};
inline constexpr std::uint64_t kDownloadBodyLimit = 134217728;

// What every command has once the request may go out.
struct PreparedRelay {
  ValidatedApiPath path;
  base::HttpClient client;  // the command's own, also used for the readiness probe
};

// Session token at most kSessionTokenLimit bytes, validate_api_path, build_local_api_client,
// ensure_local_api_ready (which may start the local API), in this order.
std::expected<PreparedRelay, std::string> prepare_local_api_relay(
    AppHandle& app, const TalvoApiRequest& request, const base::CancellationToken& token);

// The signed request for `method` (from parse_api_method) on the validated path: local_api_url,
// the URL still below "/api" once parsed, serialize_request_body, build_bridged_request,
// attach_json_body. Not sent.
std::expected<base::HttpRequest, std::string> build_relayed_request(
    AppHandle& app, const ValidatedApiPath& path, std::string_view method,
    const std::optional<json::Value>& body, const std::optional<std::string>& session_token);

// Sends and reads the answer within `limit` (sending, waiting, the whole body): every status
// but a redirect is passed on with its body read by read_json_response. Texts: "Local API
// request exceeded the {} second deadline", "Local API request failed: {}", the redirect
// refusal, and the body-reading texts.
std::expected<BridgeResponse, std::string> send_local_api_request(const base::HttpClient& client,
                                                                  base::HttpRequest request,
                                                                  std::chrono::seconds limit);

struct StreamTimeLimits {
  std::chrono::seconds headers = kStreamHeaderTimeLimit;        // from sending to the head
  std::chrono::seconds error_body = kStreamErrorBodyTimeLimit;  // reading an error's body
};

// Sends, requires a 2xx event-stream answer, and hands each event to `sink` in frame order
// until the body ends. The body itself has no time limit. Texts: "Local API stream did not
// return response headers within {} seconds", "Local API stream request failed: {}", the
// redirect refusal, an error status as "{message} (HTTP {status})" or "Local API stream error
// body exceeded the {} second deadline", "Local API stream returned an unexpected content type:
// {}", "Local API stream body read failed: {}", and the frame and event texts.
// Cancelling `stop` ends the stream at once in any phase (the connection is closed, nothing more
// reaches the sink), with the failure text of the phase it was in.
std::expected<void, std::string> send_local_api_stream(
    const base::HttpClient& client, base::HttpRequest request, const StreamSink& sink,
    StreamTimeLimits limits = {}, const base::CancellationToken& stop = base::CancellationToken());

// Sends and reads a 2xx body of at most kDownloadBodyLimit bytes within `limit`, whatever its
// content type. Texts: "Local API download exceeded the {} second deadline", "Local API download
// request failed: {}", the redirect refusal, the body-reading texts, and an error status as
// "{message} (HTTP {status})".
std::expected<std::vector<std::uint8_t>, std::string> send_local_api_download(
    const base::HttpClient& client, base::HttpRequest request,
    std::chrono::seconds limit = kDownloadTimeLimit);

}  // namespace talvo::shell
