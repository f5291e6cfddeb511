/*
 * Appends the last startup diagnostic to the caller's lines: a summary joining its message and
 * runtime source, then one line each for the sidecar path, resource root and log path that are
 * present.
 */
#include "talvo/shell/local_api_startup_diagnostic.h"

namespace talvo::shell {
namespace {

// The message without its own closing full stop: the line goes on after it.
std::string_view without_full_stop(std::string_view message) {
  // Strips one trailing stop, so "failed." becomes "failed" and "failed.." keeps one dot.
  for (std::string_view stop : {"\u3002", "."}) {
    if (message.ends_with(stop)) return message.substr(0, message.size() - stop.size());
  }
  return message;
}

}  // namespace

void format_startup_diagnostic(std::vector<std::string>& lines,
                               const std::optional<LocalApiStartupDiagnostic>& diagnostic) {
  if (!diagnostic) return;
  lines.push_back("最近一次内核启动尝试：" + std::string(without_full_stop(diagnostic->message)) +
                  "；来源：" + diagnostic->runtime_source + "。");
  if (diagnostic->sidecar_path) lines.push_back("sidecar 路径：" + *diagnostic->sidecar_path);
  if (diagnostic->resource_root) lines.push_back("资源目录：" + *diagnostic->resource_root);
  if (diagnostic->log_path) lines.push_back("sidecar 日志：" + *diagnostic->log_path);
}

}  // namespace talvo::shell
