/*
 * Simulates the desktop application without a windowing system. Window, tray, dialog and plugin
 * state live in memory, guarded by mu_. Injected calls and events become tasks that post queues
 * and run() executes one at a time, in order. Results and channel messages go to the optional
 * observer under output_mu_, so they never interleave. Faults registered with fail() make the
 * matching operations report errors. Exit is two-step: request_exit or exit_now sets an exit code,
 * then run() stops, drops the remaining tasks and ends every page. finish then flushes stdout and
 * stderr and calls the exit action, at most once.
 */
#include "platform/desktop/headless_desktop_app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>


namespace platform {

namespace {

// Once the loop has ended, post refuses every task with this text.
constexpr std::string_view kLoopEnded = "the event loop has ended";

std::string no_window(std::string_view label) { return "no window labelled " + std::string(label); }

// Maps a plugin kind to the fault that makes add_plugin refuse it. Kinds not handled here have no
// such fault.
std::optional<HeadlessFault> plugin_fault(PluginKind kind) {
  switch (kind) {
    case PluginKind::Dialog:
      return HeadlessFault::DialogPlugin;
    case PluginKind::Updater:
      return HeadlessFault::UpdaterPlugin;
    case PluginKind::LaunchAtLogin:
      return HeadlessFault::LaunchAtLoginPlugin;
  }
  return std::nullopt;
}

// _exit ends the process without running atexit handlers or flushing stdio buffers, which is why
// finish flushes output first.
void default_exit(int code) { ::_exit(code); }

// stdout and stderr only: flushing every stream would also wait for the lock of an input stream
// that another thread is blocked reading.
void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

// A page's channel: sends go to the observer until the page that created it has gone.
class HeadlessDesktopApp::Channel final : public EventChannel {
 public:
  // The channel holds a reference to the app, so the app must outlive every channel it hands out.
  Channel(HeadlessDesktopApp& app, std::string webview, std::uint64_t id, std::uint64_t generation,
          base::CancellationToken page_gone)
      : app_(app),
        webview_(std::move(webview)),
        id_(id),
        generation_(generation),
        page_gone_(std::move(page_gone)) {}
  std::expected<void, std::string> send(std::string json_text) override {
    // The generation recorded at creation lets channel_send refuse the send once the page has been
    // closed since then.
    return app_.channel_send(webview_, id_, generation_, std::move(json_text));
  }
  base::CancellationToken page_gone() const override { return page_gone_; }

 private:
  HeadlessDesktopApp& app_;
  std::string webview_;
  std::uint64_t id_;
  std::uint64_t generation_;
  base::CancellationToken page_gone_;
};

// An empty exit action falls back to default_exit, so finish always has something to call.
HeadlessDesktopApp::HeadlessDesktopApp(const Environment& env, const PathService& paths,
                                       HeadlessObserver* observer, ExitAction exit_action)
    : env_(env),
      paths_(paths),
      observer_(observer),
      exit_action_(exit_action ? std::move(exit_action) : ExitAction(default_exit)) {}

HeadlessDesktopApp::~HeadlessDesktopApp() = default;

void HeadlessDesktopApp::fail(HeadlessFault fault) {
  std::lock_guard lock(mu_);
  // Faults only accumulate; nothing shown here removes one.
  faults_.insert(fault);
}

// The caller must hold mu_.
bool HeadlessDesktopApp::failing(HeadlessFault fault) const { return faults_.contains(fault); }

// The caller must hold mu_. The pointer stays valid only until state_.windows next changes.
HeadlessWindowState* HeadlessDesktopApp::find_window(std::string_view label) {
  auto it = std::ranges::find(state_.windows, label, &HeadlessWindowState::label);
  return it == state_.windows.end() ? nullptr : &*it;
}

// --- building -----------------------------------------------------------------------------------

std::expected<void, std::string> HeadlessDesktopApp::add_plugin(const Plugin& plugin) {
  std::lock_guard lock(mu_);
  if (auto fault = plugin_fault(plugin.kind); fault && failing(*fault)) {
    return std::unexpected("the " + std::string(plugin_name(plugin.kind)) +
                           " plugin could not be initialised");
  }
  // Every accepted plugin's name is recorded, even one that brings no commands.
  state_.plugins.emplace_back(plugin_name(plugin.kind));
  if (plugin.kind == PluginKind::Dialog) dialog_plugin_ = true;
  // A later plugin of the same kind replaces the earlier one's commands.
  if (plugin.commands) plugin_commands_[std::string(plugin_name(plugin.kind))] = plugin.commands;
  // enable_launch_at_login checks whether these arguments are present to tell that this plugin was
  // added.
  if (plugin.kind == PluginKind::LaunchAtLogin) autostart_arguments_ = plugin.launch_arguments;
  return {};
}

void HeadlessDesktopApp::set_command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
}
void HeadlessDesktopApp::set_window_event_hook(WindowEventHook hook) {
  window_event_hook_ = std::move(hook);
}
void HeadlessDesktopApp::set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }

