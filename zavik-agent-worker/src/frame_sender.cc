#include "zavik/worker/frame_sender.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace zavik::worker {
namespace detail {

struct FrameQueueCore {
  explicit FrameQueueCore(std::size_t capacity) : queue(capacity) {}
  base::BoundedQueue<std::string> queue;

  // Progress of the writer, for the drain before exit.
  std::mutex mutex;
  std::condition_variable progressed;
  std::uint64_t queued = 0;   // frames accepted by the queue
  std::uint64_t written = 0;  // frames fully written
  bool stopped = false;
  bool writing = false;  // a frame is being written
  bool halted = false;   // the writer starts no further frame
};

// Shared by every copy of one FrameSender family; the last copy closes the queue so that the
// writer ends after writing what is left.
struct SenderHandle {
  explicit SenderHandle(std::shared_ptr<FrameQueueCore> c) : core(std::move(c)) {}
  SenderHandle(const SenderHandle&) = delete;
  SenderHandle& operator=(const SenderHandle&) = delete;
  ~SenderHandle() { core->queue.close(); }
  std::shared_ptr<FrameQueueCore> core;
};

}  // namespace detail

FrameChannel FrameChannel::make(std::size_t capacity) {
  auto core = std::make_shared<detail::FrameQueueCore>(capacity);
  auto handle = std::make_shared<detail::SenderHandle>(core);
  return FrameChannel{FrameSender(std::move(handle)), FrameReceiver(std::move(core))};
}

std::expected<void, std::string> FrameSender::send(std::string frame) const {
  auto& core = *handle_->core;
  // The count is taken under the progress lock before the frame can reach the writer, so the
  // written count never overtakes it.
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    ++core.queued;
  }
  auto r = core.queue.send(std::move(frame));
  if (!r) {
    std::lock_guard<std::mutex> lock(core.mutex);
    --core.queued;
    return std::unexpected(std::move(r.error().item));
  }
  return {};
}

bool FrameSender::finish_frame_in_progress(base::Deadline deadline) const {
  auto& core = *handle_->core;
  std::unique_lock<std::mutex> lock(core.mutex);
  core.halted = true;
  return core.progressed.wait_until(lock, deadline, [&] { return !core.writing; });
}

bool FrameSender::wait_written(base::Deadline deadline) const {
  auto& core = *handle_->core;
  std::unique_lock<std::mutex> lock(core.mutex);
  std::uint64_t target = core.queued;
  auto done = [&] { return core.stopped || core.written >= target; };
  if (deadline == base::kNoDeadline) {
    core.progressed.wait(lock, done);
    return core.written >= target;
  }
  return core.progressed.wait_until(lock, deadline, done) && core.written >= target;
}

namespace {

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking stdout that is full waits like a blocking one: back-pressure, no loss.
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

void FrameReceiver::run_writer(int fd) {
  auto& core = *core_;
  for (;;) {
    auto frame = core.queue.receive();
    if (!frame) break;  // closed and drained
    {
      // Checked and marked under one lock, so that a halt either comes first (the frame is not
      // started) or waits for this frame.
      std::lock_guard<std::mutex> lock(core.mutex);
      if (core.halted) break;
      core.writing = true;
    }
    frame->push_back('\n');
    // One write per frame (looping only over partial writes); the descriptor is unbuffered,
    // so a completed write is the flush.
    const bool ok = write_all(fd, frame->data(), frame->size());
    std::lock_guard<std::mutex> lock(core.mutex);
    core.writing = false;
    if (ok) ++core.written;
    core.progressed.notify_all();
    if (!ok) break;
  }
  core.queue.close();
  std::lock_guard<std::mutex> lock(core.mutex);
  core.stopped = true;
  core.progressed.notify_all();
}

void start_stdout_writer(FrameReceiver receiver, int fd) {
  std::thread([receiver = std::move(receiver), fd]() mutable { receiver.run_writer(fd); })
      .detach();
}

}  // namespace zavik::worker
