// LocalApiStartupDiagnostic: what the last start of the local API did (which runtime it chose,
// the paths that go with it, a progress or failure message for the user), shown by the
// diagnosis. A JSON record; its keys are written in field order.
//
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec.h"

namespace talvo::shell {

struct LocalApiStartupDiagnostic {
  std::string runtime_source;
  std::optional<std::string> sidecar_path;
  std::optional<std::string> resource_root;
  std::optional<std::string> log_path;
  std::string message;
  std::string checked_at;

  friend bool operator==(const LocalApiStartupDiagnostic&,
                         const LocalApiStartupDiagnostic&) = default;
};

// Values of runtime_source.
namespace runtime_source {
// External mode: nothing is started; the shell waits for the developer's API.
inline constexpr std::string_view kExplicitExternal = "explicit_external_dev_server";
// The sidecar named by TALVO_API_SIDECAR.
inline constexpr std::string_view kEnv = "env";
// The sidecar in the application's resource folder.
inline constexpr std::string_view kResourceDir = "resource_dir";
// The sidecar beside the shell's own executable (the word is the installed-app layout's).
inline constexpr std::string_view kInstalledApp = "windows_installed_app";
// The development Node server started with npm.
inline constexpr std::string_view kNodeDevServer = "node_dev_server";
}  // namespace runtime_source

// Appends the diagnostic's lines for the user to `lines`; nothing when there is none. The first
// line carries the message without a closing full stop ("。" or "."), as it goes on with "；来源：".
void format_startup_diagnostic(std::vector<std::string>& lines,
                               const std::optional<LocalApiStartupDiagnostic>& diagnostic);

}  // namespace talvo::shell

template <>
struct json::RecordTraits<talvo::shell::LocalApiStartupDiagnostic> {
  using D = talvo::shell::LocalApiStartupDiagnostic;
  static constexpr std::string_view name = "LocalApiStartupDiagnostic";
  static constexpr auto fields = std::make_tuple(
      json::req("runtimeSource", &D::runtime_source), json::opt("sidecarPath", &D::sidecar_path),
      json::opt("resourceRoot", &D::resource_root), json::opt("logPath", &D::log_path),
      json::req("message", &D::message), json::req("checkedAt", &D::checked_at));
};