std::expected<void, std::string> HeadlessDesktopApp::build(DesktopConfig config) {
  {
    std::lock_guard lock(mu_);
    if (state_.built) return std::unexpected(std::string("the application is already built"));
    for (const WindowConfig& w : config.windows) {
      // Each label is checked against the windows already added, including earlier ones from this
      // same config.
      if (find_window(w.label) != nullptr) {
        return std::unexpected("two windows are labelled " + w.label);
      }
      // A window starts focused only if it is both visible and configured as focused. Its focus
      // request count starts at 0.
      state_.windows.push_back({w.label, w.title, w.visible, w.visible && w.focused, 0});
    }
    config_ = std::move(config);
    state_.built = true;
  }
  // The hook runs without mu_ held, because it calls back into the app, whose methods take mu_
  // themselves.
  if (setup_hook_) {
    if (auto set_up = setup_hook_(*this); !set_up) {
      return std::unexpected("the setup hook failed: " + set_up.error());
    }
  }
  std::lock_guard lock(mu_);
  // This fault is checked only after the hook, so the state is built and the hook has run even
  // though build reports failure.
  if (failing(HeadlessFault::BuildAfterSetup)) {
    return std::unexpected(std::string("the event loop could not be created"));
  }
  return {};
}

// --- the event loop -----------------------------------------------------------------------------

std::expected<void, std::string> HeadlessDesktopApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (loop_ended_) return std::unexpected(std::string(kLoopEnded));
    tasks_.push_back(std::move(task));
  }
  // Waiters are woken only after the lock is released, so run() can take mu_ at once.
  wake_.notify_all();
  return {};
}

// Runs queued tasks on the caller's thread until the queue is empty or an exit code is set, and
// returns how many ran. Tasks that those tasks post are run in the same call.
int HeadlessDesktopApp::run_pending() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty() || state_.exit_code) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs without mu_ held, so it can post more tasks and call into the app.
    task();
    ++ran;
  }
}

int HeadlessDesktopApp::run() {
  int code = 0;
  std::deque<std::function<void()>> dropped;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      // The loop wakes for a new task or an exit code. Once a code is set, it stops even if tasks
      // remain queued.
      wake_.wait(lock, [&] { return !tasks_.empty() || state_.exit_code.has_value(); });
      if (state_.exit_code) {
        code = *state_.exit_code;
        loop_ended_ = true;
        // The remaining tasks are moved out under the lock. They are destroyed only after the lock
        // is released, so their captures are never torn down while mu_ is held.
        dropped.swap(tasks_);
        break;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  dropped.clear();
  // Every page is marked gone, so channel holders stop sending before the exit action runs.
  pages_.end_all();
  finish(code);
  return code;
}

void HeadlessDesktopApp::finish(int code) {
  {
    std::lock_guard lock(mu_);
    // finished_ makes finish run once, although both run() and exit_now lead here.
    if (finished_) return;
    finished_ = true;
  }
  flush_output();
  exit_action_(code);
}

std::expected<void, std::string> HeadlessDesktopApp::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (failing(HeadlessFault::ExitRequest) || loop_ended_) {
      return std::unexpected(std::string("the exit request could not reach the event loop"));
    }
    // The first exit code wins: request_exit(1) followed by request_exit(2) makes run() return 1.
    if (!state_.exit_code) state_.exit_code = code;
  }
  // Pages are ended right away, before the loop has actually stopped.
  pages_.end_all();
  wake_.notify_all();
  return {};
}

// exit_now does not wait for the loop: it finishes from the caller's thread. A waiting run()
// wakes, sees the exit code, and returns from finish at once because finished_ is already set.
void HeadlessDesktopApp::exit_now(int code) {
  {
    std::lock_guard lock(mu_);
    if (!state_.exit_code) state_.exit_code = code;
    loop_ended_ = true;
  }
  pages_.end_all();
  wake_.notify_all();
  finish(code);
}

