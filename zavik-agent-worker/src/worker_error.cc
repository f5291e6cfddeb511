/*
 * Maps each worker error kind through a fixed table to a class word and a message, and wraps a
 * result or an error in a JSON-RPC 2.0 frame that is serialized to one string. Error frames carry
 * the class, a fixed code, the message and retryable set to false. raw_request_id recovers a
 * string id from a raw request line, so an error reply can still echo that id.
 */
#include "zavik/worker/worker_error.h"

#include <array>

#include "json/parse.h"
#include "json/writer.h"

namespace zavik::worker {
namespace {

struct KindText {
  std::string_view class_word;
  std::string_view message;
};

// Indexed by WorkerErrorKind.
constexpr std::array<KindText, 16> kKinds = {{
    {"invalid_binding", "project root is invalid"},
    {"invalid_binding", "session store must be outside the project root"},
    {"invalid_binding", "project root fingerprint does not match"},
    {"authentication_failed", "worker authentication failed"},
    {"incompatible_version", "worker protocol version is incompatible"},
    {"not_initialized", "worker has not been initialized"},
    {"wrong_project", "request project does not match worker scope"},
    {"invalid_request", "request was malformed: "},
    {"frame_too_large", "request frame exceeds the protocol limit"},
    {"duplicate_request", "request id has already been used"},
    {"session_capacity", "worker session capacity is exhausted"},
    {"duplicate_session", "session is already active"},
    {"session_budget", "session budget is invalid or exceeded"},
    {"session_store_error", ""},
    {"artifact_store_error", ""},
    {"model_configuration_error", "worker model configuration is invalid"},
}};

}  // namespace

// Indexes the table by the enum's numeric value, so the row order must follow WorkerErrorKind; the
// three binding rows share one class word.
std::string_view worker_error_class(WorkerErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].class_word;
}

// An invalid request appends e.text to row 7's prefix, giving "request was malformed: " plus the
// detail. The store and artifact rows have empty messages, so their e.text is returned alone.
// Every other kind uses its row's fixed message and ignores e.text.
std::string worker_error_message(const WorkerError& e) {
  switch (e.kind) {
    case WorkerErrorKind::InvalidRequest:
      return std::string(kKinds[7].message) + e.text;
    case WorkerErrorKind::Store:
    case WorkerErrorKind::Artifact:
      return e.text;
    default:
      return std::string(kKinds[static_cast<std::size_t>(e.kind)].message);
  }
}

std::string json_response_frame(std::string_view id, json::Value result) {
  json::Object frame;
  frame.insert("id", json::Value(id));
  frame.insert("jsonrpc", json::Value("2.0"));
  frame.insert("result", std::move(result));
  return json::to_string(json::Value(std::move(frame)));
}

std::string error_response_frame(const std::optional<std::string>& id, const WorkerError& e) {
  json::Object error;
  error.insert("class", json::Value(worker_error_class(e.kind)));
  error.insert("code", json::Value::from_i64(-32000));
  error.insert("message", json::Value(worker_error_message(e)));
  error.insert("retryable", json::Value(false));
  json::Object frame;
  frame.insert("error", json::Value(std::move(error)));
  frame.insert("id", id ? json::Value(*id) : json::Value(nullptr));
  frame.insert("jsonrpc", json::Value("2.0"));
  return json::to_string(json::Value(std::move(frame)));
}

// Here the id is required, and both the code -32010 and the message are fixed, so only the class
// varies with the failure.
std::string run_failure_frame(std::string_view id, std::string_view class_word) {
  json::Object error;
  error.insert("class", json::Value(class_word));
  error.insert("code", json::Value::from_i64(-32010));
  error.insert("message", json::Value("agent run failed"));
  error.insert("retryable", json::Value(false));
  json::Object frame;
  frame.insert("error", json::Value(std::move(error)));
  frame.insert("id", json::Value(id));
  frame.insert("jsonrpc", json::Value("2.0"));
  return json::to_string(json::Value(std::move(frame)));
}

// A non-string id, a missing id or unparsable JSON all give nullopt, which error_response_frame
// writes as null.
std::optional<std::string> raw_request_id(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  const json::Value* id = v->get("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::move(v->get("id")->as_string());
}

}  // namespace zavik::worker
