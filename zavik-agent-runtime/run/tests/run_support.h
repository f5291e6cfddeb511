// A session store in a scratch folder with one session row, the agent runtime over it, and raw
// access to the store file beside the store's own connection, for the run loop's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "run_doubles.h"
#include "scratch_folder.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/run_events.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/sqlite.h"

namespace zavik::runtime::testing {

inline constexpr std::string_view kRunProject = "project_run";
inline constexpr std::string_view kRunFingerprint = "7a6b5c4d3e2f10011223344556677889900aabbccddeeff00112233445566778";
inline constexpr std::string_view kRunWorker = "worker_run";

class RunFixture {
 public:
  RunFixture();

  const std::filesystem::path& store_path() const { return store_path_; }
  std::shared_ptr<SessionStore> store() const { return store_; }
  const RunIdentity& run() const { return run_; }
  const std::shared_ptr<RecordingEventSink>& sink() const { return sink_; }
  const std::shared_ptr<ScriptedModelProvider>& provider() const { return provider_; }
  const std::shared_ptr<ScriptedToolExecutor>& tools() const { return tools_; }

  // The runtime over this store with the scripted doubles, the recording sink (unless
  // `with_sink` is false) and, when asked, the projection store beside the store file.
  AgentRuntime runtime(bool with_sink = true, bool with_projection = false);
  std::shared_ptr<ProjectionStore> projection();

  // A second connection to the store file.
  sqlite::Db raw() const;
  // Runs fixed SQL on a second connection, failing the test on error.
  void exec(std::string_view sql) const;
  // First column of the first row as an integer / text; none for NULL or no row.
  std::optional<std::int64_t> query_int(std::string_view sql) const;
  std::optional<std::string> query_text(std::string_view sql) const;

 private:
  ScratchFolder folder_;
  std::filesystem::path store_path_;
  std::shared_ptr<SessionStore> store_;
  RunIdentity run_{"session_run", "run_one"};
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ScriptedModelProvider> provider_;
  std::shared_ptr<ScriptedToolExecutor> tools_ = std::make_shared<ScriptedToolExecutor>();
  std::shared_ptr<ProjectionStore> projection_;
};

}  // namespace zavik::runtime::testing
