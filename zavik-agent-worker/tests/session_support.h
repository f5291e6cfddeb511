// Support for the session tests of the real worker binary: a host that drives one worker over
// its pipes (requests with fresh request ids, frames read up to a given reply), the worker's own
// back-pressure used to hold runs still, and a read-only view of the store file.
//
// Holding runs: `hold` blocks the worker's stdout writer inside one reply larger than the pipe
// and fills the 128-frame queue behind it with more such replies (each a health reply to a
// request with a 256 KiB id), leaving the main loop free. From then on every run blocks in its
// event sink right after its next commit, until the test reads again; reading one large frame
// frees exactly one queue slot. Before it frees any, the host waits until the main loop has
// routed every line sent so far (its main thread waits on the full queue, or on stdin), so that
// a control request is decided while the runs are still held.
//
// One thread drives one SessionHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "worker_process.h"
#include "zavik/runtime/runtime_event.h"
#include "zavik/runtime/sqlite.h"

namespace zavik::worker::testing {

// session.start params for the sandbox's project: {"projectId":"proj-1","sessionId":..,
// "runId":..,"content":..} plus `extra` members (a text such as `"sessionBudget":{...}`).
std::string start_params(std::string_view session_id, std::string_view run_id, std::string_view content,
                         std::string_view extra = "");

// A JSON string literal of `text`.
std::string json_quote(std::string_view text);

json::Value parse(std::string_view text);

// The worker's own permission grant for the sandbox's scope (delegated, allowing `allow`), signed
// under the key derived from the sandbox's auth token, as JSON text for a model configuration.
std::string signed_worker_grant(const WorkerSandbox& sb, std::vector<std::string> allow = {});

class SessionHost {
 public:
  // Starts the worker on the sandbox and initializes it.
  explicit SessionHost(const WorkerSandbox& sb);

  WorkerProcess& process() { return worker_; }
  const WorkerSandbox& sandbox() const { return sb_; }

  // Writes one request with a fresh request id.
  void send(std::string_view id, std::string_view method, std::string_view params = "");
  // Writes one request and reads frames up to its reply; the reply only.
  std::string call(std::string_view id, std::string_view method, std::string_view params = "");

  // The reply whose "id" is `id`: one that arrived earlier, or the next frames are read up to
  // it (event frames go to `seen`, other replies are kept for their own read_reply). Fails the
  // test (and returns "") on a time-out.
  std::string read_reply(std::string_view id);
  // Every event frame read so far, in arrival order.
  std::vector<std::string> seen;

  // Blocks the writer and fills the queue, leaving `free_slots` of its 128 slots free.
  void hold(int free_slots = 0);
  // Under a hold: frees `slots` queue slots one at a time (one large frame read each), waiting
  // after each until the one producer it woke (the main loop with a reply, or a run with an
  // event) has taken it and waits again. Used after several control requests, so that the main
  // loop reaches each of them while the runs move one event per slot at most.
  void step(int slots);
  // Waits until the main loop has nothing in hand: its main thread blocked on the frame queue
  // or reading stdin, for a while.
  void settle();

  // Closes stdin and waits for the exit; the exit code.
  int finish();

 private:
  // Files one frame read: an event frame into `seen`, a reply among the early replies, a
  // filler nowhere.
  void take(std::string frame);
  // Settles first when lines were sent under a hold since the last settle.
  void settle_if_sent();

  const WorkerSandbox& sb_;
  WorkerProcess worker_;
  std::uint64_t next_request_ = 0;
  std::vector<std::pair<std::string, std::string>> early_replies_;  // id, frame
  int fillers_pending_ = 0;
  bool unsettled_ = false;
};

// A read-only connection to the sandbox's store file, taken while the worker writes it.
class StoreView {
 public:
  explicit StoreView(const std::filesystem::path& store);

  std::int64_t count(std::string_view sql);
  std::string text(std::string_view sql);
  // The session's committed events in sequence order.
  std::vector<runtime::RuntimeEvent> events(std::string_view session_id);
  // The number of the session's committed events.
  std::int64_t event_count(std::string_view session_id);
  // The state words of the session's run input and budget rows for `run_id` ("" when absent).
  std::string run_state(std::string_view session_id, std::string_view run_id);
  std::string budget_state(std::string_view session_id, std::string_view run_id);

  // Waits until the session has exactly `n` committed events and keeps that number for a while
  // (the run is held). False on a time-out or when it goes past `n`.
  bool held_at(std::string_view session_id, std::int64_t n);

 private:
  runtime::sqlite::Db db_;
};

// The event frame the worker writes for a committed event.
std::string frame_of(const runtime::RuntimeEvent& event);

// The "eventType" of an event frame, and "" for any other frame.
std::string event_type_of(std::string_view frame);

// The events of a session recorded in the projection database beside the store.
std::int64_t projected_count(const std::filesystem::path& store, std::string_view session_id);

}  // namespace zavik::worker::testing
