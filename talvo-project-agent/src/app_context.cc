/*
 * Builds the application context from constants and embedded assets, and stops the process when
 * that fails. build_app_context fills the config, then checks the development URL, updater
 * endpoint, version and command access policy in that order, returning the first failure as an
 * AppContextError. try_create_app_context runs the build on a context thread with a given stack
 * size and folds thread and build failures into ContextCreationError. create_app_context prints
 * that error to stderr and exits.
 */
#include "talvo/shell/app_context.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace talvo::shell {

namespace {

std::vector<std::string> to_strings(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

WindowSettings main_window(const AppContextConstants& c) {
  WindowSettings w;
  w.label = std::string(c.window_label);
  w.url = std::string(c.window_url);
  w.title = std::string(c.window_title);
  w.width = c.window_width;
  w.height = c.window_height;
  w.min_width = c.window_min_width;
  w.min_height = c.window_min_height;
  return w;
}

// Produces the plugin settings object
// {"updater":{"endpoints":[endpoint],"pubkey":...,"windows":{"installMode":...}}}.
json::Value updater_settings(const AppContextConstants& c) {
  json::Object windows;
  windows.insert("installMode", json::Value(c.updater_install_mode));
  json::Object updater;
  updater.insert("endpoints", json::Array{json::Value(c.updater_endpoint)});
  updater.insert("pubkey", json::Value(c.updater_pubkey));
  updater.insert("windows", std::move(windows));
  json::Object plugins;
  plugins.insert("updater", std::move(updater));
  return plugins;
}

}  // namespace

std::string AppContextError::text() const {
  switch (kind) {
    case Kind::DevelopmentUrl:
      return "development URL does not parse: " + detail;
    case Kind::UpdaterEndpoint:
      return "updater endpoint does not parse: " + detail;
    case Kind::Version:
      return "version is not a semantic version: " + detail;
    case Kind::CommandAccessPolicy:
      return "command access policy cannot be built: " + detail;
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return "application context cannot be built";
}

std::expected<AppContext, AppContextError> build_app_context(EmbeddedAssetTable assets,
                                                             const AppContextConstants& c) {
  AppContext ctx;
  AppConfig& config = ctx.config;
  config.identity = {std::string(c.product_name), std::string(c.version), std::string(c.identifier),
                     std::string(c.package_name)};
  config.windows.push_back(main_window(c));
  config.content_security_policy = std::string(c.content_security_policy);

  // The parsed development URL goes into config.build, and a parse failure ends the build here.
  auto dev_url = base::parse_url(c.development_url);
  if (!dev_url) {
    return std::unexpected(AppContextError{AppContextError::Kind::DevelopmentUrl,
                                           std::string(base::url_error_text(dev_url.error()))});
  }
  config.build = {std::move(*dev_url), std::string(c.frontend_dist)};
  config.packaging = {to_strings(c.icons), to_strings(c.external_binaries)};

  // The endpoint is parsed only to validate it; updater_settings stores the raw text.
  if (auto endpoint = base::parse_url(c.updater_endpoint); !endpoint) {
    return std::unexpected(AppContextError{AppContextError::Kind::UpdaterEndpoint,
                                           std::string(base::url_error_text(endpoint.error()))});
  }
  config.plugins = updater_settings(c);

  // The assets are moved in before the remaining checks, so a later failure discards them together
  // with the context.
  ctx.assets = std::move(assets);

  // The version is parsed separately for package_info, while config.identity keeps the raw text.
  auto version = parse_semantic_version(c.version);
  if (!version) {
    return std::unexpected(AppContextError{AppContextError::Kind::Version,
                                           std::string(semver_error_text(version.error()))});
  }
  ctx.package_info = {std::string(c.product_name), std::move(*version), std::string(c.authors),
                      std::string(c.description), std::string(c.package_name)};

  auto policy = build_command_access_policy({c.capability_windows, c.capability_permissions});
  if (!policy) {
    return std::unexpected(
        AppContextError{AppContextError::Kind::CommandAccessPolicy, policy.error().text()});
  }
  ctx.command_access = std::move(*policy);

  ctx.default_window_icon = default_window_icon();
  return ctx;
}

std::expected<AppContext, AppContextError> app_context_thread_main(
    EmbeddedAssetTable assets, const AppContextConstants& constants) {
  return build_app_context(std::move(assets), constants);
}

std::string ContextCreationError::text() const {
  // Only a failure to start the thread gets its own text; every other thread error and every
  // AppContextError prints kContextPanicMessage.
  if (const auto* thread = std::get_if<ContextThreadError>(&cause);
      thread != nullptr && thread->kind == ContextThreadError::Kind::StartFailed) {
    return thread->text();
  }
  return std::string(kContextPanicMessage);
}

std::expected<AppContext, ContextCreationError> try_create_app_context(
    EmbeddedAssetTable assets, const AppContextConstants& constants, std::size_t stack_bytes) {
  // built is filled only inside the thread callback. Reading it after a successful run assumes the
  // callback has finished and set it by the time run_on_context_thread returns.
  std::optional<std::expected<AppContext, AppContextError>> built;
  auto ran = run_on_context_thread(
      [&] { built.emplace(app_context_thread_main(std::move(assets), constants)); }, stack_bytes);
  if (!ran) return std::unexpected(ContextCreationError{ran.error()});
  if (!*built) return std::unexpected(ContextCreationError{std::move(built->error())});
  return std::move(**built);
}

AppContext create_app_context(EmbeddedAssetTable assets, const AppContextConstants& constants) {
  auto ctx = try_create_app_context(std::move(assets), constants);
  if (!ctx) {
    std::string line = ctx.error().text() + "\n";
    // Both streams are flushed by hand because std::_Exit skips stream flushing and exit handlers.
    // Flushing stdout first puts pending output ahead of the error line.
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // Nothing has started that needs an orderly end; leave before any window exists.
    std::_Exit(kContextFailureExitCode);
  }
  return std::move(*ctx);
}

}  // namespace talvo::shell
