#pragma once
// A bounded queue between threads that can be closed: Put waits while it is
// full, Take while it is empty; after Close both give up at once.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tarni::archive {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  // False when the queue is closed (the value is dropped).
  bool Put(T v) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // False when full or closed.
  bool TryPut(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // None once closed.
  std::optional<T> Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (closed_) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace tarni::archive
