/*
 * Checks the startup diagnostic record in two ways: its JSON form and format_startup_diagnostic,
 * which appends readable lines to a caller's vector. The JSON form keeps field order, writes
 * absent paths as null and parses back to an equal record. The formatting tests show four things.
 * No diagnostic appends nothing. Each optional path adds its own line only when present, in the
 * order sidecar, resource root, log. A trailing full stop on the message is dropped before the
 * source is added.
 */
#include "talvo/shell/local_api_startup_diagnostic.h"

#include <gtest/gtest.h>

namespace talvo::shell {
namespace {

TEST(LocalApiStartupDiagnostic, JsonKeysInFieldOrderWithAbsentPathsAsNull) {
  LocalApiStartupDiagnostic full{
      "env", "/opt/s", "/opt", "/logs/s.log", "准备启动 packaged API sidecar。", "unix:5"};
  EXPECT_EQ(
      json::to_text(full),
      R"({"runtimeSource":"env","sidecarPath":"/opt/s","resourceRoot":"/opt",)"
      R"("logPath":"/logs/s.log","message":"准备启动 packaged API sidecar。","checkedAt":"unix:5"})");
  LocalApiStartupDiagnostic bare{
      "explicit_external_dev_server", std::nullopt, std::nullopt, std::nullopt, "m", "unix:0"};
  EXPECT_EQ(json::to_text(bare),
            R"({"runtimeSource":"explicit_external_dev_server","sidecarPath":null,)"
            R"("resourceRoot":null,"logPath":null,"message":"m","checkedAt":"unix:0"})");
  // Round trip: parsing the produced text gives a record equal to the original, so the reader
  // accepts exactly the keys the writer emits.
  EXPECT_EQ(json::from_text<LocalApiStartupDiagnostic>(json::to_text(full)), full);
}

TEST(LocalApiStartupDiagnostic, FormatsOnlyWhatIsThere) {
  std::vector<std::string> lines = {"earlier"};
  // An absent diagnostic leaves existing lines in place rather than clearing them.
  format_startup_diagnostic(lines, std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{"earlier"});

  // Only the resource root is set, so only its line follows the summary line, which ends with the
  // source and a full stop.
  format_startup_diagnostic(lines, LocalApiStartupDiagnostic{"node_dev_server", std::nullopt,
                                                             "/repo", std::nullopt, "M", "unix:1"});
  EXPECT_EQ(lines,
            (std::vector<std::string>{"earlier", "最近一次内核启动尝试：M；来源：node_dev_server。",
                                      "资源目录：/repo"}));
  lines.clear();
  format_startup_diagnostic(lines,
                            LocalApiStartupDiagnostic{"env", "/s", "/r", "/l", "M", "unix:1"});
  EXPECT_EQ(lines,
            (std::vector<std::string>{"最近一次内核启动尝试：M；来源：env。", "sidecar 路径：/s",
                                      "资源目录：/r", "sidecar 日志：/l"}));
}

// A message that ends a sentence of its own loses that full stop: the line goes on after it.
TEST(LocalApiStartupDiagnostic, MessageFullStopIsNotDoubled) {
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"准备启动 packaged API sidecar。", "最近一次内核启动尝试：准备启动 packaged API sidecar；来源：env。"},
      {"准备启动开发期 Node API：npm run server。",
       "最近一次内核启动尝试：准备启动开发期 Node API：npm run server；来源：env。"},
      {"Failed to start packaged API sidecar: No such file or directory.",
       "最近一次内核启动尝试：Failed to start packaged API sidecar: No such file or "
       "directory；来源：env。"},
      {"Local API process exited before becoming healthy: exit code: 3",
       "最近一次内核启动尝试：Local API process exited before becoming healthy: exit code: "
       "3；来源：env。"},
      {"。", "最近一次内核启动尝试：；来源：env。"},
  };
  // Every case uses source env and no paths, so exactly one line is expected. Both the ideographic
  // and the ASCII full stop are stripped. A message with no trailing stop is kept whole, and a
  // message that is only a stop leaves an empty slot before the source.
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    format_startup_diagnostic(
        lines, LocalApiStartupDiagnostic{"env", std::nullopt, std::nullopt, std::nullopt,
                                         c.message, "unix:1"});
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.message;
  }
}

}  // namespace
}  // namespace talvo::shell
