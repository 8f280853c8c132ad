#pragma once
// Work a request hands to a few threads beside its own, made once for the
// process: parse shares of a node choice, the node-table read beside the
// live entries, the relay's reads. The pool is bounded (a fixed number of
// threads and a short queue); what no thread takes in time the caller runs
// itself when it needs the result, so a busy pool costs the overlap, never
// a wait behind other requests' work or a failure.
//
//   SideWork side(3);
//   auto rows = side.Offer([&] { ReadRows(); });   // may start on a pool thread
//   ParseEntries();                                // meanwhile, on this thread
//   rows->Finish();                                // runs it here if no thread took it
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/utils/pool/worker_pool.h"

namespace tarni::zone::service {

class SideWork {
 public:
  // One offered function: run once, by a pool thread or by Finish.
  class Job {
   public:
    explicit Job(std::function<void()> fn) : fn_(std::move(fn)) {}
    // Runs the function here when no thread has started it, else waits until
    // it has run; an exception it threw is thrown again here.
    void Finish();
    // The result is not wanted: a function no thread has started never runs
    // (one already running runs to its end, unwaited).
    void Cancel();
    // As Cancel, but a function already running is waited for; an exception
    // it threw is dropped.
    void CancelAndWait();

   private:
    friend class SideWork;
    // Claims and runs the function; false when it was claimed before.
    bool RunIfFree();

    std::function<void()> fn_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool claimed_ = false;
    bool done_ = false;
    std::exception_ptr thrown_;
  };

  // `threads` threads, a queue of twice as many offers.
  explicit SideWork(int threads);
  ~SideWork();
  SideWork(const SideWork&) = delete;
  SideWork& operator=(const SideWork&) = delete;

  // Offers `fn` to the pool. The objects it uses must live until Finish.
  std::shared_ptr<Job> Offer(std::function<void()> fn);

 private:
  utils::pool::WorkerPool<std::shared_ptr<Job>> pool_;
};

// Offered jobs that must all have run before what they use goes away: each
// is finished by Finish. A holder that goes out of scope before (a caller
// that gave up, or left by an exception) cancels the jobs no thread has
// started and waits only for the running ones; their exceptions are dropped.
class SideJobs {
 public:
  explicit SideJobs(SideWork* side) : side_(side) {}
  ~SideJobs();
  SideJobs(const SideJobs&) = delete;
  SideJobs& operator=(const SideJobs&) = delete;

  // Offers fn to the side threads, or keeps it for Finish when there are none.
  void Offer(std::function<void()> fn);
  // Finishes every job offered so far, in order; the first exception is
  // thrown again once all have run.
  void Finish();

 private:
  SideWork* side_;
  std::vector<std::shared_ptr<SideWork::Job>> jobs_;
};

}  // namespace tarni::zone::service
