// The fixture tools: the ToolExecutor the worker pairs with the fixture model when it runs
// without a model configuration. It serves one built-in tool, "fixture_read", entirely inside
// the worker: it echoes its `text` argument, or reports a failure when `fail` is true. No
// grant, policy, approval, host request or lifecycle is involved.
//
// Thread-safety: stateless; any number of calls may run at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/cancellation.h"
#include "json/codec.h"
#include "json/value.h"
#include "zavik/runtime/tool_executor.h"

namespace zavik::tools {

inline constexpr std::string_view kFixtureToolName = "fixture_read";
inline constexpr std::string_view kFixtureFailureContent = "fixture tool requested failure";

// The arguments of "fixture_read": an object with `text` (required) and `fail` (optional,
// false when absent) and no other member, or an array of one or two elements in that order.
struct FixtureArguments {
  std::string text;
  bool fail = false;
};

// Reads the arguments (consuming the value). An object member other than `text` and `fail` is
// refused with "unknown field `<key>`, expected `text` or `fail`"; the other refusals are the
// record reader's messages.
json::ReadResult<FixtureArguments> read_fixture_arguments(json::Value value);

// Runs one call: Cancelled when `step` has already fired (before anything else is read);
// Unavailable (detail: the name) for any tool but "fixture_read"; InvalidArguments (detail: the
// reader's message) for unreadable arguments; otherwise the echoed text, or the failure content
// with the error flag when `fail` is true. No structured result, no lifecycle; the schema's
// length limit is not enforced here.
std::expected<runtime::ToolOutput, runtime::ToolError> run_fixture_tool(const runtime::ToolCall& call,
                                                                        const base::CancellationToken& step);

class FixtureToolExecutor final : public runtime::ToolExecutor {
 public:
  // Always none: the fixture tool has no configured classes.
  std::optional<runtime::ToolClasses> tool_classes(std::string_view tool_name) const override;
  // run_fixture_tool; the context is not used.
  std::expected<runtime::ToolOutput, runtime::ToolError> execute(const runtime::ToolCall& call,
                                                                 const runtime::ToolCallContext& context,
                                                                 const base::CancellationToken& step) const override;
};

}  // namespace zavik::tools

template <>
struct json::RecordTraits<zavik::tools::FixtureArguments> {
  using R = zavik::tools::FixtureArguments;
  static constexpr std::string_view name = "FixtureArguments";
  static constexpr auto fields = std::make_tuple(json::req("text", &R::text), json::def("fail", &R::fail));
};
