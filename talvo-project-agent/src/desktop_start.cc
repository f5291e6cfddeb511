/*
 * Builds and runs the desktop shell. run_desktop_shell adds the dialog plugin, installs the
 * command handler, the window-event hook and a setup hook, then creates the app context, builds
 * the desktop from desktop_config and runs the event loop. The setup hook calls desktop_setup,
 * which registers the updater with a restart callback, finishes a started update, enables launch
 * at login, adds the tray icon and menu, and starts the local API runtime. The hook dereferences
 * the context, which is only emplaced after the hook is set, so setup must not run before that
 * point. Any build failure stops the local API process and ends with the fatal exit code.
 */
#include "talvo/shell/desktop_start.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "talvo/shell/asset_serving.h"
#include "talvo/shell/command_access_policy.h"
#include "talvo/shell/desktop_command_dispatch.h"
#include "talvo/shell/desktop_window.h"
#include "talvo/shell/embedded_assets.h"
#include "talvo/shell/shell_restart.h"
#include "talvo/shell/update_installation.h"
#include "talvo/shell/updater_plugin.h"

namespace talvo::shell {

namespace {

// Only a test's exit action comes back from the loop; its tasks get this long to end.
constexpr std::chrono::seconds kTaskDrainLimit{30};

// Carries the icon's width, height and pixel bytes over unchanged into the platform image form.
platform::RgbaImage rgba_image(const WindowIcon& icon) {
  return {icon.width, icon.height, icon.rgba};
}

// Field-by-field translation of one window's settings into the platform form; a field added to
// both types is carried over only if it is copied here.
platform::WindowConfig window_config(const WindowSettings& w) {
  platform::WindowConfig c;
  c.label = w.label;
  c.title = w.title;
  c.url = w.url;
  c.width = w.width;
  c.height = w.height;
  c.visible = w.visible;
  c.focused = w.focused;
  c.min_width = w.min_width;
  c.min_height = w.min_height;
  c.max_width = w.max_width;
  c.max_height = w.max_height;
  c.x = w.x;
  c.y = w.y;
  c.centered = w.centered;
  c.resizable = w.resizable;
  c.decorated = w.decorated;
  c.maximized = w.maximized;
  c.fullscreen = w.fullscreen;
  c.always_on_top = w.always_on_top;
  c.always_on_bottom = w.always_on_bottom;
  c.skip_taskbar = w.skip_taskbar;
  c.focusable = w.focusable;
  c.closable = w.closable;
  c.visible_on_all_workspaces = w.visible_on_all_workspaces;
  c.user_agent = w.user_agent;
  c.javascript = w.javascript;
  // Without a configured colour the platform field stays unset; with one, the channels are packed
  // in r, g, b, a order.
  if (w.background_color) {
    const Rgba& b = *w.background_color;
    c.background_color = std::array<std::uint8_t, 4>{b.r, b.g, b.b, b.a};
  }
  return c;
}

// One write, so that the line is never interleaved with another thread's output.
void write_stderr_line(const std::string& line) {
  // Appending the newline first keeps the text and its line break in the same single fwrite call.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed at once, so the line is visible even when the process exits right after it.
  std::fflush(stderr);
}

// Common failure path of run_desktop_shell: the local API process is stopped before the error is
// printed with the fatal prefix, and the fatal exit code is returned for the caller to exit with.
int fail_build(AppHandle& app, const std::string& error) {
  app.local_api().stop_local_api_process();
  write_stderr_line(std::string(kDesktopFatalMessage) + ": " + error);
  return kFatalExitCode;
}

}  // namespace

// Only windows marked created_at_start go into the config; the others are left for later. The
// asset callback and the access check are how the platform calls back into the shell for each
// request.
platform::DesktopConfig desktop_config(const AppContext& context) {
  platform::DesktopConfig config;
  config.product_name = context.config.identity.product_name;
  config.version = context.config.identity.version;
  config.identifier = context.config.identity.identifier;
  for (const WindowSettings& w : context.config.windows) {
    if (!w.created_at_start) continue;
    config.windows.push_back(window_config(w));
  }
  if (context.default_window_icon) config.window_icon = rgba_image(*context.default_window_icon);
  config.app_origin = kAppOrigin;
  // The init-capture stores the lambda's own assets object, so this callback does not refer back
  // to the context.
  config.assets = [assets = context.assets](std::string_view path) {
    // An unknown path yields an empty optional; a served asset becomes its media type and body,
    // with a Content-Security-Policy header added only when the asset carries one.
    std::optional<platform::AssetResponse> response;
    if (auto served = serve_asset(assets, path)) {
      response = platform::AssetResponse{std::move(served->media_type), std::move(served->body), {}};
      if (served->content_security_policy) {
        response->headers.emplace_back("Content-Security-Policy",
                                       std::move(*served->content_security_policy));
      }
    }
    return response;
  };
  // Held by pointer, so the context must outlive the built desktop; in run_desktop_shell it lives
  // in that function's frame until run returns.
  const CommandAccessPolicy* policy = &context.command_access;
  config.check_access =
      [policy](const platform::CommandCall& call) -> std::expected<void, std::string> {
    auto allowed = policy->check_command_access(call.command, call.window_label, call.webview_label,
                                                call.origin);
    // A refusal is reduced to its text for the platform; an allowed call is an empty success.
    if (!allowed) return std::unexpected(allowed.error().text());
    return {};
  };
  return config;
}

std::expected<void, std::string> desktop_setup(platform::DesktopApp& desktop, AppHandle& app,
                                               const AppContext& context,
                                               const UpdaterAdjustment& adjust_updater) {
  UpdaterSettings settings = updater_settings_from_context(context);
  // Captures desktop and app by reference, so both must outlive any restart the updater triggers.
  settings.restart = [&desktop, &app](const std::filesystem::path& shell) {
    restart_shell(desktop, app, shell);
  };
  // The adjustment runs after the restart callback is set, so it can replace that callback too.
  if (adjust_updater) adjust_updater(settings);
  // Shared ownership lets the command lambda keep the updater alive for as long as the platform
  // keeps the lambda.
  auto updater = std::make_shared<UpdaterPlugin>(std::move(settings));
  platform::Plugin plugin{platform::PluginKind::Updater, {}, {}};
  plugin.commands = [updater](platform::DesktopApp& d, std::string_view command,
                              platform::CommandCall& call, platform::CommandReply& reply) {
    return updater->handle(d, command, call, reply);
  };
  // A failed updater registration ends setup before the finished-update step, launch at login and
  // the tray.
  if (auto added = desktop.add_plugin(plugin); !added) return added;
  // This version has started: an update that switched to it no longer needs the one before.
  if (auto exe = running_executable()) {
    if (auto root = locate_installation(*exe)) {
      // The executable's grandparent directory is passed as the started version, e.g.
      // /opt/x/v2/bin/shell gives /opt/x/v2.
      finish_started_version(*root, exe->parent_path().parent_path());
    }
  }
  // The launch-at-login plugin has to be added before it is enabled; a failed add ends setup.
  if (auto login = desktop.add_plugin({platform::PluginKind::LaunchAtLogin, {}}); !login) {
    return login;
  }
  // Every start registers again, also after the user turned it off elsewhere.
  (void)desktop.enable_launch_at_login();

  // Two items, show then quit; their ids are the ones on_tray_menu_event compares against.
  auto menu = desktop.build_tray_menu({{std::string(kTrayShowItem), std::string(kTrayShowText)},
                                       {std::string(kTrayQuitItem), std::string(kTrayQuitText)}});
  if (!menu) return std::unexpected(std::move(menu).error());

  platform::TrayIconSpec tray;
  tray.tooltip = kTrayTooltip;
  tray.menu = std::move(*menu);
  // A left click does not open the menu; it reaches on_tray_icon_event, which shows the main
  // window.
  tray.menu_on_left_click = false;
  if (context.default_window_icon) tray.icon = rgba_image(*context.default_window_icon);
  tray.on_menu_event = [&app](platform::DesktopApp& d, std::string_view item) {
    on_tray_menu_event(d, app, item);
  };
  tray.on_icon_event = on_tray_icon_event;
  if (auto icon = desktop.add_tray_icon(std::move(tray)); !icon) return icon;

  // A start failure is only logged: setup still succeeds and the window opens without a running
  // local API.
  if (auto started = app.local_api().start_local_api_runtime(app); !started) {
    write_stderr_line(std::string(kLocalApiStartFailed) + started.error());
  }
  return {};
}

int run_desktop_shell(platform::DesktopApp& desktop, AppHandle& app,
                      AppContextFactory make_context, UpdaterAdjustment adjust_updater) {
  // Added before anything else; if it fails, the shell exits with the fatal code without building.
  if (auto dialog = desktop.add_plugin({platform::PluginKind::Dialog, {}}); !dialog) {
    return fail_build(app, dialog.error());
  }

  // The command handler refers to these locals, so they must stay alive until run returns and the
  // tasks have drained.
  CommandTasks tasks;
  CommandSurface surface{desktop, app, tasks};
  desktop.set_command_handler([&surface](platform::DesktopApp&, platform::CommandCall& call,
                                         platform::CommandReply& reply) {
    return desktop_command_dispatch(surface, call, reply);
  });
  desktop.set_window_event_hook(on_main_window_event);
  // Empty until the emplace below; the setup hook dereferences it and so must run after that
  // emplace.
  std::optional<AppContext> context;
  desktop.set_setup_hook([&app, &context, &adjust_updater](platform::DesktopApp& d) {
    return desktop_setup(d, app, *context, adjust_updater);
  });

  // A supplied factory replaces the default context built from the embedded asset table.
  context.emplace(make_context ? make_context() : create_app_context(embedded_asset_table()));

  if (auto built = desktop.build(desktop_config(*context)); !built) {
    return fail_build(app, built.error());
  }
  const int code = desktop.run();
  (void)tasks.wait_idle(kTaskDrainLimit);
  return code;
}

}  // namespace talvo::shell
