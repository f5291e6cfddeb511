/*
 * Runs a desktop application on GTK with WebKitGTK. Each configured window holds one webview whose
 * pages reach the application through a script-message bridge. Work from other threads (posted
 * tasks, command answers, channel messages) goes through a shared LoopQueue, which one idle source
 * drains on the GTK main loop in queue order. A page call is parked in pending_ under a fresh id
 * and routed to the access check, the built-in plugins, registered plugins or the command handler;
 * it is answered when its task reaches answer(). Page generations rise whenever a page is replaced
 * or its window destroyed, so stale channel messages are refused or dropped. build must succeed
 * before run, and the exit action runs once.
 */
#include "platform/desktop/gtk_desktop_app.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "gtk_dialogs.h"
#include "gtk_tray.h"
#include "json/parse.h"
#include "page_bridge.h"
#include "platform/desktop/launch_at_login.h"
#include "platform/desktop/page_lifetimes.h"

namespace platform {

namespace {

constexpr std::string_view kLoopEnded = "the event loop has ended";

// _exit ends the process at once, without flushing stdio buffers or running exit handlers, which
// is why finish flushes stdout and stderr first.
void default_exit(int code) { ::_exit(code); }

// stdout and stderr only: flushing every stream would also wait for the lock of an input stream
// that another thread is blocked reading.
void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

std::string no_window(std::string_view label) { return "no window labelled " + std::string(label); }

// ASCII-only folding: "HTTP" equals "http", and no locale rules apply.
bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

// Whether `uri` lies on `origin` ("<scheme>://<host>"): the scheme in any letter case, then
// exactly the host, then the end, a path, a query or a fragment (no port, no user, no longer
// host).
bool on_origin(std::string_view uri, std::string_view origin) {
  const std::size_t own = origin.find("://");
  const std::size_t sep = uri.find("://");
  if (own == std::string_view::npos || sep == std::string_view::npos) return false;
  if (!ascii_equal_nocase(uri.substr(0, sep), origin.substr(0, own))) return false;
  std::string_view rest = uri.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#")) == origin.substr(own + 3);
}

// Rounds to the nearest whole pixel, halves away from zero: 99.5 gives 100.
int pixels(double v) { return static_cast<int>(std::lround(v)); }

// One channel message waiting for the loop thread.
struct ChannelMessage {
  std::string webview;
  std::uint64_t channel = 0;
  // The page generation in which the channel was opened; a message from an older generation is
  // refused by push or dropped by deliver.
  std::uint64_t generation = 0;
  std::string text;
};

}  // namespace

// What crosses threads: tasks, answers and channel messages in one queue that the loop thread
// drains in order, the requested exit, and each page's generation (bumped when a page is
// replaced). Shared with channels and replies, which may outlive the application; once closed,
// nothing more is taken.
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  using Item = std::variant<std::function<void()>, ChannelMessage>;

  // Any thread. A channel message is refused at once when its page has been replaced since the
  // channel opened, so the sender learns of it. Each accepted item schedules a drain unless one is
  // already pending.
  std::expected<void, std::string> push(Item item) {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(std::string(kLoopEnded));
    if (auto* m = std::get_if<ChannelMessage>(&item)) {
      if (generation(m->webview) != m->generation) {
        return std::unexpected("the page that created channel " + std::to_string(m->channel) +
                               " has gone");
      }
    }
    items_.push_back(std::move(item));
    schedule();
    return {};
  }

