#pragma once
// A bounded worker pool: a handler runs on queued items, at most `size` at
// once, items started in queue order. The queue holds 2 x size items unless
// the pool is made with a capacity of its own; besides them, one more item
// may wait as the next to start while every runner is busy.
//
//   WorkerPool<LogRow> pool(4, [](LogRow r) { return WriteRow(r); });
//   pool.Start();                      // or run pool.Serve() on a thread of your own
//   if (Status st = pool.PutNoWait(row); !st.ok()) ... dropped (kPoolExhausted: "Pool: busy") ...
//
// Runners take items from the queue themselves. An idle runner sleeps on a
// futex word of its own; a Put hands its item straight to the runner that
// went idle last (its cache is warm, and it may not even be asleep yet) and
// wakes that one only, or queues the item when no runner is idle. So handing
// an item over costs one wake-up at most (none when the runner had not gone
// to sleep yet), and no runner ever polls or yields in a loop.
//
// A pool of many short items arriving fast may wake its runners lazily
// (WakeLazily, before Start or Serve): while that many runners are awake a
// Put queues its item for them instead of waking a sleeping one, and an
// item that waited the given time is handed to a sleeping runner, by the
// next Put or by the pool's own look (one wake-up when the oldest waiting
// item falls due, none while no runner sleeps). A Put that finds the queue
// full while runners sleep hands them the oldest items instead of being
// refused. A runner whose item has run a fifth of that time counts as held
// up (a handler blocked on a database), not as awake. The awake runners
// then go from item to item without sleeping, and the queued items still
// start within about that time of their Put when they are held up.
//
// Stop (and the destructor) closes the queue, lets the queued items run and
// joins every thread the pool started.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/utils/log/log.h"
#include "utils/utils/status/status.h"

namespace tarni::utils::pool {

// PutNoWait found the queue full: kPoolExhausted, "Pool: busy".
Error BusyError();
// Put after Close: kClosed, "Pool: closed".
Error ClosedError();

template <class Item>
class WorkerPool {
 public:
  using Handler = std::function<Status(Item)>;

  // `capacity` 0 or less: a queue of 2 x size items.
  WorkerPool(int size, Handler handler, int capacity = 0)
      : size_(size > 0 ? size : 1),
        capacity_(capacity > 0 ? capacity : 2 * (size > 0 ? size : 1)),
        handler_(std::move(handler)) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Lazy wake-ups (see above): `awake` runners at least take the items
  // without waking others; an item waits at most about `after` for a
  // runner while one sleeps. Before Start or Serve.
  void WakeLazily(int awake, std::chrono::microseconds after) {
    std::lock_guard lk(mu_);
    lazy_awake_ = std::max(awake, 1);
    wake_after_ = std::max(after, std::chrono::microseconds(1));
  }

  // Runs Serve on a thread owned by the pool.
  void Start() { owned_ = std::thread([this] { Serve(); }); }

  // Runs `size` runners until the queue is closed and empty. Returns when
  // every started handler has finished.
  void Serve() {
    {
      std::lock_guard lk(mu_);
      if (serving_) return;
      serving_ = true;
    }
    std::vector<std::thread> runners;
    runners.reserve(static_cast<size_t>(size_));
    for (int i = 0; i < size_; ++i) {
      Runner* r;
      {
        // Kept for the pool's life: a Put may still be waking a runner
        // after it has taken its item and ended.
        std::lock_guard lk(mu_);
        r = &runner_states_.emplace_back();
        AddBusy(*r);
      }
      runners.emplace_back([this, r] { RunLoop(*r); });
    }
    if (lazy_awake_ > 0) Watch();
    for (auto& t : runners) t.join();
    std::lock_guard lk(mu_);
    serving_ = false;
    idle_cv_.notify_all();
  }

  // Queues the item, waiting while the queue is full; kClosed after Close.
  Status Put(Item item) {
    std::unique_lock lk(mu_);
    while (!closed_ && !MakeRoom(lk)) {
      ++put_waiters_;
      room_cv_.wait(lk);
      --put_waiters_;
    }
    if (closed_) return ClosedError();
    Push(lk, std::move(item));
    return {};
  }

  // Queues the item when there is room, else kPoolExhausted at once.
  Status PutNoWait(Item item) {
    std::unique_lock lk(mu_);
    if (closed_) return ClosedError();
    if (!MakeRoom(lk)) return BusyError();
    if (closed_) return ClosedError();  // MakeRoom may have let go of the mutex
    Push(lk, std::move(item));
    return {};
  }

  // Waits until every accepted item has been handled (the pending count is 0).
  void WaitIdle() {
    std::unique_lock lk(mu_);
    idle_cv_.wait(lk, [this] { return pending_ == 0; });
  }

  // Closes the queue: items already queued still run.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    watch_cv_.notify_all();
    for (Runner* r : idle_) {
      r->idle = false;
      AddBusy(*r);
      Hand(*r);
    }
    idle_.clear();
    room_cv_.notify_all();
  }

