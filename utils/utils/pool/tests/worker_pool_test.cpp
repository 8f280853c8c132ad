#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/testing/log_lines.h"
#include "utils/utils/pool/worker_pool.h"

namespace tarni::utils::pool {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Handlers block until released, so the test sees exactly what runs.
// Opens the gate when the test leaves early, so the pool can finish.
struct Opener {
  std::function<void()> fn;
  ~Opener() { fn(); }
};

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> started;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  size_t Started() {
    std::lock_guard lk(mu);
    return started.size();
  }
  // Every item started, in value order.
  std::vector<int> SortedStarted() {
    std::lock_guard lk(mu);
    std::vector<int> all = started;
    std::sort(all.begin(), all.end());
    return all;
  }
};

// 0, 1, ..., n - 1.
std::vector<int> FirstInts(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

TEST(WorkerPool, RunsAtMostSizeAndReportsBusy) {
  Gate g;
  std::atomic<int> finished{0};
  WorkerPool<int> pool(2, [&](int v) {
    std::unique_lock lk(g.mu);
    g.started.push_back(v);
    g.cv.wait(lk, [&] { return g.open; });
    ++finished;
    return Status();
  });
  Opener opener{[&] { g.Open(); }};
  pool.Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Put(i).ok());
  ASSERT_TRUE(WaitFor([&] { return g.Started() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return pool.Queued() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.Started(), 2u);  // the third waits for a free runner
  EXPECT_EQ(pool.Running(), 2);
  // The third item is held by the server; the queue takes four more.
  int queued = 0;
  for (int i = 3; i < 7; ++i) {
    if (pool.PutNoWait(i).ok()) ++queued;
  }
  EXPECT_EQ(queued, 4);
  Status busy = pool.PutNoWait(99);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, ErrorKind::kPoolExhausted);
  EXPECT_EQ(busy.error().message, "Pool: busy");
  g.Open();
  ASSERT_TRUE(WaitFor([&] { return finished.load() == 7; }));
  // Taken in queue order: the first two ran before the rest were queued, and
  // every item ran once. Two runners may start the items they took in either
  // order, so only the pair boundaries are fixed.
  EXPECT_EQ(g.SortedStarted(), FirstInts(7));
  std::lock_guard lk(g.mu);
  ASSERT_EQ(g.started.size(), 7u);
  std::vector<int> first(g.started.begin(), g.started.begin() + 2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<int>{0, 1}));
}

TEST(WorkerPool, PutWaitsForRoom) {
  Gate g;
  std::atomic<int> finished{0};
  WorkerPool<int> pool(1, [&](int) -> Status {
    std::unique_lock lk(g.mu);
    g.cv.wait(lk, [&] { return g.open; });
    ++finished;
    return Error::Internal("a handler's error is logged; the pool goes on");
  });
  Opener opener{[&] { g.Open(); }};
  pool.Start();
  ASSERT_TRUE(pool.Put(0).ok());
  ASSERT_TRUE(WaitFor([&] { return pool.Running() == 1; }));
  ASSERT_TRUE(pool.Put(1).ok());
  ASSERT_TRUE(WaitFor([&] { return pool.Queued() == 0; }));  // held by the server
  ASSERT_TRUE(pool.PutNoWait(2).ok());
  ASSERT_TRUE(pool.PutNoWait(3).ok());
  EXPECT_EQ(pool.PutNoWait(4).error().kind, ErrorKind::kPoolExhausted);
  auto blocked = std::async(std::launch::async, [&] { return pool.Put(5); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  g.Open();
  EXPECT_TRUE(blocked.get().ok());
  ASSERT_TRUE(WaitFor([&] { return finished.load() == 5; }));
}

TEST(WorkerPool, CloseRunsQueuedItemsAndStops) {
  std::atomic<int> sum{0};
  {
    WorkerPool<int> pool(3, [&](int v) {
      sum += v;
      return Status();
    });
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(pool.Put(i).ok());
    std::thread server([&] { pool.Serve(); });
    pool.Close();
    server.join();
    EXPECT_EQ(sum.load(), 21);
    EXPECT_EQ(pool.Put(7).error().kind, ErrorKind::kClosed);
  }
  // No handler: items are taken and dropped.
  WorkerPool<int> none(2, nullptr);
  none.Start();
  EXPECT_TRUE(none.Put(1).ok());
}

TEST(WorkerPool, ManyProducers) {
  std::atomic<int> count{0}, inside{0}, max_inside{0};
  WorkerPool<int> pool(4, [&](int) {
    int now = ++inside;
    int prev = max_inside.load();
    while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(100us);
    --inside;
    ++count;
    return Status();
  });
  pool.Start();
  std::vector<std::thread> ps;
  for (int t = 0; t < 8; ++t)
    ps.emplace_back([&] {
      for (int i = 0; i < 100; ++i) pool.Put(i);
    });
  for (auto& t : ps) t.join();
  ASSERT_TRUE(WaitFor([&] { return count.load() == 800; }));
  EXPECT_LE(max_inside.load(), 4);
}


// A handler's error and an exception escaping it are both logged, and the
// pool goes on with the next items.
TEST(WorkerPool, HandlerErrorsAndExceptionsAreLogged) {
  auto lines = testing::CaptureLogLines();
  std::atomic<int> done{0};
  {
    WorkerPool<int> pool(1, [&](int v) -> Status {
      ++done;
      if (v == 1) return Error::Make(ErrorKind::kStatement, "row refused");
      if (v == 2) throw std::runtime_error("handler broke");
      if (v == 3) throw 42;
      return {};
    });
    pool.Start();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Put(i).ok());
  }  // the destructor runs what is queued
  EXPECT_EQ(done.load(), 5);
  EXPECT_TRUE(lines->Holds("worker pool: handler failed: statement: row refused"));
  EXPECT_TRUE(lines->Holds("worker pool: handler threw: handler broke"));
  EXPECT_TRUE(lines->Holds("worker pool: handler threw a non-standard exception"));
}


// WaitIdle returns once every accepted item was handled; refused items do
// not count.
TEST(WorkerPool, WaitIdleCountsAcceptedItems) {
  std::atomic<int> handled{0};
  WorkerPool<int> pool(2, [&](int) -> Status {
    ++handled;
    return {};
  });
  pool.Start();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Put(i).ok());
  pool.WaitIdle();
  EXPECT_EQ(handled.load(), 20);
  pool.Close();
  EXPECT_FALSE(pool.Put(99).ok());
  pool.WaitIdle();  // the refused item is not waited for
  EXPECT_EQ(handled.load(), 20);
}


