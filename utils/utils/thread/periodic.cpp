/*
 * Runs a step on one background thread, waiting between runs on a condition variable that Stop and
 * Kick can wake early. The flags, the step count and the thread handle are guarded by one mutex.
 * That mutex is released during steps and joins, because the loop needs it to finish. StartEvery
 * wraps its callbacks in a step that returns the fixed interval and passes it to Start.
 */
#include "utils/utils/thread/periodic.h"

#include <exception>

#include "utils/utils/log/log.h"

namespace tarni::utils::thread {

namespace {
constexpr std::chrono::milliseconds kMinWait{1};
}  // namespace

Status PeriodicRunner::Start(std::chrono::milliseconds first_wait, Step step) {
  if (!step) {
    TLOG_ERROR << name_ << ": not started: no step to run";
    return Error::Invalid(name_ + ": no step to run");
  }
  if (first_wait < std::chrono::milliseconds(0)) {
    TLOG_ERROR << name_ << ": not started: negative first wait";
    return Error::Invalid(name_ + ": negative first wait");
  }
  // Takes over the ended thread's handle so that the join happens after the lock is released;
  // joining under the lock could deadlock with a loop still about to take it.
  std::thread old;
  {
    std::lock_guard lk(mu_);
    if (running_ && !stop_) {
      TLOG_ERROR << name_ << ": not started: already running";
      return Error::Make(ErrorKind::kDuplicate, name_ + ": already running");
    }
    // Reached when a step calls Stop and then Start: the join below would make the thread wait for
    // itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      TLOG_ERROR << name_ << ": not started: a restart from inside its own step";
      return Error::Make(ErrorKind::kInvalidArgument, name_ + ": restart from inside its own step");
    }
    // A thread that was stopped from inside its own step is joined first, so
    // that it has left its loop before the flags are set for the new one.
    old = std::move(thread_);
  }
  if (old.joinable()) old.join();
  std::lock_guard lk(mu_);
  // Checked again because the lock was free during the join and another caller may have started
  // the runner.
  if (running_ && !stop_) {
    TLOG_ERROR << name_ << ": not started: already running";
    return Error::Make(ErrorKind::kDuplicate, name_ + ": already running");
  }
  running_ = true;
  stop_ = false;
  kicked_ = false;
  thread_ = std::thread([this, first_wait, step = std::move(step)] { Loop(first_wait, step); });
  return {};
}

Status PeriodicRunner::StartEvery(std::chrono::milliseconds interval, std::function<void()> tick,
                                  std::function<void()> first) {
  if (interval < kMinWait) {
    TLOG_ERROR << name_ << ": not started: invalid interval " << interval.count() << " ms";
    return Error::Invalid(name_ + ": invalid interval " + std::to_string(interval.count()) + " ms");
  }
  if (!tick) {
    TLOG_ERROR << name_ << ": not started: no step to run";
    return Error::Invalid(name_ + ": no step to run");
  }
  if (first) {
    // The first step runs at once, then every run waits one interval.
    auto done_first = std::make_shared<bool>(false);
    // The flag is shared because a std::function may be copied, and every copy must agree on
    // whether the first run has happened.
    return Start(std::chrono::milliseconds(0), [interval, tick = std::move(tick), first = std::move(first), done_first] {
      if (!*done_first) {
        *done_first = true;
        first();
      } else {
        tick();
      }
      return interval;
    });
  }
  return Start(interval, [interval, tick = std::move(tick)] {
    tick();
    return interval;
  });
}

void PeriodicRunner::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
    // The handle stays in thread_, so a later Stop or Start from another thread can join it.
    if (thread_.get_id() == std::this_thread::get_id()) return;  // from inside a step
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  std::lock_guard lk(mu_);
  running_ = false;
}

// The flag outlasts the call: a kick during a running step cuts short the wait that follows, and
// several kicks before that wait count as one.
void PeriodicRunner::Kick() {
  std::lock_guard lk(mu_);
  kicked_ = true;
  cv_.notify_all();
}

bool PeriodicRunner::Running() const {
  std::lock_guard lk(mu_);
  return running_ && !stop_;
}

uint64_t PeriodicRunner::Steps() const {
  std::lock_guard lk(mu_);
  return steps_;
}

// If the step throws, the assignment does not happen and *wait keeps its previous value, raised to
// 1 ms if it was lower.
void PeriodicRunner::RunStep(const Step& step, std::chrono::milliseconds* wait) {
  try {
    *wait = step();
  } catch (const std::exception& e) {
    TLOG_ERROR << name_ << ": step threw: " << e.what();
  } catch (...) {
    TLOG_ERROR << name_ << ": step threw a non-standard exception";
  }
  if (*wait < kMinWait) *wait = kMinWait;
}

void PeriodicRunner::Loop(std::chrono::milliseconds first_wait, Step step) {
  std::chrono::milliseconds wait = first_wait;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (wait.count() > 0) cv_.wait_for(lk, wait, [this] { return stop_ || kicked_; });
      // Tested before the step, so a stop wins over a kick that arrived during the same wait.
      if (stop_) break;
      kicked_ = false;
    }
    RunStep(step, &wait);
    std::lock_guard lk(mu_);
    ++steps_;
    cv_.notify_all();
  }
}

}  // namespace tarni::utils::thread
