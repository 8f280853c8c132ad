#pragma once
// One writer thread behind a bounded queue: producers Put items, the writer
// hands them to `write` one at a time in queue order; Drain waits until every
// accepted item was written (the pending count is zero).
//
//   thread::BoundedWriter<models::LogOperation> w({"log_op", 100, thread::WhenFull::kWait},
//                                                 [this](models::LogOperation& row) { return Store(row); });
//   if (auto st = w.Put(row); !st.ok()) ...   // refused: closed (or dropped when full), logged
//   w.Drain();                                 // tests and shutdown
//
// A failed write is logged at error level with the writer's name and
// counted; the write function decides on retries. An item put after Close is
// refused (kClosed) and logged; one dropped because the queue was full
// (WhenFull::kDrop) is refused (kPoolExhausted) and logged. The destructor
// closes the queue, writes what is queued and joins the thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "utils/utils/log/log.h"
#include "utils/utils/status/status.h"

namespace tarni::utils::thread {

enum class WhenFull { kWait, kDrop };

struct WriterOptions {
  std::string name = "writer";
  size_t capacity = 100;  // items queued at most (0 counts as 1)
  WhenFull when_full = WhenFull::kWait;
};

template <class T>
class BoundedWriter {
 public:
  using Write = std::function<Status(T&)>;

  BoundedWriter(WriterOptions opts, Write write)
      : opts_(std::move(opts)), write_(std::move(write)), thread_([this] { Serve(); }) {
  }
  ~BoundedWriter() {
    Close();
    if (thread_.joinable()) thread_.join();
  }
  BoundedWriter(const BoundedWriter&) = delete;
  BoundedWriter& operator=(const BoundedWriter&) = delete;

  Status Put(T item) {
    std::unique_lock lk(mu_);
    if (opts_.when_full == WhenFull::kWait) {
      cv_.wait(lk, [this] { return closed_ || queue_.size() < Capacity(); });
    } else if (!closed_ && queue_.size() >= Capacity()) {
      ++dropped_;
      lk.unlock();
      TLOG_ERROR << opts_.name << ": queue full (" << Capacity() << "), item dropped";
      return Error::Make(ErrorKind::kPoolExhausted, opts_.name + ": queue full, item dropped");
    }
    if (closed_) {
      ++refused_;
      lk.unlock();
      TLOG_ERROR << opts_.name << ": closed, item refused";
      return Error::Make(ErrorKind::kClosed, opts_.name + ": closed, item refused");
    }
    queue_.push_back(std::move(item));
    ++pending_;
    cv_.notify_all();
    return {};
  }

  // Waits until every accepted item was written (or failed).
  void Drain() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return pending_ == 0; });
  }

  // Refuses later items; those queued are still written.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  struct Counts {
    uint64_t written = 0;
    uint64_t failed = 0;
    uint64_t dropped = 0;   // refused because the queue was full
    uint64_t refused = 0;   // refused after Close
    uint64_t pending = 0;   // accepted and not yet written
  };
  Counts GetCounts() const {
    std::lock_guard lk(mu_);
    return Counts{written_, failed_, dropped_, refused_, pending_};
  }

 private:
  size_t Capacity() const { return opts_.capacity == 0 ? 1 : opts_.capacity; }

  void Serve() {
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      T item = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();  // room in the queue
      lk.unlock();
      bool ok = WriteOne(item);
      lk.lock();
      ok ? ++written_ : ++failed_;
      --pending_;
      cv_.notify_all();
    }
  }

  bool WriteOne(T& item) {
    try {
      Status st = write_ ? write_(item) : Status();
      if (st.ok()) return true;
      TLOG_ERROR << opts_.name << ": write failed: " << st.error().ToString();
    } catch (const std::exception& e) {
      TLOG_ERROR << opts_.name << ": write threw: " << e.what();
    } catch (...) {
      TLOG_ERROR << opts_.name << ": write threw a non-standard exception";
    }
    return false;
  }

  WriterOptions opts_;
  Write write_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  uint64_t pending_ = 0, written_ = 0, failed_ = 0, dropped_ = 0, refused_ = 0;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tarni::utils::thread
