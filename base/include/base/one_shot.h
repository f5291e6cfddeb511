// A one-shot channel: one value, sent once, received once.
//
// OneShot<T>::make() returns the two ends. Sender::send succeeds only while the receiver
// exists, so a sender learns whether anybody could still take the value; a Sender dropped
// without sending wakes the receiver with Closed. Receiver::receive blocks until the value
// arrives, the sender is gone, the deadline passes or the token fires.
//
// Thread-safety: the two ends may be used from different threads; each end is used by one
// thread at a time (they are move-only handles).
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancellation.h"
#include "base/channel.h"

namespace base {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Delivers the value; fails, handing it back, when the receiver is gone or the value was
    // already sent. The sender is used up either way.
    std::expected<void, T> send(T value) {
      auto state = std::move(state_);
      if (!state) return std::unexpected(std::move(value));
      std::lock_guard<std::mutex> lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) {
        state->cv.notify_all();
        return std::unexpected(std::move(value));
      }
      state->value.emplace(std::move(value));
      state->cv.notify_all();
      return {};
    }

    // True while the receiving end exists.
    bool receiver_alive() const {
      if (!state_) return false;
      std::lock_guard<std::mutex> lock(state_->mutex);
      return !state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->sender_gone = true;
      state_->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    std::expected<T, ChannelError> receive() { return receive_impl(kNoDeadline, nullptr); }
    std::expected<T, ChannelError> receive(Deadline deadline, const CancellationToken& cancel) {
      return receive_impl(deadline, &cancel);
    }
    std::expected<T, ChannelError> receive_until(Deadline deadline) {
      return receive_impl(deadline, nullptr);
    }
    // Empty while nothing has arrived and the sender still exists.
    std::expected<T, ChannelError> try_receive() {
      if (!state_) return std::unexpected(ChannelError::Closed);
      std::lock_guard<std::mutex> lock(state_->mutex);
      return take_locked();
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    std::expected<T, ChannelError> take_locked() {
      if (state_->value) {
        T v = std::move(*state_->value);
        state_->value.reset();
        state_->sender_gone = true;  // a value is received once
        return v;
      }
      return std::unexpected(state_->sender_gone ? ChannelError::Closed : ChannelError::Empty);
    }

    std::expected<T, ChannelError> receive_impl(Deadline deadline,
                                                const CancellationToken* cancel) {
      if (!state_) return std::unexpected(ChannelError::Closed);
      bool cancelled = false;
      CancelCallback reg;
      State* s = state_.get();
      if (cancel) {
        reg = cancel->on_cancel([s, &cancelled] {
          std::lock_guard<std::mutex> lock(s->mutex);
          cancelled = true;
          s->cv.notify_all();
        });
      }
      std::unique_lock<std::mutex> lock(s->mutex);
      auto ready = [&] { return s->value.has_value() || s->sender_gone; };
      while (!ready()) {
        if (cancelled) return std::unexpected(ChannelError::Cancelled);
        if (deadline == kNoDeadline) {
          s->cv.wait(lock);
        } else if (s->cv.wait_until(lock, deadline) == std::cv_status::timeout && !ready()) {
          return std::unexpected(cancelled ? ChannelError::Cancelled : ChannelError::TimedOut);
        }
      }
      return take_locked();
    }

    void release() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_gone = true;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace base