// Sleeping runners wake for every item: items put one at a time into an
// idle pool (each after the previous one was handled, so every runner is
// asleep) and items put by racing producers into a pool whose runners go to
// sleep and wake again all run, each once; Stop returns after the last.
TEST(WorkerPool, SleepingRunnersWakeForEachItem) {
  struct Case {
    const char* name;
    int size, producers, items;
    int lazy_awake = 0;  // WakeLazily(lazy_awake, 200us) when not 0
  };
  const Case cases[] = {{"one runner, one at a time", 1, 1, 300},
                        {"four runners, one at a time", 4, 1, 300},
                        {"four runners, eight producers", 4, 8, 200},
                        {"lazy: four runners, one awake, one at a time", 4, 1, 300, 1},
                        {"lazy: eight runners, two awake, eight producers", 8, 8, 200, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    int handled = 0;
    std::vector<int> seen(static_cast<size_t>(c.producers * c.items), 0);
    WorkerPool<int> pool(c.size, [&](int v) {
      std::lock_guard lk(mu);
      ++seen[static_cast<size_t>(v)];
      ++handled;
      cv.notify_all();
      return Status();
    });
    if (c.lazy_awake > 0) pool.WakeLazily(c.lazy_awake, 200us);
    pool.Start();
    if (c.producers == 1) {
      for (int i = 0; i < c.items; ++i) {
        ASSERT_TRUE(pool.Put(i).ok());
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return handled == i + 1; })) << "item " << i << " not handled";
      }
    } else {
      std::vector<std::thread> ps;
      for (int p = 0; p < c.producers; ++p)
        ps.emplace_back([&, p] {
          for (int i = 0; i < c.items; ++i) {
            EXPECT_TRUE(pool.Put(p * c.items + i).ok());
            if (i % 16 == 0) std::this_thread::yield();  // let runners drain and sleep again
          }
        });
      for (auto& t : ps) t.join();
    }
    pool.Stop();
    std::lock_guard lk(mu);
    EXPECT_EQ(handled, c.producers * c.items);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
    EXPECT_EQ(pool.Put(0).error().kind, ErrorKind::kClosed);
  }
}

