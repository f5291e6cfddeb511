// The fixture tool "fixture_read": what it echoes and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "zavik/tools/fixture_tools.h"

namespace zavik::tools {
namespace {

// Every call uses the id "call_1"; arguments that fail to parse fail the test and fall back to a
// default Value.
runtime::ToolCall call(std::string tool, std::string_view arguments) {
  auto value = json::parse(arguments);
  EXPECT_TRUE(value.has_value()) << arguments;
  return runtime::ToolCall{"call_1", std::move(tool), value ? *value : json::Value()};
}

struct Outcome {
  std::string text;  // the content, or the error's display text
  bool is_error;
};

// Whether the executor returns a ToolError or an output flagged is_error, only the text and the
// flag are compared; every successful output is also checked to carry no structured value and no
// lifecycle entries.
Outcome outcome(const std::expected<runtime::ToolOutput, runtime::ToolError>& result) {
  if (!result) return {runtime::format_tool_error(result.error()), true};
  EXPECT_FALSE(result->structured.has_value());
  EXPECT_TRUE(result->lifecycle.empty());
  return {result->content, result->is_error};
}

TEST(FixtureToolTest, EchoesOrRefuses) {
  const std::string long_text(10000, 'x');
  struct Case {
    std::string tool;
    std::string arguments;
    std::string text;
    bool is_error;
  };
  // Arguments come as an object or as a positional array [text, fail]; fail is optional, field
  // names are case-sensitive, unknown fields are refused, and 10000 characters of text come back
  // whole.
  const std::vector<Case> cases = {
      {"fixture_read", R"({"text":"fixture evidence"})", "fixture evidence", false},
      {"fixture_read", R"({"text":"x","fail":false})", "x", false},
      {"fixture_read", R"({"fail":true,"text":"x"})", "fixture tool requested failure", true},
      {"fixture_read", R"(["only"])", "only", false},
      {"fixture_read", R"(["t",true])", "fixture tool requested failure", true},
      {"fixture_read", "{\"text\":\"" + long_text + "\"}", long_text, false},
      {"fixture_read", R"({"text":"x","extra":1})",
       "tool arguments are invalid: unknown field `extra`, expected `text` or `fail`", true},
      {"fixture_read", R"({"Fail":true,"text":"x"})",
       "tool arguments are invalid: unknown field `Fail`, expected `text` or `fail`", true},
      // Members are read in key order: the first problem wins.
      {"fixture_read", R"({"zzz":1,"fail":"yes"})",
       "tool arguments are invalid: invalid type: string \"yes\", expected a boolean", true},
      {"fixture_read", R"({"aaa":1})", "tool arguments are invalid: unknown field `aaa`, expected `text` or `fail`",
       true},
      {"fixture_read", R"({"fail":true})", "tool arguments are invalid: missing field `text`", true},
      {"fixture_read", R"({"text":5})", "tool arguments are invalid: invalid type: integer `5`, expected a string",
       true},
      {"fixture_read", "[]",
       "tool arguments are invalid: invalid length 0, expected struct FixtureArguments with 2 elements", true},
      {"fixture_read", R"(["a",false,1])",
       "tool arguments are invalid: invalid length 3, expected fewer elements in array", true},
      {"fixture_read", "null", "tool arguments are invalid: invalid type: null, expected struct FixtureArguments",
       true},
      {"shell", R"({"text":"x"})", "tool is unavailable: shell", true},
      {"Fixture_read", R"({"text":"x"})", "tool is unavailable: Fixture_read", true},
  };
  FixtureToolExecutor executor;
  for (const Case& c : cases) {
    // The trace is cut to 60 characters, so the long_text case does not flood the failure message.
    SCOPED_TRACE(c.arguments.substr(0, 60));
    // Each call gets an empty context and a fresh, uncancelled token.
    const Outcome got = outcome(executor.execute(call(c.tool, c.arguments), runtime::ToolCallContext{},
                                                 base::CancellationToken()));
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.is_error, c.is_error);
  }
}

TEST(FixtureToolTest, ACancelledCallReadsNothing) {
  base::CancellationToken cancelled;
  cancelled.cancel();
  // "shell" with "[]" would otherwise be an unavailable tool; cancellation is reported before the
  // tool name or arguments are looked at.
  auto result = run_fixture_tool(call("shell", "[]"), cancelled);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(runtime::format_tool_error(result.error()), "tool execution was cancelled");
}

TEST(FixtureToolTest, HasNoToolClasses) {
  FixtureToolExecutor executor;
  // No tool classes come back, not even for the one tool the executor runs, nor for an empty id.
  EXPECT_FALSE(executor.tool_classes("fixture_read").has_value());
  EXPECT_FALSE(executor.tool_classes("").has_value());
}

}  // namespace
}  // namespace zavik::tools