  // The first requested code wins, and later requests still succeed but keep it. The page tokens
  // are cancelled after mu_ is released, because a cancel callback may push onto this queue, which
  // takes mu_ again.
  std::expected<void, std::string> request_exit(int code) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        return std::unexpected(std::string("the exit request could not reach the event loop"));
      }
      if (!exit_code_) exit_code_ = code;
      schedule();
    }
    pages.end_all();  // what feeds the pages stops now, not when the process ends
    return {};
  }

  // For exit_now: nothing more is taken, and the loop ends too should the exit action return.
  // The code, kept unless one was requested before.
  int force_exit(int code) {
    int chosen;
    {
      std::lock_guard lock(mu_);
      if (!exit_code_) exit_code_ = code;
      if (!closed_) schedule();
      // Set after scheduling; from here on push and request_exit refuse everything.
      closed_ = true;
      chosen = *exit_code_;
    }
    pages.end_all();
    return chosen;
  }

  std::optional<int> exit_code() const {
    std::lock_guard lock(mu_);
    return exit_code_;
  }

  // Loop thread. Ends the queue; what was waiting is dropped, with a drain still scheduled. The
  // exit code, 0 when none was requested.
  int close() {
    // Declared outside the locked block, so the dropped items and the source's hold are destroyed
    // after mu_ is released. A destructor that pushes onto this queue then gets the loop-ended
    // error instead of locking mu_ a second time.
    std::deque<Item> dropped;
    std::shared_ptr<LoopQueue> source_reference;
    int code;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
      if (scheduled_) {
        // The pending idle source is removed so it does not run after close, and the hold on the
        // queue it would have released is taken over here.
        g_source_remove(source_);
        scheduled_ = false;
        source_reference = std::move(pending_source_);
      }
      code = exit_code_.value_or(0);
    }
    pages.end_all();
    return code;
  }

  std::uint64_t page_generation(std::string_view webview) const {
    std::lock_guard lock(mu_);
    return generation(webview);
  }
  // A webview's first replacement moves it from generation 0 to 1. Its token is cancelled after
  // mu_ is released, as in request_exit.
  void next_page(std::string_view webview) {
    {
      std::lock_guard lock(mu_);
      auto it = generations_.find(webview);
      if (it == generations_.end()) {
        generations_.emplace(std::string(webview), 1);
      } else {
        ++it->second;
      }
    }
    pages.page_gone(webview);
  }

  bool exit_requested() const { return exit_code().has_value(); }

  // Set on the loop thread before anything is queued; the drain calls it.
  std::function<void(std::deque<Item>&, bool exit)> drain;
  // The pages' tokens, cancelled with next_page and once an exit is on its way.
  PageLifetimes pages;

 private:
  std::uint64_t generation(std::string_view webview) const {  // needs mu_
    auto it = generations_.find(webview);
    return it == generations_.end() ? 0 : it->second;
  }

  // Needs mu_. One idle source at a time, which holds the queue until it has run. What it hands
  // over (the queued items) passes under mu_, never through GLib, whose own locking a race
  // detector cannot see.
  void schedule() {
    // A drain already pending also takes the items pushed since, so one idle source serves any
    // number of pushes.
    if (scheduled_) return;
    scheduled_ = true;
    // The raw pointer given to GLib stays valid while the source is pending, because this hold
    // lasts until run_drain or close takes it.
    pending_source_ = shared_from_this();
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &LoopQueue::run_drain, this, nullptr);
  }

  // Takes everything queued so far under the lock and runs the drain without it, so tasks may push
  // again. Pushes made meanwhile schedule a fresh source, since scheduled_ is already false.
  // `keep` holds the queue alive until the drain returns.
  static gboolean run_drain(gpointer data) {
    auto* queue = static_cast<LoopQueue*>(data);
    std::shared_ptr<LoopQueue> keep;
    std::deque<Item> items;
    bool exit = false;
    {
      std::lock_guard lock(queue->mu_);
      keep = std::move(queue->pending_source_);
      queue->scheduled_ = false;
      exit = queue->exit_code_.has_value();
      items.swap(queue->items_);
    }
    if (queue->drain) queue->drain(items, exit);
    return G_SOURCE_REMOVE;
  }

  mutable std::mutex mu_;
  std::deque<Item> items_;
  bool scheduled_ = false;
  guint source_ = 0;
  std::shared_ptr<LoopQueue> pending_source_;  // the scheduled source's hold on the queue
  bool closed_ = false;
  std::optional<int> exit_code_;
  std::map<std::string, std::uint64_t, std::less<>> generations_;
};

namespace {

// An event channel bound to one page. Sends travel through the queue tagged with the generation
// captured at open, and its token is cancelled once that page goes. Holding the queue, it may
// outlive the application, and its sends then fail with the loop-ended error.
class PageChannel final : public EventChannel {
 public:
  PageChannel(std::shared_ptr<LoopQueue> queue, std::string webview, std::uint64_t id,
              std::uint64_t generation, base::CancellationToken page_gone)
      : queue_(std::move(queue)),
        webview_(std::move(webview)),
        id_(id),
        generation_(generation),
        page_gone_(std::move(page_gone)) {}
  std::expected<void, std::string> send(std::string json_text) override {
    return queue_->push(ChannelMessage{webview_, id_, generation_, std::move(json_text)});
  }
  base::CancellationToken page_gone() const override { return page_gone_; }

 private:
  std::shared_ptr<LoopQueue> queue_;
  std::string webview_;
  std::uint64_t id_;
  std::uint64_t generation_;
  base::CancellationToken page_gone_;
};

}  // namespace

