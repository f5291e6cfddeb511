// HeadlessDesktopApp: the desktop framework without a display. Windows and the tray are plain
// state; the event loop is a queue of closures run on the thread that calls run(). Tests and
// scripts inject page calls, window close requests and tray events (each runs on the loop, in
// the order injected), read the state back, and see every answer and channel message through a
// HeadlessObserver in the order they were made. Each failure the shell must cope with can be
// forced (HeadlessFault).
//
// Pages: a call names its webview; close_page() makes every channel that page created fail
// from then on, as a reload or a closed window would, and cancels the channels' page_gone
// token at once; an exit request cancels every channel's.
//
// Exit: after the task that requested it, run() flushes stdout and stderr and calls the exit
// action with the code; the default action is _exit. A test's action may return, and run() then
// returns the code. exit_now() calls the same action at once.
//
// Thread-safety: every member may be called from any thread. State sits behind one mutex, never
// held while a hook, handler or the observer runs; answers and channel messages reach the
// observer one at a time, under the output lock (lock order: output lock, then state).
#pragma once

#include <condition_variable>

#include "platform/desktop/page_lifetimes.h"
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/desktop_app.h"
#include "platform/desktop/dialog_plugin.h"
#include "platform/desktop/launch_at_login.h"
#include "platform/environment.h"

namespace platform {

enum class HeadlessFault {
  DialogPlugin,  // add_plugin of that kind fails
  UpdaterPlugin,
  LaunchAtLoginPlugin,
  TrayMenu,         // build_tray_menu fails
  TrayIcon,         // add_tray_icon fails
  BuildAfterSetup,  // build fails after its setup hook succeeded
  ExitRequest,      // request_exit cannot be delivered
  ShowWindow,       // show_window, hide_window, focus_window fail
  HideWindow,
  FocusWindow,
};

class HeadlessObserver {
 public:
  virtual ~HeadlessObserver() = default;
  virtual void answered(std::string_view call_id, const CommandAnswer& answer) = 0;
  virtual void channel_message(std::string_view webview_label, std::uint64_t channel,
                               std::string_view json_text) = 0;
};

struct HeadlessWindowState {
  std::string label;
  std::string title;
  bool visible = false;
  bool focused = false;
  int focus_requests = 0;  // successful focus_window calls
};

struct HeadlessTrayState {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> icon_size;  // none: no image
  bool menu_on_left_click = true;
  int menu_opened = 0;
};

struct HeadlessState {
  bool built = false;
  std::vector<HeadlessWindowState> windows;  // in creation order
  std::optional<HeadlessTrayState> tray;
  std::vector<std::string> plugins;  // plugin_name, in registration order
  std::optional<int> exit_code;      // once an exit was requested
  std::vector<DialogRequest> dialogs;  // every dialog raised, in order
};

// Stands in for the user at a dialog: a message dialog's chosen result (empty: the dialog was
// closed, which chooses its last button), or a file dialog's chosen paths (empty: cancelled).
using DialogResponder = std::function<std::vector<std::string>(const DialogRequest&)>;

class HeadlessDesktopApp final : public DesktopApp {
 public:
  using ExitAction = std::function<void(int code)>;

  // `env` and `paths` must outlive this object; `observer` (may be null) too.
  HeadlessDesktopApp(const Environment& env, const PathService& paths,
                     HeadlessObserver* observer = nullptr, ExitAction exit_action = {});
  ~HeadlessDesktopApp() override;

  void fail(HeadlessFault fault);
  // How raised dialogs are answered; without a responder every dialog is closed unanswered.
  void answer_dialogs_with(DialogResponder responder);

  // Injections: each runs on the loop, in order. They fail once the loop has ended.
  std::expected<void, std::string> inject_call(std::string call_id, CommandCall call);
  std::expected<void, std::string> inject_close_request(std::string window_label);
  std::expected<void, std::string> inject_tray_menu_event(std::string item_id);
  std::expected<void, std::string> inject_tray_icon_event(TrayIconEvent event);
  // Every channel that page created fails from now on.
  void close_page(std::string_view webview_label);

  HeadlessState state() const;

  // Runs queued tasks on the calling thread until none is left or an exit was requested (for
  // tests that do not run the loop). Returns how many ran.
  int run_pending();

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
  const PathService& paths() const override { return paths_; }

 private:
  class Channel;
  struct Tray {
    HeadlessTrayState state;
    TrayIconSpec spec;
  };

  void deliver_call(const std::string& call_id, CommandCall call);
  void deliver_close_request(const std::string& label);
  void deliver_tray_menu_event(const std::string& item_id);
  void deliver_tray_icon_event(const TrayIconEvent& event);
  void deliver_window_event(const std::string& label, WindowEvent event);
  void answer_plugin_call(CommandCall& call, CommandReply& reply);
  void answer_dialog(const DialogRequest& request, CommandReply& reply);
  bool failing(HeadlessFault fault) const;                   // needs mu_
  HeadlessWindowState* find_window(std::string_view label);  // needs mu_
  std::expected<void, std::string> channel_send(const std::string& webview, std::uint64_t id,
                                                std::uint64_t page_generation, std::string text);
  void finish(int code);

  const Environment& env_;
  const PathService& paths_;
  HeadlessObserver* observer_;
  ExitAction exit_action_;

  // Hooks: set while building, read on the loop thread afterwards.
  CommandHandler command_handler_;
  WindowEventHook window_event_hook_;
  SetupHook setup_hook_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool loop_ended_ = false;
  std::set<HeadlessFault> faults_;
  DesktopConfig config_;
  HeadlessState state_;
  std::optional<Tray> tray_;
  std::optional<std::vector<std::string>> autostart_arguments_;  // the plugin is registered
  bool finished_ = false;                                        // the exit action ran
  std::map<std::string, PluginCommands, std::less<>> plugin_commands_;
  bool dialog_plugin_ = false;
  DialogResponder dialog_responder_;
  std::map<std::string, std::uint64_t, std::less<>> page_generations_;
  PageLifetimes pages_;  // its own lock, taken after mu_ or alone

  std::mutex output_mu_;  // orders answers and channel messages; taken before mu_
};

}  // namespace platform
