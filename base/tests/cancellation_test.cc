#include "base/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Cancellation, CopiesShareOneFlagAndCallbacksRunOnce) {
  CancellationToken t;
  CancellationToken copy = t;
  int runs = 0;
  auto reg = t.on_cancel([&] { ++runs; });
  EXPECT_FALSE(copy.is_cancelled());
  copy.cancel();
  copy.cancel();
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_EQ(runs, 1);
  // Registering on a cancelled token runs the callback at once.
  auto late = t.on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Cancellation, UnregisteredCallbackDoesNotRun) {
  CancellationToken t;
  bool ran = false;
  {
    auto reg = t.on_cancel([&] { ran = true; });
  }
  t.cancel();
  EXPECT_FALSE(ran);
}

TEST(Cancellation, ParentCancelsChildrenButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = parent.child();
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  bool grandchild_cb = false;
  auto reg = grandchild.on_cancel([&] { grandchild_cb = true; });
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(grandchild_cb);
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(Cancellation, CallbackMayUseTheTokenAndUnregisterItself) {
  CancellationToken t;
  CancelCallback reg;
  bool saw_cancelled = false;
  reg = t.on_cancel([&] {
    saw_cancelled = t.is_cancelled();
    reg = CancelCallback();  // dropping its own registration from inside must not deadlock
  });
  t.cancel();
  EXPECT_TRUE(saw_cancelled);
}

TEST(Cancellation, BlockedWaitWakesOnCancel) {
  CancellationToken t;
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = t.wait_until(kNoDeadline); });
  t.cancel();
  waiter.join();
  EXPECT_TRUE(result);
  CancellationToken idle;
  EXPECT_FALSE(idle.wait_until(Clock::now()));
}

TEST(Cancellation, ConcurrentRegistrationAndCancel) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken t;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    std::vector<CancelCallback> regs(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { regs[i] = t.on_cancel([&] { ++runs; }); });
    }
    std::thread canceller([&] { t.cancel(); });
    for (auto& th : threads) th.join();
    canceller.join();
    EXPECT_EQ(runs.load(), 8);  // each callback ran exactly once, whichever came first
  }
}

}  // namespace
}  // namespace base