class GtkDesktopApp::Impl {
 public:
  // An empty exit action falls back to default_exit.
  Impl(GtkDesktopApp& self, const Environment& env, const PathService& paths, ExitAction exit)
      : self_(self),
        env_(env),
        paths_(paths),
        exit_action_(exit ? std::move(exit) : ExitAction(default_exit)),
        queue_(std::make_shared<LoopQueue>()) {}
  ~Impl();

  // One top-level window and its webview. Its address is the user data of every signal it
  // connects, so it must stay put until window_destroyed disconnects them; this is why windows_
  // owns it through unique_ptr.
  struct Window {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::string first_url;  // the configured page, allowed once whatever its origin
  };
  // A page call waiting for its answer. It holds a reference on the reply and on the JavaScript
  // context that reply_text creates its string in; answer() or ~Impl releases both.
  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };

  std::expected<void, std::string> build(DesktopConfig config);
  int run();
  void finish(int code);
  void drain(std::deque<LoopQueue::Item>& items, bool exit);
  void deliver(std::vector<ChannelMessage>& batch);

  std::expected<void, std::string> create_window(const WindowConfig& c);
  Window* find(std::string_view label) const;
  void window_destroyed(Window* w);

  void receive_call(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void route(CommandCall call, CommandReply& reply);
  void answer(std::uint64_t id, CommandAnswer answer);
  void serve(WebKitURISchemeRequest* request);

  GtkDesktopApp& self_;
  const Environment& env_;
  const PathService& paths_;
  ExitAction exit_action_;
  std::shared_ptr<LoopQueue> queue_;

  CommandHandler command_handler_;
  WindowEventHook window_event_hook_;
  SetupHook setup_hook_;
  std::optional<std::vector<std::string>> autostart_arguments_;  // the plugin is registered
  std::map<std::string, PluginCommands, std::less<>> plugin_commands_;
  bool dialog_plugin_ = false;

  bool built_ = false;
  std::once_flag finished_;
  DesktopConfig config_;
  GdkPixbuf* icon_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // Calls in flight, keyed by an id that only grows; a second answer for the same id finds
  // nothing.
  std::map<std::uint64_t, PendingReply> pending_;
  std::uint64_t next_reply_ = 1;
  std::unique_ptr<GtkTray> tray_;
  TrayIconSpec tray_spec_;
};

namespace {

// --- signal handlers (loop thread) --------------------------------------------------------------

using Window = GtkDesktopApp::Impl::Window;

// Runs the window event hook, which may prevent the close. Returning TRUE stops GTK from going on
// to destroy the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  if (w->impl->window_event_hook_) w->impl->window_event_hook_(w->impl->self_, w->label, event);
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WindowEvent event(WindowEvent::Kind::FocusChanged, focus->in != 0);
  if (w->impl->window_event_hook_) w->impl->window_event_hook_(w->impl->self_, w->label, event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->window_destroyed(w);
}

// A committed load has replaced the page: channels of the one before fail from now on.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only a committed load counts: until then the old page is still the one shown.
  if (event == WEBKIT_LOAD_COMMITTED) w->impl->queue_->next_page(w->label);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->queue_->next_page(w->label);
}

// The top level never leaves the application's own origin: a link, a script or a form that
// would take it elsewhere is refused, and so is every new window. Only the window's configured
// page is loaded once whatever its origin (the application's choice, not a page's).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Responses and other decision types keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  // The configured URL is let through once, on the first navigation. first_url is cleared whatever
  // that navigation is, so a later visit to the same address must lie on the origin.
  if (!w->first_url.empty() && target == w->first_url) {
    w->first_url.clear();
    return FALSE;
  }
  w->first_url.clear();
  if (on_origin(target, w->impl->config_.app_origin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->receive_call(*w, value, reply);
  // TRUE tells WebKit the message is handled; the reply is answered later through pending_.
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktopApp::Impl*>(data)->serve(request);
}

void reply_text(const GtkDesktopApp::Impl::PendingReply& p, std::string text) {
  // The JavaScript string is built from UTF-8 bytes, so invalid sequences are replaced first
  // rather than passed on.
  if (!base::is_valid_utf8(text)) text = base::to_utf8_lossy(text);
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(p.context, bytes);
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
}

}  // namespace

// --- building -----------------------------------------------------------------------------------

