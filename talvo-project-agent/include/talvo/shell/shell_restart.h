// Restarting the shell into an installed update: the new version's shell is started on its own
// (a session of its own, the same standard streams), then the running one exits as the tray's
// quit does (the local API child stopped, exit code 0).
//
// Thread-safety: any thread; the exit runs on the loop thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/desktop/desktop_app.h"
#include "talvo/shell/app_handle.h"

namespace talvo::shell {

// Starts `program` with no arguments, not waited for; the error is the system's text.
std::expected<void, std::string> start_detached(const std::filesystem::path& program);

// After an update was installed: starts `shell`, then exits. When `shell` cannot be started the
// running shell stays and writes one line to stderr; the update takes effect at the next start.
void restart_shell(platform::DesktopApp& desktop, AppHandle& app,
                   const std::filesystem::path& shell);

}  // namespace talvo::shell
