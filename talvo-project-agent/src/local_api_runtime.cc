#include "talvo/shell/local_api_runtime.h"

#include <chrono>

#include "talvo/shell/app_handle.h"
#include "talvo/shell/local_api_process.h"
#include "talvo/shell/secret_vault_key.h"

namespace talvo::shell {
namespace fs = std::filesystem;

namespace {

// How long a stop waits for the killed process to go before it forgets it anyway.
constexpr std::chrono::seconds kStopWait{5};

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_external(const LocalApiSettings& s) { return s.explicit_external || !s.desktop_managed; }

// Whether the recorded child still runs; forgets one found ended. A failed question counts as
// not running and keeps the child. The caller holds the process lock.
bool child_running(std::unique_ptr<platform::ChildProcess>& child) {
  if (!child) return false;
  auto ended = child->try_wait();
  if (!ended) return false;
  if (!*ended) return true;
  child.reset();
  return false;
}

}  // namespace

LocalApiRuntime::LocalApiRuntime(const platform::Environment& env, LocalApiSources sources)
    : env_(env), sources_(std::move(sources)) {}

LocalApiRuntime::~LocalApiRuntime() { stop_local_api_process(); }

// ---- Settings ------------------------------------------------------------------------------

std::expected<LocalApiSettings, std::string> LocalApiRuntime::local_api_settings() {
  auto slot = settings_.lock();
  if (!slot) return fail(kRuntimeLockPoisoned);
  auto& settings = **slot;
  if (!settings) {
    // Created under the lock, so concurrent first calls make one record. A failure leaves the
    // slot empty: the next call tries again.
    auto created = create_local_api_settings(env_, sources_);
    if (!created) return std::unexpected(created.error());
    settings = std::move(*created);
  }
  return *settings;
}

std::expected<std::string, std::string> LocalApiRuntime::local_api_port_text() {
  auto s = local_api_settings();
  if (!s) return std::unexpected(s.error());
  return std::to_string(s->port);
}

std::expected<std::string, std::string> LocalApiRuntime::local_api_url(std::string_view path,
                                                                       std::string_view query) {
  auto port = local_api_port_text();
  if (!port) return std::unexpected(port.error());
  return "http://127.0.0.1:" + *port + std::string(path) + std::string(query);
}

// ---- Diagnostic ----------------------------------------------------------------------------

std::optional<LocalApiStartupDiagnostic> LocalApiRuntime::last_startup_diagnostic() {
  auto slot = diagnostic_.lock();
  if (!slot) return std::nullopt;
  return **slot;
}

void LocalApiRuntime::record_startup_diagnostic(LocalApiStartupDiagnostic diagnostic) {
  if (auto slot = diagnostic_.lock()) **slot = std::move(diagnostic);
}

// ---- Start ---------------------------------------------------------------------------------

std::expected<void, std::string> LocalApiRuntime::start_local_api_runtime(AppHandle& app) {
  // The process lock is held to the end; the runtime and diagnostic locks are taken under it,
  // one at a time.
  auto process = process_.lock();
  if (!process) return fail(kProcessLockPoisoned);
  ChildSlot& child = **process;
  if (child) {
    auto ended = child->try_wait();
    if (!ended) return std::unexpected(std::string(kUnableToInspect) + ended.error().message);
    if (!*ended) return {};
    child.reset();
  }
  if (auto s = local_api_settings(); !s) return std::unexpected(s.error());
  auto settings = claim_settings_for_start();
  if (!settings) return std::unexpected(settings.error());

  if (is_external(*settings)) {
    record_startup_diagnostic({std::string(runtime_source::kExplicitExternal), std::nullopt,
                               std::nullopt, std::nullopt, std::string(kWaitingForExternal),
                               unix_timestamp_text()});
    return {};
  }
  auto sidecar = find_local_api_sidecar(app.environment(), app.paths());
  if (!sidecar) return std::unexpected(sidecar.error());
  if (*sidecar) return start_sidecar(app, **sidecar, *settings, child);
  return start_node_server(app, *settings, child);
}

std::expected<LocalApiSettings, std::string> LocalApiRuntime::claim_settings_for_start() {
  auto slot = settings_.lock();
  if (!slot) return fail(kRuntimeLockPoisoned);
  auto& settings = **slot;
  if (!settings) return fail(kRuntimeNotInitialized);  // a stop ran in between
  if (!is_external(*settings)) {
    // Every managed start hands its child credentials no earlier child received.
    if (!settings->fresh_credentials) {
      if (auto r = rotate_local_api_port(*settings, sources_); !r)
        return std::unexpected(r.error());
    }
    settings->fresh_credentials = false;
  }
  return *settings;
}

std::expected<void, std::string> LocalApiRuntime::start_sidecar(AppHandle& app,
                                                                const SidecarChoice& found,
                                                                const LocalApiSettings& settings,
                                                                ChildSlot& child) {
  auto key = prepare_secret_vault_key(app);
  if (!key) return std::unexpected(key.error());

  const auto& paths = app.paths();
  fs::path folder;
  if (auto log = paths.log_dir()) {
    folder = *log;
  } else if (auto data = paths.data_dir()) {
    folder = *data;
  } else if (auto temp = paths.temp_dir()) {
    folder = *temp / kFallbackLogFolder;
  } else {
    return std::unexpected(log_folder_failed(fs::path(kFallbackLogFolder), temp.error().message));
  }
  const fs::path log_path = folder / kSidecarLogName;
  auto out = open_sidecar_log(log_path);
  if (!out) return std::unexpected(out.error());
  auto err = open_sidecar_log(log_path);
  if (!err) return std::unexpected(err.error());

  LocalApiStartupDiagnostic diagnostic{std::string(found.source),      display_path(found.path),
                                       display_path(found.root),       display_path(log_path),
                                       std::string(kPreparingSidecar), unix_timestamp_text()};
  record_startup_diagnostic(diagnostic);

  platform::LaunchOptions options;
  options.program = found.path;
  options.environment_overlay =
      local_api_child_environment(app.environment(), settings, &found, *key);
  options.stdout_fd = out->get();
  options.stderr_fd = err->get();
  // What the sidecar starts ends with the shell too, however the shell ends.
  options.end_tree_with_parent = true;
  auto started = app.launcher().start(options);
  if (!started) {
    std::string text = std::string(kSidecarStartFailed) + started.error().message;
    diagnostic.message = text;
    diagnostic.checked_at = unix_timestamp_text();
    record_startup_diagnostic(std::move(diagnostic));
    return std::unexpected(std::move(text));
  }
  child = std::move(*started);
  return {};
}

std::expected<void, std::string> LocalApiRuntime::start_node_server(
    AppHandle& app, const LocalApiSettings& settings, ChildSlot& child) {
  const auto& env = app.environment();
  // npm only runs for development: a packaged shell that lost its sidecar must not run
  // whatever "npm run server" means in the folder it was started from.
  auto exe = app.paths().current_exe();
  if (!(exe && is_dev_build(*exe)) && !env.non_blank("TALVO_REPO_ROOT")) {
    return fail(kNoPackagedSidecar);
  }
  auto root = repository_root(env, app.paths());
  if (!root) return std::unexpected(root.error());

  LocalApiStartupDiagnostic diagnostic{std::string(runtime_source::kNodeDevServer),
                                       std::nullopt,
                                       display_path(*root),
                                       std::nullopt,
                                       std::string(kPreparingNode),
                                       unix_timestamp_text()};
  record_startup_diagnostic(diagnostic);

  platform::LaunchOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "npm run server"};
  options.environment_overlay = local_api_child_environment(env, settings, nullptr, {});
  options.working_directory = *root;
  options.end_tree_with_parent = true;  // npm's node ends with the shell too
  auto started = app.launcher().start(options);
  if (!started) {
    std::string text = std::string(kNodeStartFailed) + started.error().message;
    diagnostic.message = text;
    diagnostic.checked_at = unix_timestamp_text();
    record_startup_diagnostic(std::move(diagnostic));
    return std::unexpected(std::move(text));
  }
  child = std::move(*started);
  return {};
}

