// ToolDescriptor: the description of one tool the worker may run, as the model configuration's
// "tools" list gives it. Read only, from a JSON value (object or array form); its fields travel
// onwards one by one, so it has no writer of its own.
//
// Thread safety: a plain value; the readers are stateless and any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/tool_enums.h"

namespace zavik::runtime {

struct ToolDescriptor {
  std::string tool_id;
  std::string version;
  json::Value input_schema;
  json::Value output_schema;
  ToolSideEffect side_effect = ToolSideEffect::ReadOnly;
  ToolIdempotency idempotency = ToolIdempotency::Intrinsic;
  ToolRecovery recovery = ToolRecovery::RetrySameKey;
  ToolCancellation cancellation = ToolCancellation::Cooperative;
  std::optional<std::string> concurrency_group;
  std::optional<std::string> credential_scope;
  ToolApprovalClass approval_class = ToolApprovalClass::Routine;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> compensation;
};

}  // namespace zavik::runtime

template <>
struct json::RecordTraits<zavik::runtime::ToolDescriptor> {
  using T = zavik::runtime::ToolDescriptor;
  static constexpr std::string_view name = "ToolDescriptor";
  static constexpr auto fields = std::make_tuple(
      json::req("toolId", &T::tool_id),
      json::req("version", &T::version),
      json::req("inputSchema", &T::input_schema),
      json::req("outputSchema", &T::output_schema),
      json::req("sideEffect", &T::side_effect),
      json::req("idempotency", &T::idempotency),
      json::req("recovery", &T::recovery),
      json::req("cancellation", &T::cancellation),
      json::opt("concurrencyGroup", &T::concurrency_group),
      json::opt("credentialScope", &T::credential_scope),
      json::req("approvalClass", &T::approval_class),
      json::req("timeoutMs", &T::timeout_ms),
      json::opt("compensation", &T::compensation));
};

namespace zavik::runtime {

// Both consume the value. A list read fails on its first bad element and keeps nothing.
json::ReadResult<ToolDescriptor> read_tool_descriptor(json::Value value);
json::ReadResult<std::vector<ToolDescriptor>> read_tool_descriptor_list(json::Value value);

}  // namespace zavik::runtime
