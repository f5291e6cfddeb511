// The shell's start-up on a desktop backend.
//
// run_desktop_shell, the body of main:
//   1. the backend as given (its defaults);
//   2. the dialog plugin;
//   3. the command dispatcher, the window-event hook and the setup hook registered;
//   4. the application context built on its own thread (create_app_context), joined at once;
//   5. the application built from the context (the backend runs desktop_setup inside the build)
//      and its event loop run; an exit ends the process from inside the loop;
//   6. when any step of the build fails: the local API child is stopped, and stderr gets
//      "error while running Talvo Project Agent desktop shell: " and the error; the result is
//      then kFatalExitCode.
//
// desktop_setup, in order: the updater plugin (its settings from the context; the version the
// shell runs from finishes an update that switched to it); the launch-at-login plugin (no extra arguments);
// launch at login turned on (the result ignored); the tray menu ("show", "quit"); the tray icon
// (tooltip, menu, no menu on a left click, the default window icon when there is one); the
// local API started. A failure of the first two, the menu or the icon ends setup with that
// error; a failure to start the local API writes one line to stderr and setup goes on.
//
// Thread-safety: run on the main thread; desktop_setup runs on the loop thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/desktop/desktop_app.h"
#include "talvo/shell/app_context.h"
#include "talvo/shell/app_handle.h"
#include "talvo/shell/updater_plugin.h"

namespace talvo::shell {

inline constexpr std::string_view kDesktopFatalMessage =
    "error while running Talvo Project Agent desktop shell";
inline constexpr std::string_view kLocalApiStartFailed =
    "Desktop startup failed to start local API: ";
// The status of a program that ended on a fatal error.
inline constexpr int kFatalExitCode = 101;

// What the backend is built from: identity, windows, the icon and the command access policy
// (which `context` keeps; it must outlive the application).
platform::DesktopConfig desktop_config(const AppContext& context);

// Changes the updater's settings after they were read from the context; for test builds only
// (a test authority, a test server), empty in the program.
using UpdaterAdjustment = std::function<void(UpdaterSettings&)>;

std::expected<void, std::string> desktop_setup(platform::DesktopApp& desktop, AppHandle& app,
                                               const AppContext& context,
                                               const UpdaterAdjustment& adjust_updater = {});

// Makes the application context in step 4; empty: create_app_context over the embedded UI.
using AppContextFactory = std::function<AppContext()>;

// Steps 1 to 6. Returns kFatalExitCode after a failed build; otherwise only when the backend's
// exit action returns (a test's), with the exit code, once every command task has ended.
int run_desktop_shell(platform::DesktopApp& desktop, AppHandle& app,
                      AppContextFactory make_context = {},
                      UpdaterAdjustment adjust_updater = {});

}  // namespace talvo::shell
