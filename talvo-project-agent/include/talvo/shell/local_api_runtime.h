// LocalApiRuntime: the shell's link to its local API sidecar, one per shell process. It owns
// the three process-wide slots of that link, each behind its own lock:
//   - the settings (port, bridge secret and epoch), under the "Local API runtime lock";
//   - the child process the shell started, under the "Local API process lock";
//   - the diagnostic of the last start attempt, under the startup diagnostic lock.
// Lock order: the process lock may be held while the runtime lock or the diagnostic lock is
// taken; those two are never held together, and neither is held while the process lock is
// taken. A start holds the process lock for its whole run, so concurrent starts run one after
// the other and at most one child is ever started.
//
// A poisoned lock is reported by a start and by the settings, read as "nothing" or false by the
// checks, and skipped by a stop; it never ends the shell.
//
// Destroying the runtime stops its child: the sidecar never outlives the shell.
//
// Thread-safety: every operation may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "platform/environment.h"
#include "platform/process_launcher.h"
#include "talvo/shell/local_api_settings.h"
#include "talvo/shell/local_api_startup_diagnostic.h"

namespace talvo::shell {

class AppHandle;
struct SidecarChoice;

class LocalApiRuntime {
 public:
  // `env` must outlive the runtime.
  explicit LocalApiRuntime(const platform::Environment& env,
                           LocalApiSources sources = LocalApiSources::system());
  ~LocalApiRuntime();
  LocalApiRuntime(const LocalApiRuntime&) = delete;
  LocalApiRuntime& operator=(const LocalApiRuntime&) = delete;

  const LocalApiSources& sources() const { return sources_; }

  // A copy of the settings, created first when there are none.
  std::expected<LocalApiSettings, std::string> local_api_settings();
  // The port as decimal text.
  std::expected<std::string, std::string> local_api_port_text();
  // "http://127.0.0.1:" + port + path + query suffix (empty, or "?" and the query).
  std::expected<std::string, std::string> local_api_url(std::string_view path,
                                                        std::string_view query);

  // Makes sure a suitable API is running or being started: returns at once while the recorded
  // child runs; otherwise starts the packaged sidecar or the development Node server on freshly
  // rotated credentials, or in external mode only records that it waits for the developer's.
  std::expected<void, std::string> start_local_api_runtime(AppHandle& app);
  // Ends the recorded child and its whole process tree (bounded wait) and forgets the settings.
  void stop_local_api_process();
  // True while a recorded child runs; forgets a child found ended.
  bool local_api_process_running();
  // The same answer, but a child found ended stays recorded, so that check_local_api_exited
  // still tells how it ended. For looking only (the diagnosis): a repair that diagnoses between
  // its polls must still learn that its child exited.
  bool local_api_process_alive();
  // A text when the recorded child has ended (forgotten then) or cannot be inspected.
  std::optional<std::string> check_local_api_exited();
  // A new port, secret and epoch for managed settings while no child runs; nothing when a child
  // runs or the settings are external. No start can run between the check and the rotation.
  std::expected<std::optional<PortChange>, std::string> rotate_stopped_local_api_port();

  std::optional<LocalApiStartupDiagnostic> last_startup_diagnostic();
  void record_startup_diagnostic(LocalApiStartupDiagnostic diagnostic);

  // Marks one slot's lock poisoned, as a thread that failed inside it would; for tests.
  enum class Slot { Settings, Process, Diagnostic };
  void poison_for_testing(Slot slot);

 private:
  using ChildSlot = std::unique_ptr<platform::ChildProcess>;

  // Start steps, run with the process lock held (`child` is the locked slot).
  std::expected<LocalApiSettings, std::string> claim_settings_for_start();
  std::expected<void, std::string> start_sidecar(AppHandle& app, const SidecarChoice& found,
                                                 const LocalApiSettings& settings,
                                                 ChildSlot& child);
  std::expected<void, std::string> start_node_server(AppHandle& app,
                                                     const LocalApiSettings& settings,
                                                     ChildSlot& child);

  const platform::Environment& env_;
  LocalApiSources sources_;
  // Lock order: process_ first; then settings_ or diagnostic_, never both (see above).
  base::Guarded<ChildSlot> process_;
  base::Guarded<std::optional<LocalApiSettings>> settings_;
  base::Guarded<std::optional<LocalApiStartupDiagnostic>> diagnostic_;
};

}  // namespace talvo::shell
