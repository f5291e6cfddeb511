// DesktopApp: the desktop web-view framework as the shell sees it. One interface, two backends:
// HeadlessDesktopApp (plain state, driven by tests and scripts) and the GTK 3 + WebKitGTK one.
//
// Life of an application:
//   1. Building, on the main thread: plugins, the command handler, the window-event hook and
//      the setup hook are registered; build() creates the configured windows and then calls the
//      setup hook once (its failure fails the build).
//   2. run() runs the event loop on the main thread until an exit is requested, then flushes
//      stdout and stderr and ends the process with the requested code (_exit: task threads may
//      still run and must not meet static destructors). In a real process it never returns.
//
// Calls from pages: each call is checked with the configured access check, then plugin calls
// ("plugin:" names) are answered by the backend and every other call goes to the command
// handler. A name the handler does not take is answered with unknown_command_text. Every call
// is answered exactly once (see CommandReply), from any thread.
//
// The tray: items in order, a tooltip, an optional RGBA icon, a menu handler (by item id) and
// an icon handler (click, double click, enter, move, leave, with the button). The menu opens on
// the right button; on the left one only when menu_on_left_click is set.
//
// Thread-safety: post, request_exit, exit_now and open_channel may be called from any thread;
// everything else on the loop thread (the main thread), as the hooks and handlers run there.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "platform/desktop/desktop_command.h"
#include "platform/path_service.h"

namespace platform {

// Straight RGBA pixels, borrowed: the bytes must outlive the application (the shell's icon is
// constant data).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // absolute, or a path below DesktopConfig::app_origin
  double width = 800;
  double height = 600;
  bool visible = true;
  bool focused = true;
  // The rest are honoured where the backend's toolkit has them.
  std::optional<double> min_width{}, min_height{}, max_width{}, max_height{};
  std::optional<double> x{}, y{};  // none: the system places the window
  bool centered = false;
  bool resizable = true;
  bool decorated = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool focusable = true;
  bool closable = true;
  bool visible_on_all_workspaces = false;
  std::optional<std::string> user_agent{};
  bool javascript = true;
  std::optional<std::array<std::uint8_t, 4>> background_color{};  // red, green, blue, alpha
};

// One answer of the application's own scheme.
struct AssetResponse {
  std::string media_type;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;  // the policy header, ...
};
// Answers the path of a request to the application's origin (still percent-encoded, without
// query or fragment); none when nothing is there. Called on the loop thread.
using AssetHandler = std::function<std::optional<AssetResponse>(std::string_view path)>;

// The application's access rule for page calls; the error is the text the page receives.
using AccessCheck = std::function<std::expected<void, std::string>(const CommandCall&)>;

struct DesktopConfig {
  std::string product_name;  // the application plugin's "name"
  std::string version;       // its "version"
  std::string identifier;    // its "identifier"; also names the launch-at-login entry
  std::vector<WindowConfig> windows;
  std::optional<RgbaImage> window_icon;
  AccessCheck check_access;  // empty: every call passes
  // The pages' own origin, "<scheme>://<host>": the scheme is registered with the web view
  // (secure, CORS-enabled) and served by `assets`.
  std::string app_origin;
  AssetHandler assets;
};

class DesktopApp;

// The plugins the backends provide besides the built-in application plugin. The dialog plugin's
// commands are the backend's own (dialog_plugin.h); a plugin added with `commands` answers the
// calls "plugin:" + its name + "|" + command through them (the command name without the prefix;
// false: a command it does not have).
enum class PluginKind { Dialog, Updater, LaunchAtLogin };
using PluginCommands =
    std::function<bool(DesktopApp&, std::string_view command, CommandCall&, CommandReply&)>;
struct Plugin {
  PluginKind kind;
  std::vector<std::string> launch_arguments;  // LaunchAtLogin: arguments for the started program
  PluginCommands commands{};
};
// "dialog", "updater", "autostart".
std::string_view plugin_name(PluginKind kind);

// The plugin name and command of a "plugin:NAME|COMMAND" call; none for any other name.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view command);

// "Command " + name + " not found".
std::string unknown_command_text(std::string_view command);

// The built-in application plugin: the JSON answer to "plugin:app|version", "|name" and
// "|identifier"; none for every other command.
std::optional<std::string> app_plugin_answer(const DesktopConfig& config, std::string_view command);

class WindowEvent {
 public:
  enum class Kind { CloseRequested, FocusChanged };
  explicit WindowEvent(Kind kind, bool focused = false) : kind_(kind), focused_(focused) {}
  Kind kind() const { return kind_; }
  bool focused() const { return focused_; }  // FocusChanged
  // CloseRequested: the window stays.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool focused_;
  bool close_prevented_ = false;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool operator==(const TrayMenuItem&) const = default;
};
struct TrayMenu {
  std::vector<TrayMenuItem> items;
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;                // Click, DoubleClick
  MouseButtonState button_state = MouseButtonState::Up;  // Click
};

struct TrayIconSpec {
  std::string tooltip;
  TrayMenu menu;
  bool menu_on_left_click = true;
  std::optional<RgbaImage> icon;  // none: a tray entry without an image
  std::function<void(DesktopApp&, std::string_view item_id)> on_menu_event;
  std::function<void(DesktopApp&, const TrayIconEvent&)> on_icon_event;
};

class DesktopApp {
 public:
  // Takes the call when it returns true (and may move from `call` and `reply` then); on false
  // the backend answers unknown_command_text.
  using CommandHandler = std::function<bool(DesktopApp&, CommandCall& call, CommandReply& reply)>;
  using WindowEventHook = std::function<void(DesktopApp&, std::string_view label, WindowEvent&)>;
  using SetupHook = std::function<std::expected<void, std::string>(DesktopApp&)>;

  virtual ~DesktopApp() = default;

  // --- building ---
  // Also allowed from the setup hook.
  virtual std::expected<void, std::string> add_plugin(const Plugin& plugin) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_hook(WindowEventHook hook) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  // Creates the windows, then runs the setup hook; once only.
  virtual std::expected<void, std::string> build(DesktopConfig config) = 0;
  // Runs the event loop (see above). Returns only where the backend's exit action returns.
  virtual int run() = 0;

  // --- the event loop (any thread) ---
  // Runs `task` on the loop thread, after what was posted before; fails once the loop ended.
  virtual std::expected<void, std::string> post(std::function<void()> task) = 0;
  // Ends the loop (and the process) with `code` after the current task; the first code wins.
  virtual std::expected<void, std::string> request_exit(int code) = 0;
  // The fallback when an exit cannot be requested: flushes and ends the process at once.
  virtual void exit_now(int code) = 0;

  // --- windows, by label ---
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  // Gives the window the keyboard focus, bringing it to the foreground.
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<bool, std::string> window_visible(std::string_view label) const = 0;

  // --- the tray ---
  virtual std::expected<TrayMenu, std::string> build_tray_menu(std::vector<TrayMenuItem> items) = 0;
  // The icon stays for the application's lifetime.
  virtual std::expected<void, std::string> add_tray_icon(TrayIconSpec spec) = 0;

  // --- channels (any thread) ---
  // The channel that `reference` (an argument of `call`) names, created by the calling page.
  virtual std::expected<std::shared_ptr<EventChannel>, std::string> open_channel(
      const CommandCall& call, const json::Value& reference) = 0;

  // --- services ---
  // Registers the program to start at login (needs the launch-at-login plugin).
  virtual std::expected<void, std::string> enable_launch_at_login() = 0;
  virtual const PathService& paths() const = 0;
};

}  // namespace platform
