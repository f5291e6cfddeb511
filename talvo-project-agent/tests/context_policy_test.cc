// The command access policy: the catalogues, the grant table they resolve to, and which calls
// from which pages get through.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "talvo/shell/app_context.h"
#include "talvo/shell/command_access_policy.h"

namespace talvo::shell {
namespace {

// The shell's own page, which is granted. kRemotePage is used for a page on any remote origin.
constexpr const char* kLocalPage = "vessa://localhost/index.html";
constexpr const char* kRemotePage = "https://example.com/";

// Built once, on first use, from an empty asset table, and shared by every test in this file. Only
// the command access policy is kept.
const CommandAccessPolicy& policy() {
  static const CommandAccessPolicy p = [] {
    auto ctx = build_app_context(EmbeddedAssetTable{});
    EXPECT_TRUE(ctx.has_value());
    return std::move(ctx->command_access);
  }();
  return p;
}

// The exact refusal text that every denied call must carry.
std::string refusal(const std::string& name) { return "Command " + name + " not allowed by ACL"; }

// What the pages of window "main" may call, plugin by plugin, each list in its default set's
// order.
const std::map<std::string, std::vector<std::string>> kGranted = {
    {"app",
     {"version", "name", "vessa_version", "identifier", "bundle_type", "register_listener",
      "remove_listener", "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows",    "scale_factor",
                "inner_position",     "outer_position",
                "inner_size",         "outer_size",
                "is_fullscreen",      "is_minimized",
                "is_maximized",       "is_focused",
                "is_decorated",       "is_resizable",
                "is_maximizable",     "is_minimizable",
                "is_closable",        "is_visible",
                "is_enabled",         "title",
                "current_monitor",    "primary_monitor",
                "monitor_from_point", "available_monitors",
                "cursor_position",    "theme",
                "is_always_on_top",   "activity_name",
                "scene_identifier",   "internal_toggle_maximize"}},
    {"dialog", {"message", "save", "open"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
};

// Catalogued, but outside the default sets: never granted.
const std::map<std::string, std::vector<std::string>> kCataloguedOnly = {
    {"core:app",
     {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
      "remove_data_store", "set_app_theme", "set_dock_visibility"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
      "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
      "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_show"}},
    {"core:window",
     {"center",
      "close",
      "create",
      "destroy",
      "hide",
      "maximize",
      "minimize",
      "request_user_attention",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "toggle_maximize",
      "unmaximize",
      "unminimize"}},
    {"autostart", {"enable", "disable", "is_enabled"}},
};

// The shell's own commands carry no "plugin:" prefix. They pass from the local page, are refused
// from every other origin tested, and have no grant attached.
const char* const kOwnCommands[] = {
    "talvo_health",          "talvo_api_request",      "talvo_api_stream",
    "talvo_api_download",    "talvo_kernel_diagnose",  "talvo_kernel_repair",
    "zavik_session_get",     "zavik_session_set",      "zavik_session_delete",
    "talvo_background_exit", "talvo_quor_core_status", "talvo_quor_core_facade_smoke"};

// Converts a command name to its permission spelling; for example, "set_as_app_menu" becomes
// "set-as-app-menu".
std::string dashed(std::string command) {
  std::ranges::replace(command, '_', '-');
  return command;
}

// Converts a catalogue key to the plugin name used in call keys: "core:window" becomes "window",
// and "dialog" stays "dialog".
std::string plugin_of(const std::string& catalogue) {
  return catalogue.starts_with("core:") ? catalogue.substr(5) : catalogue;
}

TEST(CommandAccessPolicy, CatalogueAndGrantCounts) {
  const CommandAccessPolicy& p = policy();
  // The 13 catalogues are core, nine "core:" catalogues, autostart, dialog and updater.
  EXPECT_EQ(p.catalogues.size(), 13u);
  // The per-catalogue counts add up to the 350 checked below. Core has no permissions of its own,
  // only a default set.
  const std::map<std::string, std::size_t> permissions = {
      {"autostart", 6},   {"core", 0},          {"core:app", 30},     {"core:event", 8},
      {"core:image", 10}, {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2},
      {"core:tray", 24},  {"core:webview", 36}, {"core:window", 156}, {"dialog", 10},
      {"updater", 8}};
  std::size_t total = 0;
  for (const auto& [key, catalogue] : p.catalogues) {
    total += catalogue.permissions.size();
    EXPECT_EQ(catalogue.permissions.size(), permissions.at(key)) << key;
    ASSERT_TRUE(catalogue.default_set.has_value()) << key;
    EXPECT_EQ(catalogue.default_set->identifier, "default");
    EXPECT_TRUE(catalogue.further_sets.empty()) << key;
    EXPECT_FALSE(catalogue.scope_schema.has_value()) << key;
  }
  EXPECT_EQ(total, 350u);

  // 99 is the total number of commands listed in kGranted, one key for each.
  EXPECT_EQ(p.allowed.size(), 99u);
  std::set<std::string> plugins;
  for (const auto& [key, grants] : p.allowed) {
    // The plugin part of a key is the text before "|", for example "plugin:window". The 11 plugins
    // match kGranted's entries, so autostart gets no grant.
    plugins.insert(key.substr(0, key.find('|')));
    // Every key has exactly one grant: local pages only, window "main" only, no webview pattern
    // and no scope.
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& g = grants[0];
    EXPECT_TRUE(g.context.is_local()) << key;
    ASSERT_EQ(g.windows.size(), 1u) << key;
    EXPECT_EQ(g.windows[0].text(), "main") << key;
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_FALSE(g.scope_id.has_value()) << key;
  }
  EXPECT_EQ(plugins.size(), 11u);
  EXPECT_TRUE(p.denied.empty());
  EXPECT_TRUE(p.scopes.by_scope_id.empty());
  EXPECT_TRUE(p.scopes.by_catalogue.empty());
  // When own commands are not governed, they are not looked up in the grant table. See the grant
  // check further down.
  EXPECT_FALSE(p.own_commands_governed);
}

// Every permission follows one rule: "allow-" or "deny-" and the command with "-" for "_",
// naming exactly that one command; the dialog's ask and confirm name `message`.
TEST(CommandAccessPolicy, PermissionsFollowTheNamingRule) {
  // Each permission names exactly one command, in the list that its prefix selects, and nothing in
  // the other list.
  for (const auto& [key, catalogue] : policy().catalogues) {
    for (const auto& [id, perm] : catalogue.permissions) {
      EXPECT_EQ(perm.identifier, id);
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
      const auto& named = allow ? perm.commands_allowed : perm.commands_denied;
      const auto& other = allow ? perm.commands_denied : perm.commands_allowed;
      ASSERT_EQ(named.size(), 1u) << key << " " << id;
      EXPECT_TRUE(other.empty()) << key << " " << id;
      // 6 is the length of "allow-" and 5 is the length of "deny-".
      const std::string suffix = id.substr(allow ? 6 : 5);
      const std::string spelled = dashed(named[0]);
      // The dialog's "ask" and "confirm" permissions are the only ones whose suffix differs from
      // the command they name.
      const bool dialog_alias =
          key == "dialog" && named[0] == "message" && (suffix == "ask" || suffix == "confirm");
      EXPECT_TRUE(suffix == spelled || dialog_alias) << key << " " << id << " names " << named[0];
    }
  }
  const PermissionCatalogue& dialog = policy().catalogues.at("dialog");
  for (const char* alias : {"allow-ask", "allow-confirm"}) {
    ASSERT_TRUE(dialog.permissions.contains(alias));
    EXPECT_EQ(dialog.permissions.at(alias).commands_allowed, std::vector<std::string>{"message"});
  }
}

// The core default set names other catalogues' default sets in stored order. The autostart default
// set exists, but its commands are listed in kCataloguedOnly and are never granted.
TEST(CommandAccessPolicy, DefaultSetsInTheirStoredOrder) {
  const CommandAccessPolicy& p = policy();
  EXPECT_EQ(p.catalogues.at("core").default_set->members,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(p.catalogues.at("autostart").default_set->members,
            (std::vector<std::string>{"allow-enable", "allow-disable", "allow-is-enabled"}));
  for (const auto& [plugin, commands] : kGranted) {
    // Dialog and updater catalogues have no "core:" prefix, while the other granted plugins do.
    std::string key = plugin == "dialog" || plugin == "updater" ? plugin : "core:" + plugin;
    std::vector<std::string> expected;
    for (const std::string& c : commands) expected.push_back("allow-" + dashed(c));
    EXPECT_EQ(p.catalogues.at(key).default_set->members, expected) << key;
  }
}

// Keys are built as "plugin:" + plugin + "|" + command. The list is sorted because the map's keys
// come out in sorted order.
TEST(CommandAccessPolicy, GrantTableIsTheResolutionOfTheDefaultSets) {
  std::vector<std::string> expected;
  for (const auto& [plugin, commands] : kGranted) {
    for (const std::string& c : commands) expected.push_back("plugin:" + plugin + "|" + c);
  }
  std::ranges::sort(expected);
  std::vector<std::string> actual;
  for (const auto& [key, grants] : policy().allowed) actual.push_back(key);
  EXPECT_EQ(actual, expected);
  // The "core:" prefix of the catalogue name never survives into a call key.
  for (const std::string& key : actual) EXPECT_FALSE(key.starts_with("plugin:core")) << key;
}

// Each case gives the command key, window label, webview label, page origin and expected outcome.
// The exact refusal is checked for every denied case.
TEST(CommandAccessPolicy, CallsFromPages) {
  struct Case {
    std::string name;
    std::string window;
    std::string webview;
    std::string origin;
    bool allowed;
  };
  // The window label must be exactly "main". The webview label is not checked because the grants
  // carry no webview patterns, so "devtools" passes.
  std::vector<Case> cases = {
      {"plugin:window|title", "main", "main", kLocalPage, true},
      // The pattern has no wildcard: a label that merely starts with it, another case, or a
      // trailing blank is another window.
      {"plugin:window|title", "mainx", "mainx", kLocalPage, false},
      {"plugin:window|title", "Main", "Main", kLocalPage, false},
      {"plugin:window|title", "main ", "main ", kLocalPage, false},
      {"plugin:window|title", "settings", "main", kLocalPage, false},
      {"plugin:window|title", "main", "devtools", kLocalPage, true},
      // The ask and confirm dialogs travel as `message`; there is no separate key.
      {"plugin:dialog|message", "main", "main", kLocalPage, true},
      {"plugin:dialog|ask", "main", "main", kLocalPage, false},
      {"plugin:dialog|open", "main", "main", kLocalPage, true},
      // One command name in two plugins is two keys; the permission spelling finds neither.
      {"plugin:menu|is_enabled", "main", "main", kLocalPage, true},
      {"plugin:window|is_enabled", "main", "main", kLocalPage, true},
      {"plugin:window|is-enabled", "main", "main", kLocalPage, false},
      {"plugin:app|version", "main", "main", kLocalPage, true},
      {"plugin:updater|download_and_install", "main", "main", kLocalPage, true},
      {"plugin:core|title", "main", "main", kLocalPage, false},
      {"plugin:core:window|title", "main", "main", kLocalPage, false},
      {"plugin:window|title ", "main", "main", kLocalPage, false},
      // The shell's own pages: its scheme's own origin.
      {"plugin:window|title", "main", "main", "vessa://localhost", true},
      {"plugin:window|title", "main", "main", "VESSA://localhost/x?y#z", true},
      // Everything else is remote, including look-alikes and the development server, and the
      // host name another platform's web view gives a custom scheme, which any loopback
      // server can answer for here.
      {"plugin:window|title", "main", "main", "http://vessa.localhost/index.html", false},
      {"plugin:window|title", "main", "main", "https://vessa.localhost/", false},
      {"plugin:window|title", "main", "main", "http://vessa.localhost:8080/", false},
      {"plugin:window|title", "main", "main", "http://VESSA.localhost/", false},
      {"plugin:window|title", "main", "main", "vessa://LOCALHOST/", false},
      {"plugin:window|title", "main", "main", "vessa://localhost.example.com/", false},
      {"plugin:window|title", "main", "main", "vessa://localhost:1420/", false},
      {"plugin:window|title", "main", "main", "vessa://user@localhost/", false},
      {"plugin:window|title", "main", "main", "vessa:localhost", false},
      {"plugin:window|title", "main", "main", "http://vessa.localhost.example.com/", false},
      {"plugin:window|title", "main", "main", "http://example.com/vessa.localhost", false},
      {"plugin:window|title", "main", "main", "http://localhost/", false},
      {"plugin:window|title", "main", "main", "http://127.0.0.1:1420/", false},
      {"plugin:window|title", "main", "main", "null", false},
      {"plugin:window|title", "main", "main", "", false},
      {"plugin:window|title", "main", "main", kRemotePage, false},
  };
  // Each catalogued-only permission must exist, yet calling its command from the local page is
  // refused.
  for (const auto& [catalogue, commands] : kCataloguedOnly) {
    for (const std::string& c : commands) {
      // The catalogue holds the permission; only the default set is granted.
      ASSERT_TRUE(policy().catalogues.at(catalogue).permissions.contains("allow-" + dashed(c)))
          << catalogue << " " << c;
      cases.push_back(
          {"plugin:" + plugin_of(catalogue) + "|" + c, "main", "main", kLocalPage, false});
    }
  }
  // Own commands are tested from the local page and from four origins that must all be refused.
  for (const char* own : kOwnCommands) {
    cases.push_back({own, "main", "main", kLocalPage, true});
    cases.push_back({own, "main", "main", "http://vessa.localhost/", false});
    cases.push_back({own, "main", "main", "http://vessa.localhost:8080/", false});
    cases.push_back({own, "main", "main", kRemotePage, false});
    cases.push_back({own, "main", "main", "http://127.0.0.1:1420/", false});
  }
  // Every granted command is refused from a remote page, because every grant is for local pages
  // only.
  for (const auto& [plugin, commands] : kGranted) {
    for (const std::string& c : commands) {
      cases.push_back({"plugin:" + plugin + "|" + c, "main", "main", kRemotePage, false});
    }
  }

  // Allowed calls only need a value. Refused calls must be NotAllowed, with the refusal text
  // naming the exact key that was passed.
  for (const Case& c : cases) {
    auto r = policy().check_command_access(c.name, c.window, c.webview, c.origin);
    std::string where =
        c.name + " from '" + c.window + "'/'" + c.webview + "' at '" + c.origin + "'";
    if (c.allowed) {
      EXPECT_TRUE(r.has_value()) << where;
    } else {
      ASSERT_FALSE(r.has_value()) << where;
      EXPECT_EQ(r.error().kind, CommandCallError::Kind::NotAllowed) << where;
      EXPECT_EQ(r.error().text(), refusal(c.name)) << where;
    }
  }
}

// The result points at the grant inside policy().allowed, so pointer equality shows it is that
// same grant.
TEST(CommandAccessPolicy, AllowedCallsCarryTheirMatchingGrant) {
  auto framework = policy().check_command_access("plugin:dialog|save", "main", "main", kLocalPage);
  ASSERT_TRUE(framework.has_value());
  ASSERT_EQ(framework->grants.size(), 1u);
  EXPECT_EQ(framework->grants[0], &policy().allowed.at("plugin:dialog|save")[0]);

  // An own command from the shell's page is not tested, so no grant travels with it.
  auto own = policy().check_command_access("talvo_api_request", "main", "main", kLocalPage);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->grants.empty());
}

// The same error record yields a different sentence for each kind, and both name the key as given.
TEST(CommandAccessPolicy, RefusalAndNotFoundTexts) {
  EXPECT_EQ((CommandCallError{CommandCallError::Kind::NotAllowed, "plugin:window|close"}.text()),
            "Command plugin:window|close not allowed by ACL");
  // The updater's commands pass the policy but have no handler in this shell.
  EXPECT_EQ((CommandCallError{CommandCallError::Kind::NotFound, "plugin:updater|check"}.text()),
            "Command plugin:updater|check not found");
}

// The same test steps on a policy with remote grants, a denied key and governed own commands.
TEST(CommandAccessPolicy, RemoteGrantsDeniedKeysAndGovernedOwnCommands) {
  // value() throws on an uncompilable pattern, which ends the test.
  auto glob = [](const char* p) { return GlobPattern::compile(p).value(); };
  CommandAccessPolicy p;
  // A remote grant: the origin must match the URL pattern, and the window pattern accepts any
  // label.
  CommandGrant remote;
  remote.context.remote_url = glob("https://app.example.com/*");
  remote.windows.push_back(glob("*"));
  // No context is set, so the grant is for local pages. It has no window pattern, and the webview
  // must be "panel-" followed by one digit.
  CommandGrant local_webview;
  local_webview.webviews.push_back(glob("panel-[0-9]"));
  p.allowed["plugin:x|remote"] = {remote};
  // A key with two grants passes when either one matches. The result carries only the grants that
  // matched, one in each "both" case.
  p.allowed["plugin:x|both"] = {remote, local_webview};
  p.allowed["plugin:x|denied"] = {local_webview};
  // The key is both allowed and denied with the same grant, and the call is refused.
  p.denied["plugin:x|denied"] = {local_webview};
  p.allowed["own_granted"] = {local_webview};
  // Once own commands are governed, they need a grant like any other key, so "own_other" is
  // refused.
  p.own_commands_governed = true;

  struct Case {
    const char* name;
    const char* window;
    const char* webview;
    const char* origin;
    std::size_t grants;  // 0: refused
  };
  // A zero grant count marks an expected refusal. Otherwise it is the number of grants the result
  // must carry.
  const Case cases[] = {
      {"plugin:x|remote", "any", "any", "https://app.example.com/page", 1},
      {"plugin:x|remote", "any", "any", "https://other.example.com/page", 0},
      {"plugin:x|remote", "any", "any", kLocalPage, 0},
      {"plugin:x|both", "w", "panel-3", kLocalPage, 1},
      {"plugin:x|both", "w", "panel-3", "https://app.example.com/", 1},
      {"plugin:x|both", "w", "panel-x", kLocalPage, 0},
      {"plugin:x|denied", "w", "panel-1", kLocalPage, 0},
      {"own_granted", "w", "panel-1", kLocalPage, 1},
      {"own_other", "w", "panel-1", kLocalPage, 0},
  };
  for (const Case& c : cases) {
    auto r = p.check_command_access(c.name, c.window, c.webview, c.origin);
    if (c.grants == 0) {
      EXPECT_FALSE(r.has_value()) << c.name << " at " << c.origin;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << " at " << c.origin;
      EXPECT_EQ(r->grants.size(), c.grants) << c.name;
    }
  }
}

}  // namespace
}  // namespace talvo::shell