std::expected<void, std::string> GtkDesktopApp::Impl::build(DesktopConfig config) {
  if (built_) return std::unexpected(std::string("the application is already built"));
  // Labels must be unique, because windows_ and every window lookup are keyed by them.
  for (std::size_t i = 0; i < config.windows.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (config.windows[i].label == config.windows[j].label) {
        return std::unexpected("two windows are labelled " + config.windows[i].label);
      }
    }
  }
  if (!config.identifier.empty()) g_set_prgname(config.identifier.c_str());
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  // Without a display GTK cannot start. The error adds DISPLAY's value when it is set.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::string error = "GTK cannot start: no display could be opened";
    if (auto display = env_.raw("DISPLAY")) error += " (DISPLAY=" + *display + ")";
    return std::unexpected(error);
  }
  config_ = std::move(config);
  built_ = true;
  // Set here, on the loop thread and before any window exists, so no page call can be queued
  // before the drain is in place.
  queue_->drain = [this](std::deque<LoopQueue::Item>& items, bool exit) { drain(items, exit); };

  if (config_.window_icon) {
    const RgbaImage& icon = *config_.window_icon;
    // Four bytes per pixel: a 32×32 icon needs exactly 4096 bytes.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return std::unexpected(std::string("the window icon's pixels do not match its size"));
    }
    // Over the pixels where they lie: nothing is copied or decoded.
    icon_ = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                     static_cast<int>(icon.width) * 4, nullptr, nullptr);
  }

  // The pages' own context: site data (local storage) in the data folder, kept in memory when
  // there is none.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto folder = paths_.data_dir()) {
    // The application's data folder is this user's alone: made so when missing, and narrowed
    // when an earlier run left it open to others.
    const std::string own = folder->string();
    (void)g_mkdir_with_parents(own.c_str(), 0700);
    (void)g_chmod(own.c_str(), 0700);
    const std::string base = (*folder / "webview" / "data").string();
    const std::string cache = (*folder / "webview" / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::size_t sep = config_.app_origin.find("://");
  if (sep != std::string::npos && sep > 0) {
    const std::string scheme = config_.app_origin.substr(0, sep);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  for (const WindowConfig& w : config_.windows) {
    // The first window that fails ends the build; the windows made before it stay.
    if (auto made = create_window(w); !made) return made;
  }
  // The setup hook runs last, once every configured window exists.
  if (setup_hook_) {
    if (auto set_up = setup_hook_(self_); !set_up) {
      return std::unexpected("the setup hook failed: " + set_up.error());
    }
  }
  return {};
}

std::expected<void, std::string> GtkDesktopApp::Impl::create_window(const WindowConfig& c) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->impl = this;
  w->label = c.label;

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_window_set_title(window, c.title.c_str());
  gtk_window_set_default_size(window, pixels(c.width), pixels(c.height));
  GdkGeometry geometry{};
  int hints = 0;
  // Min and max hints are set only when one of their sides is given. A missing side is 0 for the
  // minimum and G_MAXINT16 for the maximum, so min_width 400 alone still sends a minimum height of
  // 0.
  if (c.min_width || c.min_height) {
    geometry.min_width = pixels(c.min_width.value_or(0));
    geometry.min_height = pixels(c.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    geometry.max_width = c.max_width ? pixels(*c.max_width) : G_MAXINT16;
    geometry.max_height = c.max_height ? pixels(*c.max_height) : G_MAXINT16;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  gtk_window_set_resizable(window, c.resizable);
  gtk_window_set_decorated(window, c.decorated);
  gtk_window_set_deletable(window, c.closable);
  gtk_window_set_keep_above(window, c.always_on_top);
  gtk_window_set_keep_below(window, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
  gtk_window_set_accept_focus(window, c.focusable);
  // A window that takes no focus is not focused on map, whatever `focused` says.
  gtk_window_set_focus_on_map(window, c.focusable && c.focused);
  if (c.visible_on_all_workspaces) gtk_window_stick(window);
  // Both coordinates are needed to place the window; with only one, centering applies if it was
  // asked for.
  if (c.x && c.y) {
    gtk_window_move(window, pixels(*c.x), pixels(*c.y));
  } else if (c.centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (c.maximized) gtk_window_maximize(window);
  if (c.fullscreen) gtk_window_fullscreen(window);
  if (icon_ != nullptr) gtk_window_set_icon(window, icon_);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, c.javascript);
  if (c.user_agent) webkit_settings_set_user_agent(settings, c.user_agent->c_str());
  w->content = webkit_user_content_manager_new();
  // The bridge goes into the application's own pages only, never into another page the window
  // shows (its configured page, should that lie elsewhere).
  const std::string own_pages = config_.app_origin + "/*";
  const char* const allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(page_bridge::kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, bridge);
  webkit_user_script_unref(bridge);
  // The dialog script gets no allow list, so it is injected into every top-level page, but it does
  // nothing where the bridge object is absent.
  if (dialog_plugin_) {
    WebKitUserScript* dialogs = webkit_user_script_new(
        kDialogStartupScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, dialogs);
    webkit_user_script_unref(dialogs);
  }
  const std::string handler(page_bridge::kMessageHandler);
  // The with-reply variant, so each message carries a WebKitScriptMessageReply that can be
  // answered after this handler returns.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content,
                                                                         handler.c_str(), nullptr);
  g_signal_connect(w->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), w);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", w->content, "settings", settings,
                                         nullptr));
  // The view holds the settings from here on; the content manager's own reference is dropped in
  // window_destroyed.
  g_object_unref(settings);
  if (c.background_color) {
    const auto& b = *c.background_color;
    // Channels are 0–255 scaled to 0.0–1.0: {255, 128, 0, 255} gives opaque orange with green at
    // about 0.502.
    GdkRGBA rgba{b[0] / 255.0, b[1] / 255.0, b[2] / 255.0, b[3] / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);

  std::string url = c.url;
  if (url.find("://") == std::string::npos) {
    url =
        config_.app_origin + "/" + std::string(std::string_view(url).substr(url.starts_with('/')));
  }
  // Recorded before the load starts, so the first decide-policy call sees it.
  w->first_url = url;
  webkit_web_view_load_uri(w->view, url.c_str());
  windows_.emplace(c.label, std::move(owned));
  if (c.visible) {
    gtk_widget_show(w->window);
    if (c.focused && c.focusable) gtk_window_present(window);
  }
  return {};
}