  // Closes the queue, waits until the queued items have run and joins the
  // pool's threads (also a Serve running on a caller's thread has returned).
  void Stop() {
    Close();
    {
      std::lock_guard j(join_mu_);
      if (owned_.joinable() && owned_.get_id() != std::this_thread::get_id()) owned_.join();
    }
    std::unique_lock lk(mu_);
    idle_cv_.wait(lk, [this] { return !serving_; });
  }

  // Items waiting in the queue (not counting the next to start while every
  // runner is busy).
  int Queued() {
    std::lock_guard lk(mu_);
    return Waiting();
  }

  int Running() { return running_.load(std::memory_order_relaxed); }

  // Runners asleep, waiting for an item.
  int Sleeping() {
    std::lock_guard lk(mu_);
    return static_cast<int>(idle_.size());
  }

 private:
  // The item that waits for a free runner while all are busy is the next
  // to start, not part of the queue's capacity.
  int Waiting() const {
    int n = static_cast<int>(queue_.size());
    return serving_ && n > 0 ? n - 1 : n;
  }
  bool HasRoom() const { return Waiting() < capacity_; }

  // HasRoom, after handing the oldest waiting items to idle runners (lazy
  // wake-ups queue items while runners sleep; a full queue with a runner
  // idle is no reason to refuse or wait). May let go of lk on the way.
  bool MakeRoom(std::unique_lock<std::mutex>& lk) {
    while (!HasRoom()) {
      if (idle_.empty() || queue_.empty()) return false;
      HandOldest(lk, std::chrono::steady_clock::now());
    }
    return true;
  }

  // A runner's own hand-off slot and wake-up. The slot (empty on Close) is
  // written before `state` becomes kHanded (release) and read after the
  // runner saw kHanded (acquire), so the woken runner takes its item without
  // any mutex. A futex word and not a condition variable: a thread woken
  // from a condition variable takes its mutex back marked as contended, so
  // its next unlock always makes a futex call of its own, one system call
  // more on every hand-off.
  enum : uint32_t { kIdle = 0, kSleeping = 1, kHanded = 2, kBusy = 3 };
  struct Runner {
    std::atomic<uint32_t> state{kBusy};
    std::optional<Item> slot;  // an item handed over while it was idle
    // Lazy wake-ups only, guarded by mu_: in idle_, and when its current
    // item was handed to it or taken.
    bool idle = false;
    std::chrono::steady_clock::time_point began{};
    size_t busy_at = 0;  // its place in busy_ while not idle (guarded by mu_)
  };

