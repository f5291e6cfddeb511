// The permission catalogues of the framework core, its nine components and the three plugins
// the shell links. Each catalogue's commands are listed as its default set (in the set's
// stored order) followed by the commands it catalogues outside that set; the permissions
// follow from the commands by one rule.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "talvo/shell/command_access_policy.h"

namespace talvo::shell {

namespace {

using Names = std::span<const std::string_view>;

// clang-format off
constexpr std::string_view kAppDefault[] = {
    "version", "name", "vessa_version", "identifier", "bundle_type", "register_listener",
    "remove_listener", "supports_multiple_windows"};
// Commands that get allow and deny permissions but stay out of the app default set.
constexpr std::string_view kAppOther[] = {
    "app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility"};

constexpr std::string_view kEventDefault[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view kImageDefault[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::string_view kMenuDefault[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
    "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};

constexpr std::string_view kPathDefault[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
    "is_absolute"};

constexpr std::string_view kResourcesDefault[] = {"close"};

constexpr std::string_view kTrayDefault[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
    "set_show_menu_on_left_click"};

constexpr std::string_view kWebviewDefault[] = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
constexpr std::string_view kWebviewOther[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
    "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_show"};

constexpr std::string_view kWindowDefault[] = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
    "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
    "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
    "scene_identifier", "internal_toggle_maximize"};
constexpr std::string_view kWindowOther[] = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize",
    "request_user_attention", "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
    "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
    "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
    "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
    "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
    "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "toggle_maximize", "unmaximize", "unminimize"};
// clang-format on
static_assert(std::size(kWindowDefault) + std::size(kWindowOther) == 78);
// Together with the window check above, these fix the totals of the split catalogues: 28 plus 50
// window, 4 plus 14 webview and 8 plus 7 app commands. Adding or dropping a name without updating
// its count stops the build.
static_assert(std::size(kWebviewDefault) + std::size(kWebviewOther) == 18);
static_assert(std::size(kAppDefault) + std::size(kAppOther) == 15);

constexpr std::string_view kAutostartDefault[] = {"enable", "disable", "is_enabled"};
constexpr std::string_view kDialogDefault[] = {"message", "save", "open"};
constexpr std::string_view kUpdaterDefault[] = {"check", "download", "install",
                                                "download_and_install"};

// The ask and confirm dialogs are served by `message`, so their permissions name it.
constexpr std::string_view kDialogMessageAliases[] = {"ask", "confirm"};
// allow-ask, deny-ask, allow-confirm and deny-confirm all name this command, so allowing ask
// allows message.
constexpr std::string_view kDialogMessageCommand = "message";

// The framework core as a whole owns no command; its default set gathers the components'.
constexpr std::string_view kCoreDefaultMembers[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// key is the map key and the prefix used in references such as "core:path:default".
// default_commands feed both the default set and the permissions; other_commands feed only the
// permissions.
struct CatalogueTable {
  std::string_view key;
  Names default_commands;
  Names other_commands;
};

// Components without extra commands pass an empty span; the core catalogue is not in this table
// and is added after the loop.
constexpr CatalogueTable kCatalogues[] = {
    {"autostart", kAutostartDefault, {}},
    {"core:app", kAppDefault, kAppOther},
    {"core:event", kEventDefault, {}},
    {"core:image", kImageDefault, {}},
    {"core:menu", kMenuDefault, {}},
    {"core:path", kPathDefault, {}},
    {"core:resources", kResourcesDefault, {}},
    {"core:tray", kTrayDefault, {}},
    {"core:webview", kWebviewDefault, kWebviewOther},
    {"core:window", kWindowDefault, kWindowOther},
    {"dialog", kDialogDefault, {}},
    {"updater", kUpdaterDefault, {}},
};

// Identifier of every catalogue's default set, core's included.
constexpr std::string_view kDefaultSetIdentifier = "default";

// Permission identifiers spell the command with "-" for "_".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

// Adds allow-<suffix> naming command as allowed and deny-<suffix> naming it as denied; suffix and
// command differ only for the dialog aliases.
void add_pair(PermissionCatalogue& catalogue, std::string_view suffix, std::string_view command) {
  std::string allow = "allow-" + dashed(suffix);
  std::string deny = "deny-" + dashed(suffix);
  catalogue.permissions.emplace(allow, Permission{allow, {std::string(command)}, {}});
  catalogue.permissions.emplace(deny, Permission{deny, {}, {std::string(command)}});
}

}  // namespace

// Builds one catalogue per table entry, plus "core". For core:event the default set becomes
// allow-listen, allow-unlisten, allow-emit and allow-emit-to, and eight permissions are made.
// core:window gets 28 default members and 156 permissions.
CatalogueMap build_permission_catalogues() {
  CatalogueMap out;
  for (const CatalogueTable& t : kCatalogues) {
    PermissionCatalogue catalogue;
    PermissionSet defaults{std::string(kDefaultSetIdentifier), "", {}};
    for (std::string_view c : t.default_commands) {
      // Members are pushed in array order, which is the stored order of the default set.
      defaults.members.push_back("allow-" + dashed(c));
      add_pair(catalogue, c, c);
    }
    // These commands get permissions, but no default-set member, so the default set does not allow
    // them.
    for (std::string_view c : t.other_commands) add_pair(catalogue, c, c);
    // Only dialog gets aliases: its three commands plus ask and confirm make ten permissions. Its
    // default set stays allow-message, allow-save and allow-open.
    if (t.key == "dialog") {
      for (std::string_view alias : kDialogMessageAliases) {
        add_pair(catalogue, alias, kDialogMessageCommand);
      }
    }
    catalogue.default_set = std::move(defaults);
    out.emplace(std::string(t.key), std::move(catalogue));
  }
  // Core gets no permissions of its own; its default set names the nine component default sets by
  // identifier, unexpanded.
  PermissionCatalogue core;
  core.default_set =
      PermissionSet{std::string(kDefaultSetIdentifier),
                    "",
                    {std::begin(kCoreDefaultMembers), std::end(kCoreDefaultMembers)}};
  out.emplace("core", std::move(core));
  return out;
}

}  // namespace talvo::shell