GtkDesktopApp::Impl::Window* GtkDesktopApp::Impl::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Disconnects first, so no handler runs on w after it is erased, then cuts the page's channels.
// The erase checks the pointer, so only this Window's entry is removed.
void GtkDesktopApp::Impl::window_destroyed(Window* w) {
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  // Drops the reference taken by webkit_user_content_manager_new.
  g_object_unref(w->content);
  queue_->next_page(w->label);  // its channels fail from now on
  auto it = windows_.find(w->label);
  if (it != windows_.end() && it->second.get() == w) windows_.erase(it);
}

GtkDesktopApp::Impl::~Impl() {
  // The queue closes first, so answers and channel messages arriving during teardown are refused
  // instead of reaching windows that are being destroyed.
  queue_->close();
  tray_.reset();
  std::vector<GtkWidget*> windows;
  // Widgets are collected first, because each destroy erases its own entry from windows_ through
  // on_destroy.
  for (const auto& [label, w] : windows_) windows.push_back(w->window);
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
  // Calls never answered still hold their reply and context references.
  for (auto& [id, p] : pending_) {
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
  }
  if (context_ != nullptr) g_object_unref(context_);
  if (icon_ != nullptr) g_object_unref(icon_);
}

// --- the loop -----------------------------------------------------------------------------------

int GtkDesktopApp::Impl::run() {
  // An exit requested before run skips the loop entirely.
  if (!queue_->exit_requested()) gtk_main();
  // close returns the requested code, or 0, and cancels every page's token before the exit action
  // runs.
  const int code = queue_->close();
  finish(code);
  return code;
}

void GtkDesktopApp::Impl::finish(int code) {
  // run and exit_now may both arrive here; only the first runs the exit action, after flushing
  // output.
  std::call_once(finished_, [&] {
    flush_output();
    exit_action_(code);
  });
}

void GtkDesktopApp::Impl::drain(std::deque<LoopQueue::Item>& items, bool exit) {
  std::vector<ChannelMessage> batch;
  for (LoopQueue::Item& item : items) {
    // Once an exit is seen, either flagged at the drain's start or set by a task in this run, the
    // loop quits. The rest, batched messages included, is dropped.
    if (exit || queue_->exit_requested()) {
      // What is left is dropped: the process ends with the loop.
      if (gtk_main_level() > 0) gtk_main_quit();
      return;
    }
    if (auto* message = std::get_if<ChannelMessage>(&item)) {
      // Consecutive messages for one webview become one delivery: A, A, B, task gives one script
      // for A, one for B, then the task.
      if (!batch.empty() && batch.back().webview != message->webview) deliver(batch);
      batch.push_back(std::move(*message));
      continue;
    }
    // Messages queued before a task reach their page before the task runs, which keeps queue
    // order.
    deliver(batch);
    std::get<std::function<void()>>(item)();
  }
  deliver(batch);
  // An exit flagged when the drain started, with nothing queued, still quits here.
  if (exit && gtk_main_level() > 0) gtk_main_quit();
}

