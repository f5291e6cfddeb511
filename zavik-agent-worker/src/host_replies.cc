/*
 * Routes the host's reply methods to the bridge. answer_host_reply validates each method's
 * parameters and turns a missing or mistyped one into an invalid-request error. It wraps the
 * bridge's boolean outcome in an object with an accepted member, so a reply for an unknown or
 * mismatched request is answered with accepted false rather than an error.
 */
#include "zavik/worker/host_replies.h"

#include <string>
#include <utility>

#include "zavik/runtime/tool_output.h"

namespace zavik::worker {
namespace {

// A text parameter: a member of an object `params` whose value is a string.
const std::string* text_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.get(key);
  return (v != nullptr && v->is_string()) ? &v->as_string() : nullptr;
}

std::unexpected<WorkerError> required(std::string_view key) {
  return std::unexpected(WorkerError::invalid_request(std::string(key) + " is required"));
}

json::Value accepted(bool taken) {
  json::Object result;
  result.insert("accepted", json::Value(taken));
  return json::Value(std::move(result));
}

}  // namespace

bool is_host_reply_method(std::string_view method) {
  return method == "approval.resolve" || method == "leaf.result" || method == "leaf.cancelled" ||
         method == "credential.result";
}

std::expected<json::Value, WorkerError> answer_host_reply(HostBridge* bridge, std::string_view method,
                                                          const json::Value& params) {
  // With no bridge, every reply method fails with a model-configuration error.
  if (bridge == nullptr) return std::unexpected(WorkerErrorKind::ModelConfiguration);

  if (method == "approval.resolve") {
    const std::string* approval_id = text_param(params, "approvalId");
    if (approval_id == nullptr) return required("approvalId");
    const std::string* decision = text_param(params, "decision");
    if (decision == nullptr) return required("decision");
    // Only these two exact strings are valid decisions.
    if (*decision != "approve" && *decision != "reject") {
      return std::unexpected(WorkerError::invalid_request("decision must be approve or reject"));
    }
    return accepted(bridge->resolve_approval(
        *approval_id, *decision == "approve" ? ApprovalDecision::Approve : ApprovalDecision::Reject));
  }

  // Every method past approval.resolve needs a string requestId, and it is checked before the
  // method is told apart.
  const std::string* request_id = text_param(params, "requestId");
  if (request_id == nullptr) return required("requestId");
  if (method == "leaf.result") {
    const json::Value* output_value = params.get("output");
    if (output_value == nullptr) return required("output");
    // Any present value, null included, is read as the tool's output.
    auto output = runtime::read_tool_output(*output_value);
    if (!output) return std::unexpected(WorkerError::invalid_request(output.error().render()));
    return accepted(bridge->deliver_leaf_result(*request_id, params, std::move(*output)));
  }
  if (method == "leaf.cancelled") return accepted(bridge->acknowledge_leaf_cancel(*request_id, params));
  // Any method not matched above is handled as credential.result, so only names passing
  // is_host_reply_method should reach this function.
  return accepted(bridge->deliver_credential_result(*request_id, params));
}

}  // namespace zavik::worker
