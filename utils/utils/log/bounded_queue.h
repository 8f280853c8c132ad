#pragma once
// A first-in first-out queue of fixed capacity for one or more producers and
// one consumer: Push waits while the queue is full, Pop waits while it is
// empty, Close wakes everyone (Push then refuses, Pop drains what is left).
// WaitIdle waits until every pushed item has been popped and marked Done.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tarni::utils::log {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue was closed.
  bool Push(T item) {
    std::unique_lock<std::mutex> g(mu_);
    not_full_.wait(g, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    ++pending_;
    if (items_.size() == 1) not_empty_.notify_one();  // the consumer waits only on an empty queue
    return true;
  }

  // Next item; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> g(mu_);
    not_empty_.wait(g, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Moves every queued item (at least one) into `out`, in order; false once
  // the queue is closed and empty.
  bool PopAll(std::vector<T>* out) {
    std::unique_lock<std::mutex> g(mu_);
    not_empty_.wait(g, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    for (auto& it : items_) out->push_back(std::move(it));
    items_.clear();
    not_full_.notify_all();
    return true;
  }

  // The consumer has finished with `n` popped items.
  void Done(size_t n = 1) {
    std::lock_guard<std::mutex> g(mu_);
    pending_ = pending_ > n ? pending_ - n : 0;
    if (pending_ == 0) idle_.notify_all();
  }

  // True when all items were consumed within `timeout`.
  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(mu_);
    return idle_.wait_for(g, timeout, [&] { return pending_ == 0; });
  }

  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_, idle_;
  std::deque<T> items_;
  size_t pending_ = 0;  // pushed and not yet Done
  bool closed_ = false;
};

}  // namespace tarni::utils::log
