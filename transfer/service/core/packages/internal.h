#pragma once
// The package-job manager's background runner and lock scope (not part of
// the interface).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "transfer/service/core/packages/package_job.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::core {

namespace db = tarni::utils::db;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ background runner

// Runs the work that callers do not wait for (zone calls, delete
// notifications) and the skipped steps that run again later. Owned by the
// manager: the destructor lets queued work that is due run and drops work
// still waiting for its time, with a log line.
struct PackageJobManage::Background {
  explicit Background(int workers) {
    if (workers < 1) workers = 1;
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { Loop(); });
  }
  ~Background() {
    {
      std::lock_guard g(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }

  void Post(std::function<void()> fn, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    {
      std::lock_guard g(mu);
      queue.emplace(Clock::now() + delay, std::move(fn));
    }
    cv.notify_all();
  }

  void WaitIdle() {
    std::unique_lock lk(mu);
    idle_cv.wait(lk, [this] { return queue.empty() && running == 0; });
  }

  void Loop() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        if (stop) return;
        cv.wait(lk);
        continue;
      }
      auto it = queue.begin();
      auto now = Clock::now();
      if (it->first > now) {
        if (stop) {
          TLOGF_WARNING("package jobs: %zu delayed steps dropped at shut-down", queue.size());
          queue.clear();
          idle_cv.notify_all();
          return;
        }
        // A copy: another worker may take (and free) that entry while this one waits.
        const Clock::time_point due = it->first;
        cv.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(it->second);
      queue.erase(it);
      ++running;
      lk.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        TLOGF_ERROR("package jobs: background step failed: %s", e.what());
      } catch (...) {
        TLOG_ERROR << "package jobs: background step failed";
      }
      lk.lock();
      --running;
      if (queue.empty() && running == 0) idle_cv.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable cv, idle_cv;
  std::multimap<Clock::time_point, std::function<void()>> queue;
  int running = 0;
  bool stop = false;
  std::vector<std::thread> threads;
};

// A package-job lock held by this scope; records how long it was held.
class PackageJobManage::Lock {
 public:
  Lock(PackageJobManage& m, const std::string& job_id) : m_(m), held_(m.env_, m.LockName(job_id)) {}
  ~Lock() { Release(); }
  // A `limit` other than the epoch bounds the wait (see HeldLock::TakeBefore).
  Status Take(Clock::time_point limit = {}) {
    Status e = limit == Clock::time_point{} ? held_.Take() : held_.TakeBefore(limit);
    if (!e.ok()) {
      m_.RecordHold(std::chrono::nanoseconds(0), true);
      TLOGF_WARNING("package job lock %s not taken: %s", held_.key().c_str(), e.error().message.c_str());
      return e;
    }
    since_ = Clock::now();
    return {};
  }
  HeldLock& held() { return held_; }
  std::chrono::nanoseconds Release() {
    if (!held_.held()) return std::chrono::nanoseconds(0);
    auto held = Clock::now() - since_;
    (void)held_.Release();
    m_.RecordHold(held, false);
    return held;
  }

 private:
  PackageJobManage& m_;
  HeldLock held_;
  Clock::time_point since_{};
};

}  // namespace tarni::transfer::core
