// A session store in a scratch folder with one session row, the agent runtime over it, and raw
// access to the store file beside the store's own connection, for the run loop's tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_doubles.h"
#include "scratch_folder.h"
#include "zavik/runtime/agent_runtime.h"
#include "zavik/runtime/run_events.h"
#include "zavik/runtime/run_loop.h"
#include "zavik/runtime/session_store.h"
#include "zavik/runtime/sqlite.h"
#include "zavik/runtime/steering.h"

namespace zavik::runtime::testing {

inline constexpr std::string_view kRunProject = "project_run";
inline constexpr std::string_view kRunFingerprint = "7a6b5c4d3e2f10011223344556677889900aabbccddeeff00112233445566778";
inline constexpr std::string_view kRunWorker = "worker_run";

// session.deliver's order: the message is queued, then (for a steer) the held step token is
// cancelled, both under the queue lock.
void deliver(SteeringQueue& queue, RunControl& control, std::string delivery, std::string content);

// What a run shares with the request loop: its token, steering queue and run control.
struct RunHandles {
  base::CancellationToken token;
  std::shared_ptr<SteeringQueue> steering = new_steering_queue();
  std::shared_ptr<RunControl> control = new_run_control(token);

  void deliver(std::string delivery, std::string content) {
    testing::deliver(*steering, *control, std::move(delivery), std::move(content));
  }
};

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

  // A start input of this fixture's session and run (project kRunProject) with `content`.
  SessionStartInput input(std::string content) const;
  // The per-run task's part before the loop: the run input "active" and the budget row (the
  // input's budget, or the default one).
  void prepare(const SessionStartInput& input) const;
  // run_agent_loop over `runtime` with `handles`.
  static std::expected<SessionRunResult, RuntimeError> run_loop(AgentRuntime runtime, SessionStartInput input,
                                                                const RunHandles& handles);
  // prepare(), then run_agent_loop over runtime() with fresh handles.
  std::expected<SessionRunResult, RuntimeError> run(const SessionStartInput& input, bool with_projection = false);

  // The budget row's remaining tokens, cost and tool calls, and its state.
  struct BudgetRow {
    std::int64_t tokens = 0;
    std::int64_t cost = 0;
    std::int64_t tool_calls = 0;
    std::string state;
    bool operator==(const BudgetRow&) const = default;
  };
  BudgetRow budget_row(std::string_view run_id = "run_one") const;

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

// Stream items for scripted model calls.
StreamItem text_item(std::string text);
StreamItem done_item(std::uint64_t input_tokens, std::uint64_t output_tokens);
StreamItem call_item(std::string tool_call_id, std::string tool_name, json::Value arguments = json::Value(json::Object()));

// The event types of a list, in order.
std::vector<std::string> event_types(const std::vector<RuntimeEvent>& events);
// The events' types with a checkpoint's phase in brackets: "checkpoint.created(planned)".
std::vector<std::string> event_trail(const std::vector<RuntimeEvent>& events);
// The payload's compact text.
std::string payload_text(const RuntimeEvent& event);
// The first event of a type, or null.
const RuntimeEvent* find_event(const std::vector<RuntimeEvent>& events, std::string_view type);
// The events of one type, in order.
std::vector<const RuntimeEvent*> find_events(const std::vector<RuntimeEvent>& events, std::string_view type);
// The contents of a transcript's messages, in order.
std::vector<std::string> contents_of(const std::vector<RuntimeMessage>& transcript);

}  // namespace zavik::runtime::testing