// --- windows ------------------------------------------------------------------------------------

bool HeadlessDesktopApp::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return std::ranges::find(state_.windows, label, &HeadlessWindowState::label) !=
         state_.windows.end();
}

std::expected<void, std::string> HeadlessDesktopApp::show_window(std::string_view label) {
  std::lock_guard lock(mu_);
  HeadlessWindowState* w = find_window(label);
  if (w == nullptr) return std::unexpected(no_window(label));
  if (failing(HeadlessFault::ShowWindow)) {
    return std::unexpected(std::string("the window cannot be shown"));
  }
  w->visible = true;
  return {};
}

std::expected<void, std::string> HeadlessDesktopApp::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  HeadlessWindowState* w = find_window(label);
  if (w == nullptr) return std::unexpected(no_window(label));
  if (failing(HeadlessFault::HideWindow)) {
    return std::unexpected(std::string("the window cannot be hidden"));
  }
  // A hidden window loses the focus as well.
  w->visible = false;
  w->focused = false;
  return {};
}

std::expected<void, std::string> HeadlessDesktopApp::focus_window(std::string_view label) {
  bool gained = false;
  {
    std::lock_guard lock(mu_);
    HeadlessWindowState* w = find_window(label);
    if (w == nullptr) return std::unexpected(no_window(label));
    if (failing(HeadlessFault::FocusWindow)) {
      return std::unexpected(std::string("the window cannot take the focus"));
    }
    // Every request is counted, but the event is posted only when the focus actually changes. Two
    // calls on an unfocused window give focus_requests 2 and a single FocusChanged event.
    ++w->focus_requests;
    gained = !w->focused;
    w->focused = true;
  }
  // As a windowing system would, the change comes back later as an event of its own.
  if (gained) {
    (void)post([this, l = std::string(label)] {
      deliver_window_event(l, WindowEvent(WindowEvent::Kind::FocusChanged, true));
    });
  }
  return {};
}

std::expected<bool, std::string> HeadlessDesktopApp::window_visible(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(state_.windows, label, &HeadlessWindowState::label);
  if (it == state_.windows.end()) return std::unexpected(no_window(label));
  return it->visible;
}

// --- the tray -----------------------------------------------------------------------------------

std::expected<TrayMenu, std::string> HeadlessDesktopApp::build_tray_menu(
    std::vector<TrayMenuItem> items) {
  std::lock_guard lock(mu_);
  if (failing(HeadlessFault::TrayMenu)) {
    return std::unexpected(std::string("the tray menu could not be built"));
  }
  return TrayMenu{std::move(items)};
}

std::expected<void, std::string> HeadlessDesktopApp::add_tray_icon(TrayIconSpec spec) {
  std::lock_guard lock(mu_);
  if (failing(HeadlessFault::TrayIcon)) {
    return std::unexpected(std::string("the tray icon could not be created"));
  }
  // Only one tray icon is allowed, and a second call is refused.
  if (tray_) return std::unexpected(std::string("the tray icon already exists"));
  HeadlessTrayState s;
  s.tooltip = spec.tooltip;
  s.items = spec.menu.items;
  // Only the icon's size is kept, for the observed state.
  if (spec.icon) s.icon_size = std::make_pair(spec.icon->width, spec.icon->height);
  s.menu_on_left_click = spec.menu_on_left_click;
  tray_.emplace(Tray{std::move(s), std::move(spec)});
  return {};
}

// --- services -----------------------------------------------------------------------------------

std::expected<void, std::string> HeadlessDesktopApp::enable_launch_at_login() {
  std::optional<XdgAutostart> entry;
  {
    std::lock_guard lock(mu_);
    if (!autostart_arguments_) {
      return std::unexpected(std::string("the launch-at-login plugin is not registered"));
    }
    // The entry is built under the lock from the registered config. enable() runs after the lock
    // is released, so the file work happens without mu_ held.
    entry.emplace(env_, paths_, config_.identifier, config_.product_name, *autostart_arguments_);
  }
  return entry->enable();
}

// --- injections ---------------------------------------------------------------------------------

std::expected<void, std::string> HeadlessDesktopApp::inject_call(std::string call_id,
                                                                 CommandCall call) {
  // The lambda is mutable so that the captured call can be moved into deliver_call.
  return post([this, id = std::move(call_id), c = std::move(call)]() mutable {
    deliver_call(id, std::move(c));
  });
}

