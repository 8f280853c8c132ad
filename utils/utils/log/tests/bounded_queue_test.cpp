#include "utils/utils/log/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
  q.Close();
  consumer.join();
}

}  // namespace
}  // namespace tarni::utils::log
