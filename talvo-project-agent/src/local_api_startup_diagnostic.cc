#include "talvo/shell/local_api_startup_diagnostic.h"

namespace talvo::shell {

void format_startup_diagnostic(std::vector<std::string>& lines,
                               const std::optional<LocalApiStartupDiagnostic>& diagnostic) {
  if (!diagnostic) return;
  lines.push_back("最近一次内核启动尝试：" + diagnostic->message + "；来源：" +
                  diagnostic->runtime_source + "。");
  if (diagnostic->sidecar_path) lines.push_back("sidecar 路径：" + *diagnostic->sidecar_path);
  if (diagnostic->resource_root) lines.push_back("资源目录：" + *diagnostic->resource_root);
  if (diagnostic->log_path) lines.push_back("sidecar 日志：" + *diagnostic->log_path);
}

}  // namespace talvo::shell
