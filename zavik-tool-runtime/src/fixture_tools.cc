/*
 * Implements a fixture tool that either echoes the given text or reports a fixed failure, so the
 * runtime can be exercised without a real tool. Arguments are parsed strictly into a text and an
 * optional fail flag. The tool function checks cancellation, the tool name and the arguments
 * before it builds its output. The executor class forwards every call to that function and ignores
 * the call context.
 */
#include "zavik/tools/fixture_tools.h"

#include <utility>

namespace zavik::tools {

json::ReadResult<FixtureArguments> read_fixture_arguments(json::Value value) {
  // Anything other than an object is left to the generic reader for FixtureArguments.
  if (!value.is_object()) return json::from_value<FixtureArguments>(std::move(value));
  // The object form refuses members it does not know, so a misspelt `fail` cannot silently
  // turn a requested failure into an echo. Members are looked at in the value's key order and
  // the first problem wins.
  FixtureArguments arguments;
  // Tracks whether `text` appeared, because `fail` may be omitted and then keeps its default,
  // while `text` may not be omitted.
  bool has_text = false;
  for (auto& [key, member] : value.as_object()) {
    if (key == "text") {
      auto text = json::from_value<std::string>(std::move(member));
      if (!text) return std::unexpected(std::move(text.error()));
      arguments.text = std::move(*text);
      has_text = true;
    } else if (key == "fail") {
      auto fail = json::from_value<bool>(std::move(member));
      if (!fail) return std::unexpected(std::move(fail.error()));
      arguments.fail = *fail;
    } else {
      return std::unexpected(json::ReadError{"unknown field `" + key + "`, expected `text` or `fail`", std::nullopt});
    }
  }
  if (!has_text) return std::unexpected(json::missing_field("text"));
  return arguments;
}

std::expected<runtime::ToolOutput, runtime::ToolError> run_fixture_tool(const runtime::ToolCall& call,
                                                                        const base::CancellationToken& step) {
  // Checks run in this order, so a cancelled step reports cancellation even for a wrong tool name
  // or bad arguments.
  if (step.is_cancelled()) return std::unexpected(runtime::ToolError::cancelled());
  if (call.tool_name != kFixtureToolName) return std::unexpected(runtime::ToolError::unavailable(call.tool_name));
  auto arguments = read_fixture_arguments(call.arguments);
  if (!arguments) return std::unexpected(runtime::ToolError::invalid_arguments(arguments.error().message));
  runtime::ToolOutput output;
  // A requested failure ignores the text and returns the fixed failure content marked as an error.
  if (arguments->fail) {
    output.content = std::string(kFixtureFailureContent);
    output.is_error = true;
  } else {
    output.content = std::move(arguments->text);
  }
  return output;
}

// Reports no classes for any tool name.
std::optional<runtime::ToolClasses> FixtureToolExecutor::tool_classes(std::string_view /*tool_name*/) const {
  return std::nullopt;
}

std::expected<runtime::ToolOutput, runtime::ToolError> FixtureToolExecutor::execute(
    const runtime::ToolCall& call, const runtime::ToolCallContext& /*context*/,
    const base::CancellationToken& step) const {
  return run_fixture_tool(call, step);
}

}  // namespace zavik::tools