// One script for a run of messages to one page; messages of a page that has gone are dropped.
void GtkDesktopApp::Impl::deliver(std::vector<ChannelMessage>& batch) {
  if (batch.empty()) return;
  Window* w = find(batch.front().webview);
  // Compared against the generation now, not the one at push, so a message accepted before its
  // page was replaced is dropped here.
  const std::uint64_t now = queue_->page_generation(batch.front().webview);
  std::vector<std::pair<std::uint64_t, std::string>> messages;
  for (ChannelMessage& m : batch) {
    if (m.generation == now) messages.emplace_back(m.channel, std::move(m.text));
  }
  batch.clear();
  // A destroyed window drops the whole batch.
  if (w == nullptr || messages.empty()) return;
  const std::string script = page_bridge::delivery_script(messages);
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// --- calls from pages ---------------------------------------------------------------------------

void GtkDesktopApp::Impl::receive_call(Window& w, JSCValue* value,
                                       WebKitScriptMessageReply* reply) {
  std::optional<json::Value> message;
  // Only a string holding a JSON object with a string `command` is accepted; anything else is
  // answered at once with an error.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto parsed = json::parse(text);
    g_free(text);
    if (parsed && parsed->is_object() && parsed->get("command") != nullptr &&
        parsed->get("command")->is_string()) {
      message = std::move(*parsed);
    }
  }
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, "the bridge message is malformed");
    return;
  }
  CommandCall call;
  call.command = message->get("command")->as_string();
  const json::Value* args = message->get("args");
  // Absent or null args become an empty object; any other value is passed on as sent.
  call.arguments = args != nullptr && !args->is_null() ? *args : json::Value(json::Object());
  call.window_label = w.label;
  // Each window has one webview, so both labels are the window's.
  call.webview_label = w.label;
  const char* uri = webkit_web_view_get_uri(w.view);
  // The origin is the view's current URI, the whole address rather than just scheme and host.
  call.origin = uri != nullptr ? uri : "";

  // References are taken here and released in answer() or ~Impl, because the answer may come long
  // after this handler returns.
  const std::uint64_t id = next_reply_++;
  pending_[id] = {webkit_script_message_reply_ref(reply),
                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // Answers from any thread come back through the queue, in order with channel messages.
  CommandReply answer([queue = queue_, impl = this, id](CommandAnswer a) {
    (void)queue->push([impl, id, a = std::move(a)]() mutable { impl->answer(id, std::move(a)); });
  });
  // If the queue has closed by the time the answer comes, the push fails quietly and the call's
  // pending entry waits for ~Impl.
  route(std::move(call), answer);
}

void GtkDesktopApp::Impl::route(CommandCall call, CommandReply& reply) {
  // The access check sees every call, plugin commands included, before any routing.
  if (config_.check_access) {
    if (auto allowed = config_.check_access(call); !allowed) {
      reply.error(allowed.error());
      return;
    }
  }
  if (call.command.starts_with("plugin:")) {
    // The built-in application plugin, the dialogs, and the plugins that brought commands.
    if (auto answer = app_plugin_answer(config_, call.command)) {
      reply.json(std::move(*answer));
      return;
    }
    const auto split = split_plugin_command(call.command);
    // Dialog commands are taken here only when the dialog plugin was added; otherwise they fall
    // through to the registered plugins.
    if (split && dialog_plugin_ && split->first == plugin_name(PluginKind::Dialog)) {
      if (auto request = read_dialog_request(call)) {
        if (!*request) {
          reply.error(request->error());
          return;
        }
        Window* w = find(call.window_label);
        // Held in a shared_ptr so the dialog callback can carry it. If every copy goes unanswered,
        // the reply's destructor sends the dropped-reply error.
        auto shared = std::make_shared<CommandReply>(std::move(reply));
        show_gtk_dialog(w != nullptr ? GTK_WINDOW(w->window) : nullptr, **request,
                        [shared](std::string json_text) { shared->json(std::move(json_text)); });
        return;
      }
    }
    const std::string name = call.command;
    if (split) {
      const std::string plugin(split->first), command(split->second);
      auto it = plugin_commands_.find(plugin);
      // A plugin that returns false has not taken the command, which then gets the unknown-command
      // error.
      if (it != plugin_commands_.end() && it->second(self_, command, call, reply)) return;
    }
    reply.error(unknown_command_text(name));
    return;
  }
  const std::string name = call.command;
  // The same holds for the command handler: no handler, or false, means an unknown command.
  if (!command_handler_ || !command_handler_(self_, call, reply)) {
    reply.error(unknown_command_text(name));
  }
}

