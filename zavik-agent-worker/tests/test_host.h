// A host for in-process tests of the worker's host round trips: a HostBridge over a real
// FrameSender whose writer thread writes into a pipe, and a reader thread on the other end that
// collects the frames (one per line) and, when told to, answers them through the bridge's reply
// handlers the way the request router would.
//
// The test thread may read frames in order with next_frame while a waiting call blocks on
// another thread; or set a responder before the first frame. Everything that holds the bridge
// must be gone before the TestHost is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "zavik/worker/frame_sender.h"
#include "zavik/worker/host_bridge.h"

namespace zavik::worker::testing {

using namespace std::chrono_literals;

inline WorkerIdentity test_identity() { return {"tenant_a", "project_x", "worker_1"}; }

// A clock the test sets by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1700000000000);
  EpochClock clock() const {
    return [n = now] { return n->load(); };
  }
  void set(std::uint64_t ms) const { now->store(ms); }
  std::uint64_t get() const { return now->load(); }
};

class TestHost {
 public:
  using Responder = std::function<void(const json::Value& frame, HostBridge& bridge)>;

  explicit TestHost(std::optional<WorkerIdentity> identity = test_identity());
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Runs on the reader thread for each frame after it is recorded. Set before the first frame.
  void answer_with(Responder responder);

  // The next frame not yet taken, in order; nullopt after `limit`.
  std::optional<std::string> next_frame(std::chrono::milliseconds limit = 10s);
  // True when no further frame arrives within `window`.
  bool quiet_for(std::chrono::milliseconds window);
  // Every frame seen so far.
  std::vector<std::string> frames() const;

  std::shared_ptr<HostBridge> bridge;

 private:
  void read_loop();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread writer_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable idle_;
  int answering_ = 0;  // responders running now
  std::vector<std::string> frames_;
  std::size_t taken_ = 0;
  Responder responder_;
};

// A sender whose writer has already stopped: every send fails.
FrameSender closed_frame_sender();

// The frame parsed (a failed parse fails the test and gives null).
json::Value frame_value(const std::string& frame);

}  // namespace zavik::worker::testing