// ---- Checks and stop -----------------------------------------------------------------------

void LocalApiRuntime::stop_local_api_process() {
  if (auto process = process_.lock()) {
    if (ChildSlot child = std::move(**process)) {
      // The whole group goes (npm's node, a sidecar's helpers); failures change nothing here:
      // the slot is cleared whatever happened.
      (void)child->kill();
      (void)child->wait_for(kStopWait);
    }
  }
  // The process lock is released before the runtime lock is taken.
  if (auto settings = settings_.lock()) (**settings).reset();
}

bool LocalApiRuntime::local_api_process_running() {
  auto process = process_.lock();
  return process && child_running(**process);
}

bool LocalApiRuntime::local_api_process_alive() {
  auto process = process_.lock();
  if (!process || !**process) return false;
  auto ended = (**process)->try_wait();
  return ended && !*ended;
}

std::optional<std::string> LocalApiRuntime::check_local_api_exited() {
  auto process = process_.lock();
  if (!process) return std::nullopt;
  ChildSlot& child = **process;
  if (!child) return std::nullopt;
  auto ended = child->try_wait();
  if (!ended) return std::string(kUnableToInspect) + ended.error().message;
  if (!*ended) return std::nullopt;
  std::string text = std::string(kExitedBeforeHealthy) + platform::describe_exit_status(**ended);
  // Diagnostic lock under the process lock (the allowed order).
  if (auto slot = diagnostic_.lock(); slot && **slot) {
    (**slot)->message = text;
    (**slot)->checked_at = unix_timestamp_text();
  }
  child.reset();
  return text;
}

std::expected<std::optional<PortChange>, std::string>
LocalApiRuntime::rotate_stopped_local_api_port() {
  // The process lock stays held across the check and the rotation (the allowed order: process
  // lock, then runtime lock). Otherwise a concurrent start could hand its child the current
  // credentials between the two, and the rotation would move the settings away from that child.
  auto process = process_.lock();
  if (process && child_running(**process)) return std::nullopt;
  auto slot = settings_.lock();
  if (!slot) return fail(kRuntimeLockPoisoned);
  auto& settings = **slot;
  if (!settings) return fail(kRuntimeNotInitialized);
  if (is_external(*settings)) return std::nullopt;
  auto change = rotate_local_api_port(*settings, sources_);
  if (!change) return std::unexpected(change.error());
  return *change;
}

void LocalApiRuntime::poison_for_testing(Slot slot) {
  switch (slot) {
    case Slot::Settings:
      if (auto l = settings_.lock()) l->poison();
      break;
    case Slot::Process:
      if (auto l = process_.lock()) l->poison();
      break;
    case Slot::Diagnostic:
      if (auto l = diagnostic_.lock()) l->poison();
      break;
  }
}

}  // namespace talvo::shell