void GtkDesktopApp::Impl::answer(std::uint64_t id, CommandAnswer answer) {
  auto it = pending_.find(id);
  // An id already answered, or never issued, is ignored.
  if (it == pending_.end()) return;
  // Copied out and erased before replying, so the entry is gone whatever the reply does.
  const PendingReply p = it->second;
  pending_.erase(it);
  if (auto* j = std::get_if<CommandAnswer::Json>(&answer.value)) {
    reply_text(p, page_bridge::json_answer(j->text));
  } else if (auto* b = std::get_if<CommandAnswer::Bytes>(&answer.value)) {
    reply_text(p, page_bridge::bytes_answer(b->data));
  } else {
    std::string text = std::get<CommandAnswer::Error>(answer.value).text;
    if (!base::is_valid_utf8(text)) text = base::to_utf8_lossy(text);
    // Errors go back as WebKit error messages; JSON and bytes answers go back as strings built by
    // page_bridge.
    webkit_script_message_reply_return_error_message(p.reply, text.c_str());
  }
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

void GtkDesktopApp::Impl::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AssetResponse> found;
  // The request's path goes to the asset callback; no callback, or no asset, gives a not-found
  // error.
  if (config_.assets) found = config_.assets(path != nullptr ? path : "");
  if (!found) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "nothing is served at %s",
                                path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap and the GBytes owns it, freeing it with the last reference. WebKit
  // may therefore read the stream after serve returns, with no copy made.
  auto* body = new std::vector<std::uint8_t>(std::move(found->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Every found asset is answered with status 200, its media type and its extra headers.
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, found->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : found->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- GtkDesktopApp ------------------------------------------------------------------------------

GtkDesktopApp::GtkDesktopApp(const Environment& env, const PathService& paths,
                             ExitAction exit_action)
    : impl_(std::make_shared<Impl>(*this, env, paths, std::move(exit_action))) {}

GtkDesktopApp::~GtkDesktopApp() = default;

std::expected<void, std::string> GtkDesktopApp::add_plugin(const Plugin& plugin) {
  if (plugin.kind == PluginKind::LaunchAtLogin) {
    // Registering the launch-at-login plugin records its arguments; a later registration replaces
    // them.
    impl_->autostart_arguments_ = plugin.launch_arguments;
  }
  if (plugin.kind == PluginKind::Dialog) impl_->dialog_plugin_ = true;
  // Commands are keyed by plugin_name, so a launch-at-login plugin's commands answer
  // "plugin:autostart|<command>". A later plugin of the same kind replaces the earlier one's
  // commands.
  if (plugin.commands) impl_->plugin_commands_[std::string(plugin_name(plugin.kind))] = plugin.commands;
  return {};
}

void GtkDesktopApp::set_command_handler(CommandHandler handler) {
  impl_->command_handler_ = std::move(handler);
}
void GtkDesktopApp::set_window_event_hook(WindowEventHook hook) {
  impl_->window_event_hook_ = std::move(hook);
}
void GtkDesktopApp::set_setup_hook(SetupHook hook) { impl_->setup_hook_ = std::move(hook); }

std::expected<void, std::string> GtkDesktopApp::build(DesktopConfig config) {
  return impl_->build(std::move(config));
}

int GtkDesktopApp::run() { return impl_->run(); }

std::expected<void, std::string> GtkDesktopApp::post(std::function<void()> task) {
  // Any thread; fails once the loop has ended.
  return impl_->queue_->push(std::move(task));
}

std::expected<void, std::string> GtkDesktopApp::request_exit(int code) {
  return impl_->queue_->request_exit(code);
}

// The code given to the exit action is the one requested earlier, if any, else this one.
void GtkDesktopApp::exit_now(int code) { impl_->finish(impl_->queue_->force_exit(code)); }

bool GtkDesktopApp::has_window(std::string_view label) const {
  return impl_->find(label) != nullptr;
}

// Window operations by label; each fails only when no window has that label.
std::expected<void, std::string> GtkDesktopApp::show_window(std::string_view label) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return std::unexpected(no_window(label));
  gtk_widget_show(w->window);
  return {};
}

std::expected<void, std::string> GtkDesktopApp::hide_window(std::string_view label) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return std::unexpected(no_window(label));
  gtk_widget_hide(w->window);
  return {};
}

std::expected<void, std::string> GtkDesktopApp::focus_window(std::string_view label) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return std::unexpected(no_window(label));
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

std::expected<bool, std::string> GtkDesktopApp::window_visible(std::string_view label) const {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return std::unexpected(no_window(label));
  return gtk_widget_get_visible(w->window) != 0;
}

std::expected<TrayMenu, std::string> GtkDesktopApp::build_tray_menu(
    std::vector<TrayMenuItem> items) {
  // Only wraps the items; nothing native is made here.
  return TrayMenu{std::move(items)};
}

std::expected<void, std::string> GtkDesktopApp::add_tray_icon(TrayIconSpec spec) {
  if (impl_->tray_) return std::unexpected(std::string("the tray icon already exists"));
  // The tray needs the identifier from the built configuration.
  if (!impl_->built_) return std::unexpected(std::string("the application is not built yet"));
  GtkTray::Options options;
  // An empty identifier falls back to a fixed name, which also names the runtime folder.
  options.identifier = impl_->config_.identifier.empty() ? "zavik" : impl_->config_.identifier;
  options.runtime_dir = std::filesystem::path(g_get_user_runtime_dir()) / options.identifier;
  GdkPixbuf* icon = nullptr;
  // An icon whose bytes do not match its size is skipped rather than failing, and the tray is made
  // without one.
  if (spec.icon && spec.icon->rgba.size() ==
                       static_cast<std::size_t>(spec.icon->width) * spec.icon->height * 4) {
    icon = gdk_pixbuf_new_from_data(spec.icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                    static_cast<int>(spec.icon->width),
                                    static_cast<int>(spec.icon->height),
                                    static_cast<int>(spec.icon->width) * 4, nullptr, nullptr);
  }
  options.icon = icon;
  // Stored before the tray exists, so the callbacks, which read the spec through impl, find its
  // handlers.
  impl_->tray_spec_ = std::move(spec);
  Impl* impl = impl_.get();
  auto tray = GtkTray::create(
      impl_->tray_spec_, options,
      [impl](std::string_view id) {
        if (impl->tray_spec_.on_menu_event) impl->tray_spec_.on_menu_event(impl->self_, id);
      },
      [impl](const TrayIconEvent& e) {
        if (impl->tray_spec_.on_icon_event) impl->tray_spec_.on_icon_event(impl->self_, e);
      });
  // This reference is dropped once create has returned, whether it succeeded or not.
  if (icon != nullptr) g_object_unref(icon);
  if (!tray) return std::unexpected(std::move(tray).error());
  impl_->tray_ = std::move(*tray);
  return {};
}

std::expected<std::shared_ptr<EventChannel>, std::string> GtkDesktopApp::open_channel(
    const CommandCall& call, const json::Value& reference) {
  auto id = channel_reference_id(reference);
  if (!id) return std::unexpected(std::string("not a channel reference"));
  // The token first: a page that goes between the two reads has cancelled it already.
  auto token = impl_->queue_->pages.current(call.webview_label);
  // The generation read here tags every message; a page change after this point makes push refuse
  // them.
  const std::uint64_t generation = impl_->queue_->page_generation(call.webview_label);
  return std::make_shared<PageChannel>(impl_->queue_, call.webview_label, *id, generation,
                                       std::move(token));
}

std::expected<void, std::string> GtkDesktopApp::enable_launch_at_login() {
  if (!impl_->autostart_arguments_) {
    return std::unexpected(std::string("the launch-at-login plugin is not registered"));
  }
  // A fresh XdgAutostart is made on each call, from the built identifier and product name.
  return XdgAutostart(impl_->env_, impl_->paths_, impl_->config_.identifier,
                      impl_->config_.product_name, *impl_->autostart_arguments_)
      .enable();
}

const PathService& GtkDesktopApp::paths() const { return impl_->paths_; }

GtkWidget* GtkDesktopApp::native_window(std::string_view label) const {
  Impl::Window* w = impl_->find(label);
  return w == nullptr ? nullptr : w->window;
}

void GtkDesktopApp::run_page_script(std::string_view label, std::string body, ScriptResult done) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) {
    done(std::unexpected(no_window(label)));
    return;
  }
  // Owned by the completion callback, which frees it when WebKit finishes; done runs on success
  // and on failure.
  auto* callback = new ScriptResult(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptResult> done(static_cast<ScriptResult*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error->message;
          g_error_free(error);
          (*done)(std::unexpected(message));
          return;
        }
        // The result comes back as JSON text; a value with no JSON form gives "null".
        char* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(std::move(text));
      },
      callback);
}

TrayKind GtkDesktopApp::tray_kind() const {
  // TrayKind::None until add_tray_icon succeeds.
  return impl_->tray_ ? impl_->tray_->kind() : TrayKind::None;
}
GObject* GtkDesktopApp::native_tray() const {
  return impl_->tray_ ? impl_->tray_->object() : nullptr;
}
GtkWidget* GtkDesktopApp::native_tray_menu() const {
  return impl_->tray_ ? impl_->tray_->menu() : nullptr;
}

}  // namespace platform
