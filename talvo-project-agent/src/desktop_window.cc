/*
 * Handles main-window and tray events: a close request hides the window instead of closing it,
 * tray show or left clicks bring it back and focus it, and quit stops the local API process before
 * asking the desktop to exit.
 */
#include "talvo/shell/desktop_window.h"

#include "talvo/shell/app_context.h"

namespace talvo::shell {

void on_main_window_event(platform::DesktopApp& desktop, std::string_view label,
                          platform::WindowEvent& event) {
  if (event.kind() != platform::WindowEvent::Kind::CloseRequested) return;
  // Every window's close request is cancelled here, so closing only hides it.
  event.prevent_close();
  (void)desktop.hide_window(label);
}

void show_main_window(platform::DesktopApp& desktop) {
  if (!desktop.has_window(kMainWindowLabel)) return;
  (void)desktop.show_window(kMainWindowLabel);
  (void)desktop.focus_window(kMainWindowLabel);
}

void on_tray_menu_event(platform::DesktopApp& desktop, AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayShowItem) {
    show_main_window(desktop);
  } else if (item_id == kTrayQuitItem) {
    exit_application(desktop, app);
  }
}

void on_tray_icon_event(platform::DesktopApp& desktop, const platform::TrayIconEvent& event) {
  using Kind = platform::TrayIconEventKind;
  if ((event.kind == Kind::Click || event.kind == Kind::DoubleClick) &&
      event.button == platform::MouseButton::Left) {
    show_main_window(desktop);
  }
}

void exit_application(platform::DesktopApp& desktop, AppHandle& app) {
  app.local_api().stop_local_api_process();
  // If the orderly exit request is refused, the exit is forced with the same code.
  if (!desktop.request_exit(kOrderlyExitCode)) desktop.exit_now(kOrderlyExitCode);
}

}  // namespace talvo::shell
