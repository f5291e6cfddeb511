/*
 * Cancellation tokens and deadline helpers, all sharing one mutex-protected CancelState per token.
 * cancel() marks the state, wakes waiters, runs registered callbacks one at a time with the lock
 * released, then cancels every live child. A CancelCallback is the handle that unregisters its
 * callback. Its reset() waits while another thread is running that callback, so captured data
 * outlives the call.
 */
#include "base/cancellation.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

Deadline deadline_in(std::chrono::milliseconds ms) {
  auto now = Clock::now();
  // A negative wait means the deadline has already passed.
  if (ms.count() < 0) return now;
  // Clamp when now + ms would go past kNoDeadline, so the addition cannot overflow and a very long
  // wait becomes "no deadline".
  if (ms > std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - now)) {
    return kNoDeadline;
  }
  return now + ms;
}

namespace detail {

struct CancelState {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  // Ids only grow, so the ordered map runs callbacks oldest first; id 0 is never handed out and
  // stands for "none".
  std::map<std::uint64_t, std::function<void()>> callbacks;  // in registration order
  std::uint64_t running_id = 0;                              // callback being run, 0 if none
  std::thread::id running_thread;
  // Weak, so a parent does not keep its children alive.
  std::vector<std::weak_ptr<CancelState>> children;
};

}  // namespace detail

namespace {

void cancel_state(const std::shared_ptr<detail::CancelState>& s) {
  std::vector<std::weak_ptr<detail::CancelState>> children;
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    // Cancelling twice does nothing; callbacks and children are handled only by the first call.
    if (s->cancelled) return;
    s->cancelled = true;
    s->changed.notify_all();
    // Callbacks run without the lock so that they may touch this token again; a callback
    // unregistered meanwhile is simply not found any more.
    while (!s->callbacks.empty()) {
      auto it = s->callbacks.begin();
      std::uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      // Erased before it runs, so each callback runs at most once. A reset() that finds it gone
      // waits on running_id instead.
      s->callbacks.erase(it);
      s->running_id = id;
      s->running_thread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      s->running_id = 0;
      s->changed.notify_all();
    }
    // Children are taken out under the lock but cancelled after it is released, one level at a
    // time by recursion.
    children.swap(s->children);
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancel_state(child);
  }
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancelState> state)
    : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::CancelState>();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A child of an already cancelled token is created cancelled and never joins the list.
    if (!state_->cancelled) {
      // Drop entries of children that are gone, so a long-lived parent does not grow.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  child->cancelled = true;
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { cancel_state(state_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled;
}

CancelCallback CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->cancelled) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelCallback(state_, id);
    }
  }
  // Already cancelled: fn runs at once on the caller's thread, and the returned handle is empty.
  fn();
  return CancelCallback();
}

// True once cancelled; false when the deadline passes first. With kNoDeadline it returns only
// after cancellation.
bool CancellationToken::wait_until(Deadline deadline) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (deadline == kNoDeadline) {
    state_->changed.wait(lock, [&] { return state_->cancelled; });
    return true;
  }
  return state_->changed.wait_until(lock, deadline, [&] { return state_->cancelled; });
}

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // The moved-from handle keeps no state, so its destructor does nothing.
  other.id_ = 0;
}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelCallback::~CancelCallback() { reset(); }

void CancelCallback::reset() {
  if (!state_) return;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Nothing was erased while its id is running: the callback is in progress. The thread check
    // keeps a callback that resets its own handle from waiting on itself.
    if (state_->callbacks.erase(id_) == 0 && state_->running_id == id_ &&
        state_->running_thread != std::this_thread::get_id()) {
      // Another thread is running this callback right now: wait for it to return.
      state_->changed.wait(lock, [&] { return state_->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

}  // namespace base
