// GtkDesktopApp: the desktop framework on GTK 3 and WebKitGTK 4.1, the backend users run.
//
// Windows: a GtkWindow per configured window, holding one WebKitWebView. The size is the
// window's default size and its minimum and maximum go in as geometry hints; the other window
// settings are applied where GTK has them. A close request ("delete-event") goes to the
// window-event hook; a prevented close keeps the window (the hook hides it). The window icon is
// a pixbuf over the configured pixels, which are used where they lie.
//
// Pages: the web views share one web context of the application's own (site data in the data
// folder, "webview"), which registers the scheme of DesktopConfig::app_origin as secure and
// CORS-enabled and answers it through DesktopConfig::assets, headers included. A window url
// without "://" is a path below the origin.
//
// The page bridge, injected into every top-level page at document start, is
// window.__VESSA_BRIDGE__:
//   invoke(command, args) -> a Promise of the answer: the JSON value, a Uint8Array for bytes;
//                            rejected with the error text
//   new Channel()         -> pass it as an argument; each message comes to its onmessage as the
//                            parsed JSON value, in the order it was sent
// A call reaches the host as one script message with reply; its origin is the web view's
// current URI. A channel passed to a call is kept for the page's life. Answers and channel
// messages from any thread go through one queue, drained in order on the loop thread: the
// answers through the message's reply, the messages as one script evaluation per batch. So a
// command's messages arrive before its answer. Once the page has been replaced (a reload, a
// navigation, a crashed web process, a closed window) its channels fail and their page_gone
// token is cancelled at once; an exit request cancels every channel's.
//
// The tray, chosen once when it is added: with a StatusNotifier host on the session bus, a
// libayatana-appindicator item (the icon written once as a PNG into the user's runtime folder,
// the tooltip as its title, the menu); such hosts decide themselves what a click does, so the
// icon handler is never called. Without one, a GtkStatusIcon (XEmbed): every press and release
// is a Click event with its button, a double press a DoubleClick; the menu pops up on the right
// button (and on the left one when menu_on_left_click is set), never otherwise.
//
// Exit: the loop quits after the current task, then run() flushes stdout and stderr and calls
// the exit action (default _exit). build() fails when GTK cannot start (no display).
//
// Thread-safety: as DesktopApp. Everything GTK is touched on the loop thread only (the thread
// that calls build() and run()). The test accessors run on the loop thread too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/desktop_app.h"
#include "platform/environment.h"

// GTK's own types, kept out of this header.
typedef struct _GtkWidget GtkWidget;
typedef struct _GObject GObject;

namespace platform {

enum class TrayKind { None, StatusNotifierItem, StatusIcon };

class GtkDesktopApp final : public DesktopApp {
 public:
  using ExitAction = std::function<void(int code)>;
  using ScriptResult = std::function<void(std::expected<std::string, std::string> json_or_error)>;

  // `env` and `paths` must outlive this object.
  GtkDesktopApp(const Environment& env, const PathService& paths, ExitAction exit_action = {});
  ~GtkDesktopApp() override;

  // DesktopApp
  std::expected<void, std::string> add_plugin(const Plugin& plugin) override;
  void set_command_handler(CommandHandler handler) override;
  void set_window_event_hook(WindowEventHook hook) override;
  void set_setup_hook(SetupHook hook) override;
  std::expected<void, std::string> build(DesktopConfig config) override;
  int run() override;
  std::expected<void, std::string> post(std::function<void()> task) override;
  std::expected<void, std::string> request_exit(int code) override;
  void exit_now(int code) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<bool, std::string> window_visible(std::string_view label) const override;
  std::expected<TrayMenu, std::string> build_tray_menu(std::vector<TrayMenuItem> items) override;
  std::expected<void, std::string> add_tray_icon(TrayIconSpec spec) override;
  std::expected<std::shared_ptr<EventChannel>, std::string> open_channel(
      const CommandCall& call, const json::Value& reference) override;
  std::expected<void, std::string> enable_launch_at_login() override;
  const PathService& paths() const override;

  // --- for tests and diagnostics, on the loop thread ---
  // The window's GtkWindow, or null.
  GtkWidget* native_window(std::string_view label) const;
  // Runs `body` in the window's page as the body of an async function; `done` gets its result
  // as JSON text, or the error.
  void run_page_script(std::string_view label, std::string body, ScriptResult done);
  TrayKind tray_kind() const;
  // The AppIndicator or the GtkStatusIcon, and the tray's GtkMenu; null without a tray.
  GObject* native_tray() const;
  GtkWidget* native_tray_menu() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
