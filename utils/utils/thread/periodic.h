#pragma once
// One background thread that runs a step again and again, with a wait in
// between, owned by the object that holds the runner.
//
//   thread::PeriodicRunner poll_("package deletion");
//   poll_.StartEvery(interval, [this] { Check(); }, [this] { Reload(); });
//   ...
//   poll_.Stop();   // wakes the wait, lets a running step end, joins
//
// Start refuses a wait below 1 ms and a second start while running (both
// logged); after Stop the runner may be started again. A step that throws is
// logged and the runner goes on. Stop from inside a step only asks the loop
// to end (the thread cannot join itself); the owner's Stop joins it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "utils/utils/status/status.h"

namespace tarni::utils::thread {

class PeriodicRunner {
 public:
  // Runs once and returns how long to wait before the next run.
  using Step = std::function<std::chrono::milliseconds()>;

  explicit PeriodicRunner(std::string name) : name_(std::move(name)) {}
  ~PeriodicRunner() { Stop(); }
  PeriodicRunner(const PeriodicRunner&) = delete;
  PeriodicRunner& operator=(const PeriodicRunner&) = delete;

  // Waits `first_wait`, then runs `step` and waits what it returns, until
  // Stop. A returned wait below 1 ms counts as 1 ms.
  Status Start(std::chrono::milliseconds first_wait, Step step);
  // Runs `first` once on the runner's thread (when given), then `tick`
  // every `interval` (the first one after one interval).
  Status StartEvery(std::chrono::milliseconds interval, std::function<void()> tick,
                    std::function<void()> first = nullptr);
  // Idempotent; waits for a running step to end.
  void Stop();
  // Ends the current wait at once: the next step runs now.
  void Kick();
  bool Running() const;
  // Steps finished since the runner was made (tests wait on it).
  uint64_t Steps() const;
  const std::string& name() const { return name_; }

 private:
  void Loop(std::chrono::milliseconds first_wait, Step step);
  void RunStep(const Step& step, std::chrono::milliseconds* wait);

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stop_ = false;
  bool kicked_ = false;
  uint64_t steps_ = 0;
  std::thread thread_;
};

}  // namespace tarni::utils::thread
