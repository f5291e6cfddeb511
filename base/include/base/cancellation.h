// Cancellation tokens: a shared flag that one side sets and any number of waiters observe.
//
// A CancellationToken is a cheap handle; copies share one state, so cancelling any copy cancels
// them all. child() makes a new token that is cancelled whenever its parent is (and can also be
// cancelled on its own without touching the parent). Callbacks registered with on_cancel run
// exactly once, on the thread that cancels (or at once on the registering thread when the token
// is already cancelled). Blocking waits in this library take a token and wake as soon as it
// is cancelled.
//
// Thread-safety: every member may be called from any thread at any time. A CancelCallback's
// destructor waits for its callback to finish if another thread is running it right then, so
// whatever the callback touches may be destroyed once the registration is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

// Deadlines are points on the monotonic clock; kNoDeadline waits without a time limit.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A deadline `ms` milliseconds from now.
Deadline deadline_in(std::chrono::milliseconds ms);

namespace detail {
struct CancelState;
}

class CancelCallback;

class CancellationToken {
 public:
  // A fresh token with no parent, not cancelled.
  CancellationToken();

  // A new token cancelled when this one is (at once if this one already is).
  CancellationToken child() const;

  // Sets the flag, runs the callbacks registered so far and cancels every child. Idempotent.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `fn` once when the token is cancelled; at once (before returning) when it already is.
  // The callback stays registered while the returned object lives.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  // Blocks until cancelled or the deadline passes; returns true when cancelled.
  bool wait_until(Deadline deadline) const;
  bool wait_for(std::chrono::milliseconds ms) const { return wait_until(deadline_in(ms)); }

  // True when both handles share one state.
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state);
  std::shared_ptr<detail::CancelState> state_;
  friend class CancelCallback;
};

// Registration of one cancel callback; unregisters when destroyed. Move-only.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback();

 private:
  friend class CancellationToken;
  CancelCallback(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void reset();
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

}  // namespace base
