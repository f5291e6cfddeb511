// The host handshake (`initialize`) and the `health` report.
//
// validate_handshake checks the params' `host` and `scope` objects against the configuration;
// the two result builders make the reply objects. Pure functions over their arguments.
#pragma once

#include <expected>

#include "json/value.h"
#include "zavik/worker/worker_error.h"
#include "zavik/worker/worker_state.h"

namespace zavik::worker {

inline constexpr std::string_view kProtocolVersion = "zavik.agent/v1";
inline constexpr std::string_view kWorkerVersion = "0.1.0";
inline constexpr std::string_view kSchemaVersion = "4";
inline constexpr std::string_view kSystemProjectId = "__system__";

std::expected<void, WorkerError> validate_handshake(const json::Value& params,
                                                    const WorkerConfig& config);
json::Value initialize_result(const WorkerState& state);
json::Value health_result(const WorkerState& state);

}  // namespace zavik::worker
