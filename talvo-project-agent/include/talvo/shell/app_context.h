// AppContext: the shell's complete build-time configuration, handed once to the desktop
// framework: identity, the one main window, the content security policy, the build and
// packaging settings, the updater's settings, the package information, the default window
// icon, the command access policy and the embedded web UI. Nothing in it is read from disk or
// the environment at run time; every value comes from AppContextConstants, compiled in.
//
// build_app_context runs once, on the context thread (create_app_context), before the
// framework starts. Afterwards the record is read-only and owned by whoever took it; reading
// it from several threads needs no lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/url.h"
#include "json/value.h"
#include "talvo/shell/command_access_policy.h"
#include "talvo/shell/context_thread.h"
#include "talvo/shell/embedded_assets.h"
#include "talvo/shell/semantic_version.h"
#include "talvo/shell/updater_build_settings.h"
#include "talvo/shell/window_icon.h"

namespace talvo::shell {

// The label the window hooks, the tray and the show-window action find the main window by.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kProductName = "Zavik";
// Also the local API version the shell requires.
inline constexpr std::string_view kAppVersion = "0.1.12";
inline constexpr std::string_view kAppIdentifier = "com.talvo.project-agent";
inline constexpr std::string_view kPackageName = "talvo-project-agent";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src http://127.0.0.1:* vessa:; img-src 'self' asset: data:; "
    "style-src 'self' 'unsafe-inline'";

// The update server and the minisign public key (its file, base64-encoded as a whole) are
// build settings (TALVO_UPDATER_ENDPOINT, TALVO_UPDATER_PUBKEY). By default the endpoint names a
// host under a reserved top-level domain that never resolves, so a check fails instead of
// reaching anyone; only the public half of the default key exists in the repository.
inline constexpr std::string_view kUpdaterEndpoint = kBuildUpdaterEndpoint;
inline constexpr std::string_view kUpdaterPublicKey = kBuildUpdaterPublicKey;
inline constexpr std::string_view kBundleIcons[] = {"icons/icon.ico"};
// The programs shipped beside the shell; it starts only the first.
inline constexpr std::string_view kExternalBinaries[] = {
    "binaries/talvo-api-sidecar", "binaries/zavik-agent-worker", "binaries/zavik-native-sandbox"};

// The shell's one capability: the main window's own pages get the default sets of the
// framework core, the dialogs and the updater; launch at login stays with native code.
inline constexpr std::string_view kCapabilityWindows[] = {kMainWindowLabel};
inline constexpr std::string_view kCapabilityPermissions[] = {"core:default", "dialog:default",
                                                              "updater:default"};

// Every compiled-in value build_app_context reads. Tests copy it and break one field.
struct AppContextConstants {
  std::string_view product_name = kProductName;
  std::string_view version = kAppVersion;  // must parse as a semantic version
  std::string_view identifier = kAppIdentifier;
  std::string_view package_name = kPackageName;

  std::string_view window_label = kMainWindowLabel;
  std::string_view window_url = "index.html";
  std::string_view window_title = kProductName;
  double window_width = 1240;
  double window_height = 860;
  double window_min_width = 960;
  double window_min_height = 700;

  std::string_view content_security_policy = kContentSecurityPolicy;
  std::string_view development_url = "http://127.0.0.1:1420/";  // must parse as a URL
  std::string_view frontend_dist = "../dist";
  std::span<const std::string_view> icons = kBundleIcons;
  std::span<const std::string_view> external_binaries = kExternalBinaries;

  std::string_view updater_endpoint = kUpdaterEndpoint;  // must parse as a URL
  std::string_view updater_pubkey = kUpdaterPublicKey;
  std::string_view updater_install_mode = "passive";

  std::string_view authors = "Talvo Project Agent";
  std::string_view description = "Local-first project workflow factory for team-operated AI work.";

  std::span<const std::string_view> capability_windows = kCapabilityWindows;  // globs
  std::span<const std::string_view> capability_permissions = kCapabilityPermissions;
};
inline constexpr AppContextConstants kAppContextConstants{};

enum class WindowTheme { Light, Dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// One window. Fields the configuration does not set keep these defaults, which both desktop
// backends read from here.
struct WindowSettings {
  std::string label;
  std::string url;  // a page of the embedded UI
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;  // none: the system places the window
  std::optional<double> y;

  bool created_at_start = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool decorated = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool accepts_dropped_files = true;
  bool centered = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool title_visible = true;

  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> parent_label;
  std::optional<std::string> window_class;
  std::optional<std::string> data_folder;
  std::optional<Rgba> background_color;
  std::optional<WindowTheme> theme;

  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool private_browsing = false;
  bool javascript = true;
  bool link_previews = true;
  bool form_autofill = true;
  bool https_scheme = false;  // pages come from the framework's scheme over plain http
};

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;  // also the executable's name
};

struct BuildSettings {
  base::Url development_url;
  std::string frontend_dist;  // relative to the shell's source folder
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowSettings> windows;
  std::string content_security_policy;
  BuildSettings build;
  PackagingSettings packaging;
  json::Value plugins;  // object keyed by plugin name
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  std::optional<WindowIcon> default_window_icon;
  CommandAccessPolicy command_access;
  EmbeddedAssetTable assets;
};

// A compiled-in value that does not parse.
struct AppContextError {
  enum class Kind {
    DevelopmentUrl,       // detail: the URL error
    UpdaterEndpoint,      // detail: the URL error
    Version,              // detail: the semantic version error
    CommandAccessPolicy,  // detail: the policy build error
  } kind;
  std::string detail;
  std::string text() const;
};

std::expected<AppContext, AppContextError> build_app_context(
    EmbeddedAssetTable assets, const AppContextConstants& constants = kAppContextConstants);

// The context thread's body: builds the context from the table the thread was started with.
std::expected<AppContext, AppContextError> app_context_thread_main(
    EmbeddedAssetTable assets, const AppContextConstants& constants);

inline constexpr int kContextFailureExitCode = 101;
inline constexpr std::string_view kContextPanicMessage =
    "the generated Vessa `Context` panicked during creation";

struct ContextCreationError {
  std::variant<ContextThreadError, AppContextError> cause;
  // The line the shell prints: the thread-start text when the thread could not be created,
  // kContextPanicMessage when the build failed on it.
  std::string text() const;
};

// Builds the context on the context thread and waits for it.
std::expected<AppContext, ContextCreationError> try_create_app_context(
    EmbeddedAssetTable assets, const AppContextConstants& constants = kAppContextConstants,
    std::size_t stack_bytes = kContextThreadStackBytes);

// As the shell's main does it: on failure, writes the error's text and a line feed to stderr
// and ends the process with kContextFailureExitCode, before any window exists.
AppContext create_app_context(EmbeddedAssetTable assets,
                              const AppContextConstants& constants = kAppContextConstants);

}  // namespace talvo::shell
