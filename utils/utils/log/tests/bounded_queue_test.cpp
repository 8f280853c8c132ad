/*
 * Tests the bounded queue between threads: pushes that wait when it is full, closing, taking all
 * items at once, and waiting until idle. An item stays pending from Push until Done, not just
 * until it is popped, and WaitIdle goes by that. Close refuses new items but leaves queued ones to
 * be taken.
 */
#include "utils/utils/log/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarni::utils::log {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, PushWaitsOnlyWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Push(1));  // two pushes return at once: no consumer yet
  EXPECT_TRUE(q.Push(2));
  std::atomic<bool> third_done{false};
  std::thread t([&] {
    q.Push(3);
    third_done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_done.load());  // the third waits for room
  EXPECT_EQ(q.Pop().value(), 1);
  // Polls for up to ten seconds, so a slow machine does not fail the test.
  for (int i = 0; i < 1000 && !third_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(third_done.load());
  t.join();
  EXPECT_EQ(q.Pop().value(), 2);
  EXPECT_EQ(q.Pop().value(), 3);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  q.Push(7);
  q.Close();
  EXPECT_FALSE(q.Push(8));
  EXPECT_EQ(q.Pop().value(), 7);
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(BoundedQueue, WaitIdleAfterConsumerIsDone) {
  BoundedQueue<int> q(1);
  std::thread consumer([&] {
    while (auto v = q.Pop()) q.Done();
  });
  for (int i = 0; i < 100; ++i) q.Push(i);
  EXPECT_TRUE(q.WaitIdle(10s));
  // The consumer's loop ends only when Pop returns nothing, so Close must come before the join.
  q.Close();
  consumer.join();
}

TEST(BoundedQueue, PopAllTakesEverythingInOrderAndMakesRoom) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 3; ++i) q.Push(i);
  std::vector<int> got;
  ASSERT_TRUE(q.PopAll(&got));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.WaitIdle(0ms));  // taken but not yet done
  q.Done(3);
  EXPECT_TRUE(q.WaitIdle(0ms));
  q.Push(9);
  q.Close();
  got.clear();
  ASSERT_TRUE(q.PopAll(&got));
  EXPECT_EQ(got, (std::vector<int>{9}));
  EXPECT_FALSE(q.PopAll(&got));
}

}  // namespace
}  // namespace tarni::utils::log
