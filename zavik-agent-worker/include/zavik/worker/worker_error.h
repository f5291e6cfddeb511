// WorkerError: every refusal of a request line, every failed start-up check and every failure
// the request path reports to the host. Each kind has one fixed display text and one wire class
// word; the table of both sits in worker_error.cc. Also the two reply frames (result and error)
// and the request id that an error reply carries.
//
// Plain values and pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace zavik::worker {

// The ordinal indexes the class table; keep the order.
enum class WorkerErrorKind : std::uint8_t {
  ProjectRootInvalid = 0,
  StoreInsideProjectRoot = 1,
  RootFingerprintMismatch = 2,
  AuthenticationFailed = 3,
  IncompatibleVersion = 4,
  NotInitialized = 5,
  WrongProject = 6,
  InvalidRequest = 7,  // carries a text
  FrameTooLarge = 8,
  DuplicateRequest = 9,
  SessionCapacity = 10,
  DuplicateSession = 11,
  SessionBudgetExceeded = 12,
  Store = 13,     // carries the store error's own text
  Artifact = 14,  // carries the artifact error's own text
  ModelConfiguration = 15,
};

struct WorkerError {
  WorkerErrorKind kind;
  std::string text;  // only for InvalidRequest, Store and Artifact

  WorkerError(WorkerErrorKind k) : kind(k) {}  // NOLINT: kinds convert implicitly
  WorkerError(WorkerErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  static WorkerError invalid_request(std::string text) {
    return {WorkerErrorKind::InvalidRequest, std::move(text)};
  }
  static WorkerError store(std::string store_error_text) {
    return {WorkerErrorKind::Store, std::move(store_error_text)};
  }
  static WorkerError artifact(std::string artifact_error_text) {
    return {WorkerErrorKind::Artifact, std::move(artifact_error_text)};
  }
  bool operator==(const WorkerError&) const = default;
};

// The display text: "request was malformed: " + text for InvalidRequest, the carried text for
// Store and Artifact, the fixed sentence otherwise.
std::string worker_error_message(const WorkerError& e);
// The lower_snake_case class word on the wire.
std::string_view worker_error_class(WorkerErrorKind kind);

// {"id":id,"jsonrpc":"2.0","result":result}, compact, keys in byte order.
std::string json_response_frame(std::string_view id, json::Value result);
// {"error":{"class":..,"code":-32000,"message":..,"retryable":false},"id":id|null,"jsonrpc":"2.0"}
std::string error_response_frame(const std::optional<std::string>& id, const WorkerError& e);
// The reply of a session run that failed: code -32010, the run error's class and the fixed
// message "agent run failed" (the error's own text goes to stderr only).
std::string run_failure_frame(std::string_view id, std::string_view class_word);

// The id of an error reply: the "id" member of the line read as a JSON object when it is a
// string; none otherwise (not JSON, not an object, no id, id not a string).
std::optional<std::string> raw_request_id(std::string_view line);

}  // namespace zavik::worker
