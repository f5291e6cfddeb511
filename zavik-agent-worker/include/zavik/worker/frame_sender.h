// The one path to stdout: a bounded queue of finished frames (one JSON text each, no line
// break inside) and the one writer thread that takes them out and writes each, followed by
// "\n", with a single write.
//
// A full queue blocks the sending thread until the writer has taken a frame; no frame is ever
// dropped while the writer runs. A non-blocking stdout that is full is waited on (poll), so it
// holds the writer back exactly as a blocking one does. Once the writer has stopped (a write failed, or every sender
// is gone and the queue is drained) sends fail and hand the frame back.
//
// Thread-safety: FrameSender copies may be used from any threads at once; each copy is a
// "clone" feeding the same queue, and the queue closes for good when the last copy goes.
// The FrameReceiver belongs to the writer thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "base/bounded_queue.h"
#include "base/cancellation.h"

namespace zavik::worker {

inline constexpr std::size_t kFrameQueueCapacity = 128;

namespace detail {
struct FrameQueueCore;
struct SenderHandle;
}  // namespace detail

class FrameSender {
 public:
  // Queues one frame, blocking while the queue is full. Fails, handing the frame back, when
  // the writer has stopped.
  std::expected<void, std::string> send(std::string frame) const;

  // Blocks until every frame queued before this call has been written (or the writer has
  // stopped), or until the deadline; true when everything was written in time.
  bool wait_written(base::Deadline deadline) const;

  // For the end of the process: stops the writer from starting another frame, and waits until
  // the frame it is writing, if any, is written whole, or until the deadline. True when no
  // frame is left half written. Frames still queued are never written after this.
  bool finish_frame_in_progress(base::Deadline deadline) const;

 private:
  friend struct FrameChannel;
  explicit FrameSender(std::shared_ptr<detail::SenderHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::SenderHandle> handle_;
};

class FrameReceiver {
 public:
  // Writes frames to `fd` until the queue is closed and empty or a write fails; then closes
  // the queue for good (every later send fails). Runs on the writer thread.
  void run_writer(int fd);

 private:
  friend struct FrameChannel;
  explicit FrameReceiver(std::shared_ptr<detail::FrameQueueCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::FrameQueueCore> core_;
};

struct FrameChannel {
  FrameSender sender;
  FrameReceiver receiver;
  static FrameChannel make(std::size_t capacity = kFrameQueueCapacity);
};

// Starts the writer thread on `fd` and detaches it. Throws std::system_error when the thread
// cannot be started (the caller reports it and exits).
void start_stdout_writer(FrameReceiver receiver, int fd);

}  // namespace zavik::worker