// With lazy wake-ups, items queued behind awake runners that are held up
// (blocked handlers) are still handed to the sleeping runners: by a later
// Put, or by the pool's own look when no Put comes.
TEST(WorkerPool, LazyWakeUpsStartItemsBehindBlockedRunners) {
  struct Case {
    const char* name;
    int size, awake, items;
  };
  const Case cases[] = {{"one awake, one more item, no later Put", 2, 1, 2},
                        {"two awake, six runners busy", 6, 2, 6},
                        {"one awake, eight runners busy", 8, 1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    WorkerPool<int> pool(c.size, [&](int v) {
      std::unique_lock lk(g.mu);
      g.started.push_back(v);
      g.cv.wait(lk, [&] { return g.open; });
      return Status();
    });
    Opener opener{[&] { g.Open(); }};
    pool.WakeLazily(c.awake, 1ms);
    pool.Start();
    // Every runner asleep first (a runner still starting takes queued items
    // on its own and hides the hand-off).
    ASSERT_TRUE(WaitFor([&] { return pool.Sleeping() == c.size; }));
    for (int i = 0; i < c.items; ++i) ASSERT_TRUE(pool.Put(i).ok());
    ASSERT_TRUE(WaitFor([&] { return g.Started() == static_cast<size_t>(c.items); }))
        << g.Started() << " of " << c.items << " started";
    EXPECT_EQ(pool.Running(), c.items);
    EXPECT_EQ(pool.Queued(), 0);
    g.Open();
    pool.WaitIdle();
    pool.Stop();
    EXPECT_EQ(g.SortedStarted(), FirstInts(c.items));
  }
}

// With lazy wake-ups items queue for the awake runner while others sleep;
// a full queue then hands its oldest items to the sleeping runners before a
// Put is refused, so only a pool whose every runner is busy says busy.
TEST(WorkerPool, LazyFullQueueHandsToSleepingRunnersBeforeRefusing) {
  constexpr int kSize = 4, kCapacity = 1;
  Gate g;
  WorkerPool<int> pool(kSize, [&](int v) {
    std::unique_lock lk(g.mu);
    g.started.push_back(v);
    g.cv.wait(lk, [&] { return g.open; });
    return Status();
  }, kCapacity);
  Opener opener{[&] { g.Open(); }};
  // Long enough that no item falls due and the awake runner stays awake.
  pool.WakeLazily(1, 60s);
  pool.Start();
  // Every runner asleep first (a runner still starting would take an item
  // itself and hide the hand-off).
  ASSERT_TRUE(WaitFor([&] { return pool.Sleeping() == kSize; }));
  // Every runner busy, the next to start and the queue's capacity.
  constexpr int kTaken = kSize + 1 + kCapacity;
  for (int i = 0; i < kTaken; ++i) ASSERT_TRUE(pool.PutNoWait(i).ok()) << "item " << i;
  EXPECT_EQ(pool.PutNoWait(kTaken).error().kind, ErrorKind::kPoolExhausted);
  ASSERT_TRUE(WaitFor([&] { return g.Started() == static_cast<size_t>(kSize); }));
  EXPECT_EQ(pool.Queued(), kCapacity);
  g.Open();
  pool.WaitIdle();
  pool.Stop();
  EXPECT_EQ(g.SortedStarted(), FirstInts(kTaken));
}


// Racing producers against a full queue and a Stop in the middle: every
// accepted item runs exactly once, no refused one runs, and one runner
// starts each producer's items in the order they were put.
TEST(WorkerPool, AcceptedItemsRunOnceAtFullQueueAndAtStop) {
  struct Case {
    const char* name;
    int size, capacity, lazy_awake;  // lazy_awake 0: no lazy wake-ups
    bool no_wait;                    // PutNoWait (refusals) instead of Put
    bool stop_early;                 // Stop while the producers still put
  };
  const Case cases[] = {
      {"one runner, capacity 1, refusals", 1, 1, 0, true, false},
      {"one runner lazy, capacity 2, refusals", 1, 2, 1, true, false},
      {"four runners, capacity 2, waiting puts", 4, 2, 0, false, false},
      {"eight runners lazy, capacity 4, refusals", 8, 4, 2, true, false},
      {"four runners, waiting puts, stop midway", 4, 2, 0, false, true},
      {"eight runners lazy, refusals, stop midway", 8, 4, 2, true, true},
      {"one runner lazy, waiting puts, stop midway", 1, 1, 1, false, true},
  };
  constexpr int kProducers = 6, kItems = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<int> runs(kProducers * kItems, 0);
    std::vector<int> last(kProducers, -1);  // last item started, per producer
    int out_of_order = 0;
    std::atomic<int> attempts{0};  // Puts that returned
    WorkerPool<int> pool(c.size, [&](int v) {
      {
        std::lock_guard lk(mu);
        ++runs[static_cast<size_t>(v)];
        int& prev = last[static_cast<size_t>(v / kItems)];
        if (v < prev) ++out_of_order;
        prev = v;
      }
      if (v % 3 == 0) std::this_thread::sleep_for(20us);  // long enough to fill the queue
      return Status();
    }, c.capacity);
    if (c.lazy_awake > 0) pool.WakeLazily(c.lazy_awake, 100us);
    pool.Start();
    std::vector<std::vector<char>> accepted(kProducers, std::vector<char>(kItems, 0));
    std::vector<int> refused(kProducers, 0), closed(kProducers, 0);
    std::vector<std::thread> ps;
    for (int p = 0; p < kProducers; ++p)
      ps.emplace_back([&, p] {
        for (int i = 0; i < kItems; ++i) {
          Status st = c.no_wait ? pool.PutNoWait(p * kItems + i) : pool.Put(p * kItems + i);
          if (st.ok()) {
            accepted[static_cast<size_t>(p)][static_cast<size_t>(i)] = 1;
          } else if (st.error().kind == ErrorKind::kPoolExhausted) {
            ++refused[static_cast<size_t>(p)];
          } else {
            EXPECT_EQ(st.error().kind, ErrorKind::kClosed);
            ++closed[static_cast<size_t>(p)];
          }
          ++attempts;
        }
      });
    if (c.stop_early) {
      EXPECT_TRUE(WaitFor([&] { return attempts.load() >= kProducers * kItems / 4; }));
      pool.Stop();
    }
    for (auto& t : ps) t.join();
    pool.Stop();
    int total_closed = 0, total_refused = 0;
    for (int p = 0; p < kProducers; ++p) {
      total_closed += closed[static_cast<size_t>(p)];
      total_refused += refused[static_cast<size_t>(p)];
      for (int i = 0; i < kItems; ++i) {
        int v = p * kItems + i;
        ASSERT_EQ(runs[static_cast<size_t>(v)], accepted[static_cast<size_t>(p)][static_cast<size_t>(i)])
            << "item " << v << (accepted[static_cast<size_t>(p)][static_cast<size_t>(i)] ? " accepted" : " refused");
      }
    }
    if (!c.no_wait) {
      EXPECT_EQ(total_refused, 0);
    }
    if (!c.stop_early) {
      EXPECT_EQ(total_closed, 0);
    }
    if (c.size == 1) {
      EXPECT_EQ(out_of_order, 0);
    }
  }
}