std::expected<void, std::string> HeadlessDesktopApp::inject_close_request(
    std::string window_label) {
  return post([this, l = std::move(window_label)] { deliver_close_request(l); });
}

std::expected<void, std::string> HeadlessDesktopApp::inject_tray_menu_event(std::string item_id) {
  return post([this, id = std::move(item_id)] { deliver_tray_menu_event(id); });
}

std::expected<void, std::string> HeadlessDesktopApp::inject_tray_icon_event(TrayIconEvent event) {
  return post([this, event] { deliver_tray_icon_event(event); });
}

void HeadlessDesktopApp::close_page(std::string_view webview_label) {
  {
    // output_mu_ is taken before mu_, the same order channel_send uses, so a send in progress
    // finishes before the generation changes.
    std::lock_guard out(output_mu_);  // a send under way finishes first
    std::lock_guard lock(mu_);
    auto it = page_generations_.find(webview_label);
    if (it == page_generations_.end()) {
      // An absent entry counts as generation 0, so the first close makes it 1, which any channel
      // opened before it no longer matches.
      page_generations_.emplace(std::string(webview_label), 1);
    } else {
      ++it->second;
    }
  }
  pages_.page_gone(webview_label);
}

HeadlessState HeadlessDesktopApp::state() const {
  std::lock_guard lock(mu_);
  HeadlessState s = state_;
  // The tray state is filled in only when a tray icon exists.
  if (tray_) s.tray = tray_->state;
  return s;
}

void HeadlessDesktopApp::deliver_call(const std::string& call_id, CommandCall call) {
  // Answers reach the observer under output_mu_, so they never interleave with channel messages.
  // Without an observer, an answer is dropped.
  CommandReply reply([this, call_id](CommandAnswer answer) {
    if (observer_ == nullptr) return;
    std::lock_guard out(output_mu_);
    observer_->answered(call_id, answer);
  });
  AccessCheck check;
  {
    std::lock_guard lock(mu_);
    // The access check is copied under the lock and then called without it, since it may take time
    // or call into the app.
    check = config_.check_access;
  }
  if (check) {
    if (auto allowed = check(call); !allowed) {
      reply.error(allowed.error());
      return;
    }
  }
  // Commands that begin with "plugin:" never reach the application's command handler.
  if (call.command.starts_with("plugin:")) {
    answer_plugin_call(call, reply);
    return;
  }
  const std::string name = call.command;
  // A missing handler, or one that returns false, is answered with the unknown-command error.
  if (!command_handler_ || !command_handler_(*this, call, reply)) {
    reply.error(unknown_command_text(name));
  }
}

// The built-in application plugin, the dialogs (answered by the responder) and the commands of
// the plugins that brought their own.
void HeadlessDesktopApp::answer_plugin_call(CommandCall& call, CommandReply& reply) {
  std::optional<std::string> answer;
  PluginCommands commands;
  bool dialogs = false;
  const auto split = split_plugin_command(call.command);
  {
    std::lock_guard lock(mu_);
    // The built-in application plugin answers first, ahead of both dialogs and plugin commands.
    answer = app_plugin_answer(config_, call.command);
    if (split) {
      auto it = plugin_commands_.find(split->first);
      if (it != plugin_commands_.end()) commands = it->second;
      // Dialog commands are handled only if the dialog plugin was added and the prefix names it.
      dialogs = dialog_plugin_ && split->first == plugin_name(PluginKind::Dialog);
    }
  }
  if (answer) {
    reply.json(std::move(*answer));
    return;
  }
  if (dialogs) {
    // An empty result means the command is not a dialog request, so it falls through to the plugin
    // commands. A request that cannot be read gets an error reply.
    if (auto request = read_dialog_request(call)) {
      if (!*request) {
        reply.error(request->error());
      } else {
        answer_dialog(**request, reply);
      }
      return;
    }
  }
  const std::string name = call.command;
  const std::string command = split ? std::string(split->second) : std::string();
  // Only the part of the command after the plugin name is passed to the plugin's commands. If they
  // return false, the command is unknown.
  if (commands && split && commands(*this, command, call, reply)) return;
  reply.error(unknown_command_text(name));
}

