// The three bridge commands, as functions that need no desktop: each relays one TalvoApiRequest
// to the local API and answers with its result or one error text. The command surface decodes
// their arguments and hands the web UI's `onEvent` channel to talvo_api_stream as its sink,
// with the channel's page token, so that a stream lives no longer than the page that asked.
//
// Thread-safety: each call runs on its own task thread; calls may run concurrently and share
// only the local API state inside the AppHandle, under its locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/bridge_response.h"
#include "talvo/shell/talvo_api_request.h"

namespace talvo::shell {

// Takes one stream event as a JSON text; fails when it cannot be delivered (the page has gone).
using StreamSink = std::function<std::expected<void, std::string>(std::string json_text)>;

// The relayed answer: its status and body.
std::expected<BridgeResponse, std::string> talvo_api_request(AppHandle& app,
                                                             TalvoApiRequest request);
// Relays the server-sent events into `sink` in order; nothing once the stream has ended. When
// `page_gone` is cancelled (the page that owns the sink has gone, or the shell is exiting) the
// stream ends at once, wherever it is: the readiness wait, the request, or the body, whose
// connection is closed; nothing reaches the sink afterwards.
std::expected<void, std::string> talvo_api_stream(
    AppHandle& app, TalvoApiRequest request, const StreamSink& sink,
    const base::CancellationToken& page_gone = base::CancellationToken());
// The body of a bodyless GET, as bytes.
std::expected<std::vector<std::uint8_t>, std::string> talvo_api_download(AppHandle& app,
                                                                         TalvoApiRequest request);

}  // namespace talvo::shell
