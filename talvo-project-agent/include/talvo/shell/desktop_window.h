// The shell's window and tray behaviour. Closing the main window only hides it: the program,
// the tray icon and the local API child keep running. The tray's "show" item, or a left click
// (press and release alike) or double click on the tray icon, shows and focuses the window; its
// menu opens on the right button only. The tray's "quit" item and the talvo_background_exit
// command stop the local API child, then end the program with code 0.
//
// Thread-safety: the handlers run on the event loop's thread; exit_application may also run on
// a command thread (the child's own lock keeps two stops apart).
#pragma once

#include <string_view>

#include "platform/desktop/desktop_app.h"
#include "talvo/shell/app_handle.h"

namespace talvo::shell {

inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayShowText = "打开 Zavik";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr std::string_view kTrayQuitText = "完全退出";
inline constexpr std::string_view kTrayTooltip = "Zavik background agent";
inline constexpr int kOrderlyExitCode = 0;

// The window-event hook: a close request is prevented and the window hidden (a failure to hide
// is ignored); every other event is ignored.
void on_main_window_event(platform::DesktopApp& desktop, std::string_view label,
                          platform::WindowEvent& event);

// Shows the main window, then gives it the focus; nothing when there is no main window. Either
// step may fail without stopping the other.
void show_main_window(platform::DesktopApp& desktop);

// "show" shows the main window, "quit" exits; other ids are ignored.
void on_tray_menu_event(platform::DesktopApp& desktop, AppHandle& app, std::string_view item_id);

// A click or double click with the left button shows the main window, whatever the button's
// state; other buttons and the enter, move and leave events are ignored.
void on_tray_icon_event(platform::DesktopApp& desktop, const platform::TrayIconEvent& event);

// Stops the local API child, then asks the event loop to end with code 0; when that request
// cannot be delivered, ends the process at once with code 0.
void exit_application(platform::DesktopApp& desktop, AppHandle& app);

}  // namespace talvo::shell