void HeadlessDesktopApp::answer_dialog(const DialogRequest& request, CommandReply& reply) {
  DialogResponder responder;
  {
    std::lock_guard lock(mu_);
    // Every dialog is recorded in the state, whether or not a responder answers it.
    state_.dialogs.push_back(request);
    responder = dialog_responder_;
  }
  std::vector<std::string> chosen;
  // With no responder, chosen stays empty.
  if (responder) chosen = responder(request);
  if (const auto* file = std::get_if<FileDialogRequest>(&request)) {
    reply.json(file_dialog_answer(*file, chosen));
    return;
  }
  const auto& message = std::get<MessageDialogRequest>(request);
  // Without a choice, a message dialog answers with its last button: with buttons OK and Cancel,
  // an empty choice gives Cancel's result.
  reply.json(message_dialog_answer(chosen.empty() ? message.buttons.back().result : chosen.front()));
}

void HeadlessDesktopApp::answer_dialogs_with(DialogResponder responder) {
  std::lock_guard lock(mu_);
  dialog_responder_ = std::move(responder);
}

void HeadlessDesktopApp::deliver_window_event(const std::string& label, WindowEvent event) {
  // Events for a window that no longer exists are dropped before the hook sees them.
  if (!has_window(label)) return;
  // The hook runs before the removal below and without mu_ held, so it can prevent a close
  // request.
  if (window_event_hook_) window_event_hook_(*this, label, event);
  if (event.kind() == WindowEvent::Kind::CloseRequested && !event.close_prevented()) {
    std::lock_guard lock(mu_);
    // A close request that nobody prevented removes the window, so has_window is false from then
    // on.
    std::erase_if(state_.windows, [&](const HeadlessWindowState& w) { return w.label == label; });
  }
}

void HeadlessDesktopApp::deliver_close_request(const std::string& label) {
  deliver_window_event(label, WindowEvent(WindowEvent::Kind::CloseRequested));
}

void HeadlessDesktopApp::deliver_tray_menu_event(const std::string& item_id) {
  std::function<void(DesktopApp&, std::string_view)> handler;
  {
    std::lock_guard lock(mu_);
    if (!tray_) return;
    // The handler is copied under the lock and called after it is released, so it can call back
    // into the app.
    handler = tray_->spec.on_menu_event;
  }
  if (handler) handler(*this, item_id);
}

void HeadlessDesktopApp::deliver_tray_icon_event(const TrayIconEvent& event) {
  std::function<void(DesktopApp&, const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mu_);
    if (!tray_) return;
    // The menu opens when the button comes up: the right one always, the left one if allowed.
    if (event.kind == TrayIconEventKind::Click && event.button_state == MouseButtonState::Up &&
        (event.button == MouseButton::Right ||
         (event.button == MouseButton::Left && tray_->state.menu_on_left_click))) {
      ++tray_->state.menu_opened;
    }
    handler = tray_->spec.on_icon_event;
  }
  if (handler) handler(*this, event);
}

// --- channels -----------------------------------------------------------------------------------

std::expected<std::shared_ptr<EventChannel>, std::string> HeadlessDesktopApp::open_channel(
    const CommandCall& call, const json::Value& reference) {
  // A reference that carries no channel id is refused.
  auto id = channel_reference_id(reference);
  if (!id) return std::unexpected(std::string("not a channel reference"));
  std::lock_guard lock(mu_);
  auto it = page_generations_.find(call.webview_label);
  // Captures the page's current generation, 0 if it was never closed, together with the token that
  // cancels when the page goes.
  std::uint64_t generation = it == page_generations_.end() ? 0 : it->second;
  return std::make_shared<Channel>(*this, call.webview_label, *id, generation,
                                   pages_.current(call.webview_label));
}

std::expected<void, std::string> HeadlessDesktopApp::channel_send(const std::string& webview,
                                                                  std::uint64_t id,
                                                                  std::uint64_t page_generation,
                                                                  std::string text) {
  // output_mu_ is held from the check through the observer call, so close_page cannot end the page
  // between the two.
  std::lock_guard out(output_mu_);
  {
    std::lock_guard lock(mu_);
    auto it = page_generations_.find(webview);
    std::uint64_t now = it == page_generations_.end() ? 0 : it->second;
    // A channel opened at generation 0 fails here after one close_page has made the generation 1.
    if (now != page_generation) {
      return std::unexpected("the page that created channel " + std::to_string(id) + " has gone");
    }
  }
  if (observer_ != nullptr) observer_->channel_message(webview, id, text);
  return {};
}

}  // namespace platform
