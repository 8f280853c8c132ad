/*
 * Exercises the periodic runner and the bounded writer with real threads. Tests synchronise by
 * polling a condition, by a gate that holds a write open, or by Drain. Logged errors are collected
 * by one muxer shared by the whole process, so each test that searches them uses its own runner or
 * writer name to find just its own lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/utils/log/log.h"
#include "utils/utils/thread/bounded_writer.h"
#include "utils/utils/thread/periodic.h"

namespace tarni::utils::thread {
namespace {

using namespace std::chrono_literals;

// Error lines of the process logger, for the cases that must be logged.
class ErrorLines : public log::Muxer {
 public:
  // Called from whichever thread logs, so the text is guarded against a test searching it at the
  // same time.
  std::string Output(int level, const log::Location&, std::string_view text) override {
    std::lock_guard lk(mu_);
    if (level <= log::kError) text_.append(text).append("\n");
    return "";
  }
  bool Holds(const std::string& s) {
    std::lock_guard lk(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The static local registers the muxer once, however many tests ask for it; a second registration
// would collect each line twice.
std::shared_ptr<ErrorLines> Lines() {
  static auto lines = [] {
    auto l = std::make_shared<ErrorLines>();
    log::AddMuxer(l);
    return l;
  }();
  return lines;
}

// Waits on a condition that some thread makes true (no fixed sleeps).
template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the deadline, so one that already holds returns true without
  // sleeping.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PeriodicRunner, RefusesBadSettingsAndASecondStart) {
  auto lines = Lines();
  PeriodicRunner r("runner-bad-settings");
  // The third case has a valid interval, so it gets past the interval check and is refused for its
  // missing tick.
  struct Case {
    std::chrono::milliseconds interval;
    bool tick;
  } bad[] = {{0ms, true}, {-5ms, true}, {10ms, false}};
  for (const auto& c : bad) {
    Status st = r.StartEvery(c.interval, c.tick ? std::function<void()>([] {}) : nullptr);
    ASSERT_FALSE(st.ok()) << c.interval.count();
    EXPECT_EQ(st.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_FALSE(r.Running());
  }
  EXPECT_TRUE(lines->Holds("runner-bad-settings: not started: invalid interval 0 ms"));
  // With an hour to wait, the runner is still running, and no tick has run, when the second start
  // is tried.
  ASSERT_TRUE(r.StartEvery(1h, [] {}).ok());
  Status again = r.StartEvery(1h, [] {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::kDuplicate);
  EXPECT_TRUE(lines->Holds("runner-bad-settings: not started: already running"));
  r.Stop();
}

TEST(PeriodicRunner, FirstStepThenTicksAndRestartAfterStop) {
  PeriodicRunner r("runner-restart");
  std::atomic<int> firsts{0}, ticks{0};
  ASSERT_TRUE(r.StartEvery(1ms, [&] { ++ticks; }, [&] { ++firsts; }).ok());
  ASSERT_TRUE(WaitFor([&] { return ticks.load() >= 3; }));
  r.Stop();
  EXPECT_FALSE(r.Running());
  EXPECT_EQ(firsts.load(), 1);
  // Stopped means stopped: the step count no longer moves once Stop returned.
  uint64_t steps = r.Steps();
  r.Stop();  // idempotent
  EXPECT_EQ(r.Steps(), steps);
  // A restart runs the first step again and ticks again.
  int before = ticks.load();
  // The counters carry over from the first run, so the wait below asks for two ticks beyond the
  // earlier count.
  ASSERT_TRUE(r.StartEvery(1ms, [&] { ++ticks; }, [&] { ++firsts; }).ok());
  ASSERT_TRUE(WaitFor([&] { return ticks.load() >= before + 2; }));
  EXPECT_EQ(firsts.load(), 2);
}

TEST(PeriodicRunner, KickEndsALongWaitAndStopEndsItToo) {
  PeriodicRunner r("runner-kick");
  std::atomic<int> ticks{0};
  ASSERT_TRUE(r.StartEvery(1h, [&] { ++ticks; }).ok());
  // Works even if the new thread has not reached its wait yet, because the kick is remembered
  // until then. The next tick would be an hour away, so the count stays at 1.
  r.Kick();
  ASSERT_TRUE(WaitFor([&] { return ticks.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  r.Stop();  // the hour-long wait ends at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(PeriodicRunner, AThrowingStepIsLoggedAndTheRunnerGoesOn) {
  auto lines = Lines();
  PeriodicRunner r("runner-throw");
  std::atomic<int> calls{0};
  ASSERT_TRUE(r.StartEvery(1ms, [&] {
                 if (++calls == 1) throw std::runtime_error("tick broke");
               }).ok());
  // A third call shows that the loop survived the exception thrown by the first.
  ASSERT_TRUE(WaitFor([&] { return calls.load() >= 3; }));
  r.Stop();
  EXPECT_TRUE(lines->Holds("runner-throw: step threw: tick broke"));
}

TEST(PeriodicRunner, StopFromInsideAStep) {
  PeriodicRunner r("runner-self-stop");
  std::atomic<int> calls{0};
  ASSERT_TRUE(r.StartEvery(1ms, [&] {
                 ++calls;
                 r.Stop();
               }).ok());
  // Running turns false while the step is still executing; the step count rises only after it
  // returns, so both are needed to know that it ended.
  ASSERT_TRUE(WaitFor([&] { return !r.Running() && r.Steps() == 1; }));
  EXPECT_EQ(calls.load(), 1);
  // Started again, it runs again (the ended thread is joined by the start).
  ASSERT_TRUE(r.StartEvery(1h, [&] { ++calls; }).ok());
  r.Kick();
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 2; }));
}

TEST(BoundedWriter, WritesInOrderAndDrains) {
  std::vector<int> got;
  std::mutex mu;
  BoundedWriter<int> w({"writer-order", 4, WhenFull::kWait}, [&](int& v) {
    std::lock_guard lk(mu);
    got.push_back(v);
    return Status();
  });
  // Fifty items through a queue of four make Put wait for room whenever the writer falls behind;
  // none may be lost or reordered.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.Put(i).ok());
  w.Drain();
  auto c = w.GetCounts();
  EXPECT_EQ(c.written, 50u);
  EXPECT_EQ(c.pending, 0u);
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

// A gate that holds the writer inside one write.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool inside = false;
  // Runs on the writer's thread: reports that a write has begun, then blocks it. Once opened the
  // gate stays open, so later writes pass straight through.
  void Wait() {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  // Runs on the test's thread. After it returns, the writer has taken its item off the queue, so
  // the free room is known exactly.
  void WaitInside() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return inside; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BoundedWriter, AFullQueueDropsAndLogs) {
  auto lines = Lines();
  Gate g;
  // Declared after the gate and so destroyed before it: the writer's thread is joined while the
  // gate still exists.
  BoundedWriter<int> w({"writer-drop", 2, WhenFull::kDrop}, [&](int&) {
    g.Wait();
    return Status();
  });
  ASSERT_TRUE(w.Put(0).ok());
  g.WaitInside();  // item 0 is being written; the queue is empty again
  ASSERT_TRUE(w.Put(1).ok());
  ASSERT_TRUE(w.Put(2).ok());
  // Item 0 is held in the write, and 1 and 2 fill the capacity of 2, so 3 is dropped. That leaves
  // three written and one dropped.
  Status st = w.Put(3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::kPoolExhausted);
  EXPECT_TRUE(lines->Holds("writer-drop: queue full (2), item dropped"));
  g.Open();
  w.Drain();
  auto c = w.GetCounts();
  EXPECT_EQ(c.written, 3u);
  EXPECT_EQ(c.dropped, 1u);
}

TEST(BoundedWriter, AWaitingPutIsRefusedWhenClosedAndLaterPutsToo) {
  auto lines = Lines();
  Gate g;
  auto w = std::make_unique<BoundedWriter<int>>(WriterOptions{"writer-closed", 1, WhenFull::kWait}, [&](int&) {
    g.Wait();
    return Status();
  });
  ASSERT_TRUE(w->Put(0).ok());
  g.WaitInside();
  ASSERT_TRUE(w->Put(1).ok());  // fills the queue
  std::atomic<bool> refused{false};
  // The gate keeps the queue full, so this Put cannot be accepted. Whether it is already waiting
  // or arrives after Close, it is refused.
  std::thread blocked([&] { refused = !w->Put(2).ok(); });
  w->Close();
  blocked.join();
  EXPECT_TRUE(refused.load());
  Status late = w->Put(3);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ErrorKind::kClosed);
  EXPECT_TRUE(lines->Holds("writer-closed: closed, item refused"));
  g.Open();
  w->Drain();
  EXPECT_EQ(w->GetCounts().written, 2u);  // what was accepted is still written
  // Items 2 and 3: the waiting Put and the late one.
  EXPECT_EQ(w->GetCounts().refused, 2u);
  w.reset();
}

TEST(BoundedWriter, FailedAndThrowingWritesAreLoggedAndCounted) {
  auto lines = Lines();
  // The return type is spelled out because the branches return an Error and an empty brace list,
  // from which no common type can be deduced.
  BoundedWriter<int> w({"writer-fail", 8, WhenFull::kWait}, [](int& v) -> Status {
    if (v == 1) return Error::Make(ErrorKind::kStatement, "insert refused");
    if (v == 2) throw std::runtime_error("boom");
    return {};
  });
  // Items 0 and 3 succeed, 1 returns an error and 2 throws. Failures also lower the pending count,
  // so Drain still returns.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Put(i).ok());
  w.Drain();
  auto c = w.GetCounts();
  EXPECT_EQ(c.written, 2u);
  EXPECT_EQ(c.failed, 2u);
  EXPECT_TRUE(lines->Holds("writer-fail: write failed: statement: insert refused"));
  EXPECT_TRUE(lines->Holds("writer-fail: write threw: boom"));
}

TEST(BoundedWriter, DestructionWritesWhatIsQueued) {
  // Lives outside the block because the writer's destructor is still running writes that count
  // into it.
  std::atomic<int> written{0};
  {
    BoundedWriter<int> w({"writer-end", 100, WhenFull::kWait}, [&](int&) {
      ++written;
      return Status();
    });
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(w.Put(i).ok());
  }
  // No Drain was called; leaving the block is what had to finish all 30 writes.
  EXPECT_EQ(written.load(), 30);
}

}  // namespace
}  // namespace tarni::utils::thread