  static void FutexWait(std::atomic<uint32_t>& word, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  }
  static void FutexWakeOne(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // Marks the runner's slot (an empty one on Close) as handed over, and wakes it
  // when it went to sleep. The runner was taken off idle_ by the caller, so
  // no one else hands to it before it has taken this.
  static void Hand(Runner& r) {
    if (r.state.exchange(kHanded, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(r.state);
  }

  // The idle runner's wait for its hand-off (no mutex held). A late wake-up
  // meant for an earlier wait only makes it look at its word again.
  static void AwaitHand(Runner& r) {
    uint32_t expected = kIdle;
    if (r.state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire)) {
      while (r.state.load(std::memory_order_acquire) == kSleeping) FutexWait(r.state, kSleeping);
    }
    r.state.store(kBusy, std::memory_order_relaxed);
  }

  // A runner goes idle only when it finds the queue empty, and a Put hands
  // over only when the queue is empty or hands the queue's oldest item, so
  // items start in queue order. Without lazy wake-ups the queue is empty
  // whenever a runner is idle.
  void Push(std::unique_lock<std::mutex>& lk, Item item) {
    ++pending_;
    const bool lazy = lazy_awake_ > 0;
    auto now = lazy ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (!idle_.empty() && queue_.empty() && (!lazy || Awake(now) < lazy_awake_)) {
      Runner* r = TakeIdle(now);
      lk.unlock();
      r->slot.emplace(std::move(item));
      Hand(*r);
      return;
    }
    queue_.push_back({std::move(item), now});
    if (!lazy || idle_.empty()) return;
    HandWaiting(lk, now);
    if (!watching_ && !queue_.empty() && !idle_.empty()) {
      watching_ = true;
      watch_cv_.notify_one();
    }
  }

  // Lazy wake-ups: runners not idle whose item has run less than a fifth
  // of wake_after_ (one held up longer is likely blocked), counted up to
  // lazy_awake_. Only the runners not idle are looked at: a Put counts
  // them under the pool's mutex, and most runners sleep.
  int Awake(std::chrono::steady_clock::time_point now) const {
    int n = 0;
    for (const Runner* r : busy_) {
      if (now - r->began < wake_after_ / 5 && ++n >= lazy_awake_) break;
    }
    return n;
  }

  // busy_ holds every runner not idle (caller holds mu_).
  void AddBusy(Runner& r) {
    r.busy_at = busy_.size();
    busy_.push_back(&r);
  }
  void RemoveBusy(Runner& r) {
    Runner* last = busy_.back();
    busy_[r.busy_at] = last;
    last->busy_at = r.busy_at;
    busy_.pop_back();
  }

  Runner* TakeIdle(std::chrono::steady_clock::time_point now) {
    Runner* r = idle_.back();
    idle_.pop_back();
    r->idle = false;
    r->began = now;
    AddBusy(*r);
    return r;
  }

  // Lazy wake-ups: hands the queue's oldest items to idle runners while
  // fewer than lazy_awake_ runners are awake or the oldest has waited
  // wake_after_. Called with lk held; returns with it held.
  void HandWaiting(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point now) {
    while (!idle_.empty() && !queue_.empty() &&
           (now - queue_.front().at >= wake_after_ || Awake(now) < lazy_awake_)) {
      HandOldest(lk, now);
    }
  }

  // Hands the queue's oldest item to the runner that went idle last. Called
  // with lk held and an idle runner; returns with lk held.
  void HandOldest(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point now) {
    Runner* r = TakeIdle(now);
    r->slot.emplace(std::move(queue_.front().item));
    queue_.pop_front();
    if (put_waiters_ > 0) room_cv_.notify_one();
    lk.unlock();
    Hand(*r);
    lk.lock();
  }

  // Lazy wake-ups: while items wait behind idle runners, sleeps until the
  // oldest has waited wake_after_ and hands it over (a Put may not come to
  // do it); otherwise sleeps until a Put leaves items waiting behind idle
  // runners. Items are queued in time order, so a later item never falls
  // due before the oldest. Returns on Close.
  void Watch() {
    std::unique_lock lk(mu_);
    while (!closed_) {
      if (queue_.empty() || idle_.empty()) {
        watching_ = false;
        watch_cv_.wait(lk);
        continue;
      }
      watching_ = true;
      auto now = std::chrono::steady_clock::now();
      auto due = queue_.front().at + wake_after_;
      if (now < due) {
        watch_cv_.wait_until(lk, due);
        continue;
      }
      HandWaiting(lk, now);
    }
  }

  void RunLoop(Runner& self) {
    bool finished = false;  // an item was handled since the pool's mutex was last held
    for (;;) {
      std::optional<Item> item;
      {
        std::unique_lock lk(mu_);
        if (finished && --pending_ == 0) idle_cv_.notify_all();
        finished = false;
        if (!queue_.empty()) {
          item.emplace(std::move(queue_.front().item));
          queue_.pop_front();
          if (lazy_awake_ > 0) self.began = std::chrono::steady_clock::now();
          if (put_waiters_ > 0) room_cv_.notify_one();
        } else if (closed_) {
          RemoveBusy(self);
          return;  // closed and drained
        } else {
          self.state.store(kIdle, std::memory_order_relaxed);  // published by mu_ with idle_
          self.idle = true;
          idle_.push_back(&self);
          RemoveBusy(self);
        }
      }
      if (!item) {
        AwaitHand(self);
        if (!self.slot) continue;  // closed: the queue is empty, as it was
        item.emplace(std::move(*self.slot));
        self.slot.reset();
      }
      running_.fetch_add(1, std::memory_order_relaxed);
      if (handler_) RunHandler(std::move(*item));
      item.reset();
      running_.fetch_sub(1, std::memory_order_relaxed);
      finished = true;
    }
  }

  // A handler's error and an exception escaping it are logged here, so no
  // failure of an item goes unseen; the runner goes on with the next item.
  void RunHandler(Item item) {
    try {
      Status st = handler_(std::move(item));
      if (!st.ok()) TLOG_ERROR << "worker pool: handler failed: " << st.error().ToString();
    } catch (const std::exception& e) {
      TLOG_ERROR << "worker pool: handler threw: " << e.what();
    } catch (...) {
      TLOG_ERROR << "worker pool: handler threw a non-standard exception";
    }
  }

  const int size_;
  const int capacity_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable room_cv_;  // Put: room in the queue
  std::condition_variable idle_cv_;  // WaitIdle and Stop
  struct Entry {
    Item item;
    std::chrono::steady_clock::time_point at;  // when queued (lazy wake-ups only)
  };
  std::deque<Entry> queue_;          // accepted, not started, in order
  int lazy_awake_ = 0;               // 0: a Put wakes an idle runner at once
  std::chrono::microseconds wake_after_{0};
  bool watching_ = false;            // Watch waits for the oldest item to fall due
  std::condition_variable watch_cv_;
  std::deque<Runner> runner_states_;  // every runner's slot and wake-up
  std::vector<Runner*> idle_;        // idle runners, the last to go idle at the back
  std::vector<Runner*> busy_;        // runners not idle, in no order
  int put_waiters_ = 0;              // Puts asleep on room_cv_
  std::atomic<int> running_{0};      // handlers running now
  int pending_ = 0;                  // accepted and not yet handled
  bool closed_ = false;
  bool serving_ = false;
  std::mutex join_mu_;  // one Stop joins the owned thread
  std::thread owned_;
};

}  // namespace tarni::utils::pool
