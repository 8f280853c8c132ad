// The side threads of a request: every offered job runs exactly once, on a
// pool thread or on the caller's when none took it (a busy pool, no pool),
// and a job's exception reaches the caller.
#include "zone/service/side_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarni::zone::service {
namespace {

TEST(SideWork, EveryJobRunsOnceWhetherATakesItOrTheCaller) {
  for (bool pool : {true, false}) {
    SCOPED_TRACE(pool ? "one side thread, held busy" : "no side threads");
    SideWork side(1);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, started = false;
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> runs(20);
    std::atomic<int> on_caller{0};
    {
      SideJobs jobs(pool ? &side : nullptr);
      // The first job holds the only side thread until released.
      jobs.Offer([&] {
        std::unique_lock lk(mu);
        started = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      });
      if (pool) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return started; });
      }
      // More than the queue holds: the rest stay for the caller.
      for (auto& r : runs)
        jobs.Offer([&r, &on_caller, caller] {
          ++r;
          if (std::this_thread::get_id() == caller) ++on_caller;
        });
      if (!pool) {  // the caller itself runs the first job: let it through
        std::lock_guard lk(mu);
        release = true;
      }
      std::thread releaser;
      if (pool)
        releaser = std::thread([&] {
          std::lock_guard lk(mu);
          release = true;
          cv.notify_all();
        });
      jobs.Finish();
      if (releaser.joinable()) releaser.join();
    }
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_GE(on_caller.load(), pool ? static_cast<int>(runs.size()) - 3 : static_cast<int>(runs.size()));
  }
}

TEST(SideWork, AJobsExceptionReachesTheCallerAfterEveryJobRan) {
  SideWork side(2);
  std::atomic<int> ran{0};
  SideJobs jobs(&side);
  jobs.Offer([] { throw std::runtime_error("share failed"); });
  for (int i = 0; i < 5; ++i) jobs.Offer([&] { ++ran; });
  EXPECT_THROW(jobs.Finish(), std::runtime_error);
  EXPECT_EQ(ran.load(), 5);
}

// A holder left without Finish (the caller gave up): what no thread started
// never runs, on the caller's thread or any other; a job already running
// is waited for, as it uses the caller's objects.
TEST(SideWork, AHolderLeftWithoutFinishRunsNothingMoreAndWaitsForTheRunning) {
  std::atomic<int> ran{0};
  {
    SideJobs jobs(nullptr);
    for (int i = 0; i < 3; ++i) jobs.Offer([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 0);

  SideWork side(1);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, done = false;
  std::thread releaser;
  {
    SideJobs jobs(&side);
    jobs.Offer([&] {
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      done = true;
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return started; });
    }
    releaser = std::thread([&] {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    });
  }
  releaser.join();
  std::lock_guard lk(mu);
  EXPECT_TRUE(done) << "the holder went before its running job ended";
}

}  // namespace
}  // namespace tarni::zone::service
