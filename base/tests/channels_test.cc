#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/one_shot.h"

namespace base {
namespace {

TEST(BoundedQueue, FullQueueBlocksSendersAndLosesNothing) {
  BoundedQueue<int> q(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.send(p * kPerProducer + i));
    });
  }
  std::vector<int> last(3, -1);
  for (int n = 0; n < 3 * kPerProducer; ++n) {
    auto v = q.receive();
    ASSERT_TRUE(v.has_value());
    EXPECT_LE(q.size(), 4u);
    int p = *v / kPerProducer;
    EXPECT_GT(*v, last[p]);  // each producer's items keep their order
    last[p] = *v;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.try_receive().error(), ChannelError::Empty);
}

TEST(BoundedQueue, FullQueueRefusesNonBlockingAndTimedSends) {
  BoundedQueue<std::string> q(1);
  ASSERT_TRUE(q.send("a"));
  auto r = q.try_send("b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().item, "b");
  CancellationToken never;
  auto timed = q.send("c", Clock::now(), never);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().error, ChannelError::TimedOut);
  EXPECT_EQ(timed.error().item, "c");
}

TEST(BoundedQueue, CloseFailsSendersButDrainsReceivers) {
  BoundedQueue<std::string> q(2);
  ASSERT_TRUE(q.send("a"));
  ASSERT_TRUE(q.send("b"));
  std::thread blocked([&] {
    auto r = q.send("c");  // blocked on a full queue until the close
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, ChannelError::Closed);
    EXPECT_EQ(r.error().item, "c");
  });
  q.close();
  blocked.join();
  EXPECT_EQ(q.receive().value(), "a");
  EXPECT_EQ(q.receive().value(), "b");
  EXPECT_EQ(q.receive().error(), ChannelError::Closed);
  EXPECT_EQ(q.send("d").error().error, ChannelError::Closed);
}

TEST(BoundedQueue, ReceiveWakesOnCancelAndTimesOut) {
  BoundedQueue<int> q(1);
  CancellationToken t;
  std::thread waiter([&] { EXPECT_EQ(q.receive(kNoDeadline, t).error(), ChannelError::Cancelled); });
  t.cancel();
  waiter.join();
  CancellationToken fresh;
  EXPECT_EQ(q.receive(Clock::now(), fresh).error(), ChannelError::TimedOut);
  // A blocked sender wakes on cancel too.
  ASSERT_TRUE(q.send(1));
  CancellationToken t2;
  std::thread sender([&] { EXPECT_EQ(q.send(2, kNoDeadline, t2).error().error, ChannelError::Cancelled); });
  t2.cancel();
  sender.join();
  EXPECT_EQ(q.receive().value(), 1);
}

TEST(OneShot, DeliversOnceAndReportsAReceiverThatIsGone) {
  auto [tx, rx] = OneShot<std::string>::make();
  EXPECT_TRUE(tx.receiver_alive());
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
  EXPECT_EQ(rx.receive().value(), "hello");
  t.join();
  EXPECT_EQ(rx.try_receive().error(), ChannelError::Closed);

  auto [tx2, rx2] = OneShot<std::string>::make();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.receiver_alive());
  auto r = tx2.send("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lost");
}

TEST(OneShot, DroppedSenderCancelAndDeadlineWakeTheReceiver) {
  auto [tx, rx] = OneShot<int>::make();
  std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.receive().error(), ChannelError::Closed);
  t.join();

  auto [tx2, rx2] = OneShot<int>::make();
  EXPECT_EQ(rx2.try_receive().error(), ChannelError::Empty);
  CancellationToken c;
  std::thread w([&] { EXPECT_EQ(rx2.receive(kNoDeadline, c).error(), ChannelError::Cancelled); });
  c.cancel();
  w.join();
  CancellationToken fresh;
  EXPECT_EQ(rx2.receive(Clock::now(), fresh).error(), ChannelError::TimedOut);
  EXPECT_TRUE(tx2.send(5));
  EXPECT_EQ(rx2.receive(Clock::now(), fresh).value(), 5);
}

}  // namespace
}  // namespace base
