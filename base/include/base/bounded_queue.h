// A bounded multi-producer, multi-consumer FIFO queue with blocking operations.
//
// send() blocks while the queue holds `capacity` items; receive() blocks while it is empty.
// Both can be given a deadline and a CancellationToken and then return at once when the token
// fires. close() ends the queue for senders: later and blocked sends fail and hand their item
// back, while receivers still get every item queued before the close and then Closed.
//
// Thread-safety: every member may be called from any thread concurrently. The queue must
// outlive every call on it (share it through std::shared_ptr when its users have separate
// lifetimes).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancellation.h"
#include "base/channel.h"

namespace base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full. Fails with Closed (item handed back) once the queue is closed.
  std::expected<void, SendError<T>> send(T item) {
    return send_impl(std::move(item), kNoDeadline, nullptr);
  }
  // As above, also failing with TimedOut or Cancelled.
  std::expected<void, SendError<T>> send(T item, Deadline deadline,
                                         const CancellationToken& cancel) {
    return send_impl(std::move(item), deadline, &cancel);
  }
  // Never blocks: fails with Closed, or with Empty standing for "full" (no room right now).
  std::expected<void, SendError<T>> try_send(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return std::unexpected(SendError<T>{ChannelError::Closed, std::move(item)});
    if (items_.size() >= capacity_) {
      return std::unexpected(SendError<T>{ChannelError::Empty, std::move(item)});
    }
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return {};
  }

  // Blocks while empty; Closed once the queue is closed and drained.
  std::expected<T, ChannelError> receive() { return receive_impl(kNoDeadline, nullptr); }
  std::expected<T, ChannelError> receive(Deadline deadline, const CancellationToken& cancel) {
    return receive_impl(deadline, &cancel);
  }
  std::expected<T, ChannelError> receive_until(Deadline deadline) {
    return receive_impl(deadline, nullptr);
  }
  // Never blocks: Empty when nothing is queued yet, Closed when closed and drained.
  std::expected<T, ChannelError> try_receive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) {
      return std::unexpected(closed_ ? ChannelError::Closed : ChannelError::Empty);
    }
    return pop_locked();
  }

  // Ends the queue for senders and wakes every waiter. Idempotent.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  template <class Pred>
  // Waits on `cv` until `pred` holds, the deadline passes or `cancel` fires; returns the reason
  // it stopped waiting (nullopt: the predicate holds).
  std::optional<ChannelError> wait_locked(std::unique_lock<std::mutex>& lock,
                                          std::condition_variable& cv, Deadline deadline,
                                          const bool& cancelled, Pred pred) {
    while (!pred()) {
      if (cancelled) return ChannelError::Cancelled;
      if (deadline == kNoDeadline) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (pred()) return std::nullopt;
        return cancelled ? ChannelError::Cancelled : ChannelError::TimedOut;
      }
    }
    return std::nullopt;
  }

  std::expected<void, SendError<T>> send_impl(T item, Deadline deadline,
                                              const CancellationToken* cancel) {
    bool cancelled = false;
    CancelCallback reg;
    if (cancel) reg = cancel->on_cancel([&] { wake(cancelled); });
    std::unique_lock<std::mutex> lock(mutex_);
    auto stop = wait_locked(lock, not_full_, deadline, cancelled,
                            [&] { return closed_ || items_.size() < capacity_; });
    if (!stop && closed_) stop = ChannelError::Closed;
    if (stop) return std::unexpected(SendError<T>{*stop, std::move(item)});
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return {};
  }

  std::expected<T, ChannelError> receive_impl(Deadline deadline,
                                              const CancellationToken* cancel) {
    bool cancelled = false;
    CancelCallback reg;
    if (cancel) reg = cancel->on_cancel([&] { wake(cancelled); });
    std::unique_lock<std::mutex> lock(mutex_);
    auto stop = wait_locked(lock, not_empty_, deadline, cancelled,
                            [&] { return closed_ || !items_.empty(); });
    if (stop) return std::unexpected(*stop);
    if (items_.empty()) return std::unexpected(ChannelError::Closed);
    return pop_locked();
  }

  // Called from a cancel callback: marks the waiter's flag and wakes every waiter.
  void wake(bool& flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    flag = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  T pop_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
