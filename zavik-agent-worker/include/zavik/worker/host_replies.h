// The four requests by which the host answers the worker's own requests: approval.resolve,
// leaf.result, leaf.cancelled and credential.result. Each reads the parameters it needs, in
// order (the first missing or invalid one is an invalid_request error with its text, and no
// handler runs), hands the answer to the HostBridge's reply handler, and answers
// {"accepted": the handler's boolean}. An unknown or stale id is answered false, never with an
// error.
//
// Called by the request router on the request loop, one request at a time.
#pragma once

#include <expected>
#include <string_view>

#include "json/value.h"
#include "zavik/worker/host_bridge.h"
#include "zavik/worker/worker_error.h"

namespace zavik::worker {

// True for the four method names above.
bool is_host_reply_method(std::string_view method);

// The result object of one of the four methods. Without a bridge every one of them is refused
// with model_configuration_error before any parameter is read.
std::expected<json::Value, WorkerError> answer_host_reply(HostBridge* bridge, std::string_view method,
                                                          const json::Value& params);

}  // namespace zavik::worker
