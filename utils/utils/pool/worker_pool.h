#pragma once
// A bounded worker pool: a handler runs on queued items, at most `size` at
// once, items started in queue order. The queue holds 2 x size items.
//
//   WorkerPool<LogRow> pool(4, [](LogRow r) { return WriteRow(r); });
//   pool.Start();                      // or run pool.Serve() on a thread of your own
//   if (Status st = pool.PutNoWait(row); !st.ok()) ... dropped (kPoolExhausted: "Pool: busy") ...
//
// The destructor closes the queue, lets the queued items run and joins every
// thread it started.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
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

  WorkerPool(int size, Handler handler)
      : size_(size > 0 ? size : 1), capacity_(2 * (size > 0 ? size : 1)), handler_(std::move(handler)) {}
  ~WorkerPool() {
    Close();
    if (owned_.joinable()) owned_.join();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !serving_; });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs Serve on a thread owned by the pool.
  void Start() { owned_ = std::thread([this] { Serve(); }); }

  // Takes items until the queue is closed and empty; each waits for a free
  // runner. Returns when every started handler has finished.
  void Serve() {
    std::vector<std::thread> runners;
    {
      std::lock_guard lk(mu_);
      if (serving_) return;
      serving_ = true;
      serve_done_ = false;
    }
    for (int i = 0; i < size_; ++i) runners.emplace_back([this] { RunLoop(); });
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();  // room in the queue
      cv_.wait(lk, [this] { return busy_ < size_; });
      ++busy_;
      handoff_.push_back(std::move(item));
      cv_.notify_all();
    }
    {
      std::lock_guard lk(mu_);
      serve_done_ = true;
    }
    cv_.notify_all();
    for (auto& t : runners) t.join();
    std::lock_guard lk(mu_);
    serving_ = false;
    cv_.notify_all();
  }

  // Queues the item, waiting while the queue is full; kClosed after Close.
  Status Put(Item item) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return closed_ || static_cast<int>(queue_.size()) < capacity_; });
    if (closed_) return ClosedError();
    queue_.push_back(std::move(item));
    cv_.notify_all();
    return {};
  }

  // Queues the item when there is room, else kPoolExhausted at once.
  Status PutNoWait(Item item) {
    std::lock_guard lk(mu_);
    if (closed_) return ClosedError();
    if (static_cast<int>(queue_.size()) >= capacity_) return BusyError();
    queue_.push_back(std::move(item));
    cv_.notify_all();
    return {};
  }

  // Closes the queue: items already queued still run.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Items waiting in the queue (not counting the one the server holds).
  int Queued() {
    std::lock_guard lk(mu_);
    return static_cast<int>(queue_.size());
  }

  int Running() {
    std::lock_guard lk(mu_);
    return running_;
  }

 private:
  void RunLoop() {
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !handoff_.empty() || serve_done_; });
      if (handoff_.empty()) return;
      Item item = std::move(handoff_.front());
      handoff_.pop_front();
      ++running_;
      lk.unlock();
      if (handler_) RunHandler(std::move(item));
      lk.lock();
      --running_;
      --busy_;
      cv_.notify_all();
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
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::deque<Item> handoff_;
  int busy_ = 0;     // items handed to runners and not finished
  int running_ = 0;  // handlers running now
  bool closed_ = false;
  bool serving_ = false;
  bool serve_done_ = false;
  std::thread owned_;
};

}  // namespace tarni::utils::pool