// Lazy wake-ups count as awake only the runners that are not idle: after
// many rounds of runners going to sleep and waking, a Put into a pool whose
// runners all sleep still wakes one, and the next Put, while that one is
// busy and not held up, queues its item instead of waking a second. The
// hand-off is made inside Put, so Sleeping() tells it at once.
TEST(WorkerPool, LazyAwakeCountFollowsRunnersThroughSleepAndWake) {
  constexpr int kSize = 4;
  Gate g;
  g.open = true;
  std::atomic<int> handled{0};
  WorkerPool<int> pool(kSize, [&](int v) {
    std::unique_lock lk(g.mu);
    g.started.push_back(v);
    g.cv.wait(lk, [&] { return g.open; });
    ++handled;
    return Status();
  });
  Opener opener{[&] { g.Open(); }};
  // Never held up nor due within the test.
  pool.WakeLazily(1, 60s);
  pool.Start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Churn: one at a time, then bursts from racing producers.
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.Put(i).ok());
      ASSERT_TRUE(WaitFor([&] { return handled.load() == i + 1; }));
    }
    std::vector<std::thread> ps;
    for (int p = 0; p < 4; ++p)
      ps.emplace_back([&] {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(pool.Put(i).ok());
      });
    for (auto& t : ps) t.join();
    pool.WaitIdle();
    ASSERT_TRUE(WaitFor([&] { return pool.Sleeping() == kSize; }));
    handled = 0;
    {
      std::lock_guard lk(g.mu);
      g.open = false;
      g.started.clear();
    }
    ASSERT_TRUE(pool.Put(1000).ok());
    EXPECT_EQ(pool.Sleeping(), kSize - 1);  // handed to a sleeper: none was awake
    ASSERT_TRUE(pool.Put(1001).ok());
    EXPECT_EQ(pool.Sleeping(), kSize - 1);  // queued for the awake one
    g.Open();
    pool.WaitIdle();
    EXPECT_EQ(g.SortedStarted(), (std::vector<int>{1000, 1001}));
    handled = 0;
  }
  pool.Stop();
}

}  // namespace
}  // namespace tarni::utils::pool
