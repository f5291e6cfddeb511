// Guarded<T>: a value that can only be reached under its own mutex, and that remembers when a
// critical section was left by an exception.
//
// lock() hands out a Lock (the mutex held for its lifetime). If a Lock is destroyed while an
// exception is propagating out of the critical section, the value may be half-updated: the
// Guarded marks itself poisoned, and every later lock() releases the mutex at once and returns
// Poisoned, so the owner reports its own poisoned-lock error instead of using the value.
//
// Thread-safety: lock(), with() and is_poisoned() may be called from any thread; a Lock belongs
// to the thread that took it. Lock order is the caller's business (write it down wherever two
// are held).
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace base {

struct Poisoned {};

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }
    // The held mutex, for waiting on a condition variable under this lock.
    std::unique_lock<std::mutex>& native() { return lock_; }
    // Marks the value as broken (for a critical section that fails without an exception).
    void poison() { owner_->poisoned_.store(true, std::memory_order_release); }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  std::expected<Lock, Poisoned> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(Poisoned{});
    return Lock(this, std::move(l));
  }

  // Runs fn(T&) under the lock; Poisoned without running it when the value is poisoned.
  template <class F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, Poisoned> {
    auto l = lock();
    if (!l) return std::unexpected(Poisoned{});
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(fn)(**l);
      return {};
    } else {
      return std::forward<F>(fn)(**l);
    }
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace base
