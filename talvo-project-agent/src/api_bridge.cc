/*
 * Implements the three bridge commands of the web UI on top of the relay functions. Each one
 * prepares a relay (session token size, path validation, a local API client, a ready local API),
 * builds the relayed request from the validated path and hands it to the matching sender. The
 * request and the download pass a token that is never cancelled and end only by their time limits;
 * the stream passes the page's token, so a closed page ends it.
 */
#include "talvo/shell/api_bridge.h"

#include "talvo/shell/api_relay.h"
#include "talvo/shell/bridge_signing.h"

namespace talvo::shell {
namespace {

// True only for exactly three letters g, e, t in any ASCII case: "get" and "GeT" pass, "GET " and
// "gets" do not.
bool is_get_in_any_case(std::string_view method) {
  if (method.size() != 3) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return lower(method[0]) == 'g' && lower(method[1]) == 'e' && lower(method[2]) == 't';
}

}  // namespace

std::expected<BridgeResponse, std::string> talvo_api_request(AppHandle& app,
                                                             TalvoApiRequest request) {
  // The commands have no cancel of their own: a relay ends by its time limit.
  const base::CancellationToken never;
  auto prepared = prepare_local_api_relay(app, request, never);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // Chosen from the decoded path: "/api/workbench/chat", "/api/tasks/intake" and any
  // "/api/projects/.../chat" get kChatTimeLimit, every other path kDefaultTimeLimit.
  const std::chrono::seconds limit = api_request_time_limit(prepared->path.path);
  // The method is looked at only now, after readiness: a bad one still starts the local API.
  auto method = parse_api_method(request.method);
  if (!method) return std::unexpected(std::move(method).error());
  auto built =
      build_relayed_request(app, prepared->path, *method, request.body, request.session_token);
  if (!built) return std::unexpected(std::move(built).error());
  return send_local_api_request(prepared->client, std::move(*built), limit);
}

std::expected<void, std::string> talvo_api_stream(AppHandle& app, TalvoApiRequest request,
                                                  const StreamSink& sink,
                                                  const base::CancellationToken& page_gone) {
  // page_gone is handed to the readiness check as well as to the sender, so it can end the wait
  // for the local API too.
  auto prepared = prepare_local_api_relay(app, request, page_gone);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto method = parse_api_method(request.method);
  if (!method) return std::unexpected(std::move(method).error());
  auto built =
      build_relayed_request(app, prepared->path, *method, request.body, request.session_token);
  if (!built) return std::unexpected(std::move(built).error());
  // The empty braces give the default StreamTimeLimits, which time the header phase and an error
  // body but not the event body.
  return send_local_api_stream(prepared->client, std::move(*built), sink, {}, page_gone);
}

std::expected<std::vector<std::uint8_t>, std::string> talvo_api_download(AppHandle& app,
                                                                         TalvoApiRequest request) {
  // Before anything else: nothing is checked, started or sent for another kind of request.
  if (!is_get_in_any_case(request.method) || (request.body && !request.body->is_null())) {
    return std::unexpected(std::string(kDownloadNeedsBodylessGet));
  }
  const base::CancellationToken never;
  auto prepared = prepare_local_api_relay(app, request, never);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto built =
      build_relayed_request(app, prepared->path, "GET", std::nullopt, request.session_token);
  if (!built) return std::unexpected(std::move(built).error());
  return send_local_api_download(prepared->client, std::move(*built));
}

}  // namespace talvo::shell
