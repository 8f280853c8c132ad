#pragma once
// One writer behind a bounded queue: producers Put items, the writer hands
// them to `write` one at a time in queue order; Drain waits until every
// accepted item was written (the pending count is zero). Built on the worker
// pool with one runner.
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
// closes the queue, writes what is queued and joins the threads.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "utils/utils/log/log.h"
#include "utils/utils/pool/worker_pool.h"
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
      : opts_(std::move(opts)),
        write_(std::move(write)),
        pool_(1, [this](T item) { return WriteOne(item); },
              static_cast<int>(opts_.capacity == 0 ? 1 : opts_.capacity)) {
    pool_.Start();
  }
  ~BoundedWriter() { pool_.Close(); }  // the pool writes what is queued and joins
  BoundedWriter(const BoundedWriter&) = delete;
  BoundedWriter& operator=(const BoundedWriter&) = delete;

  Status Put(T item) {
    Status st = opts_.when_full == WhenFull::kWait ? pool_.Put(std::move(item)) : pool_.PutNoWait(std::move(item));
    if (st.ok()) return st;
    std::lock_guard lk(mu_);
    if (st.error().Is(ErrorKind::kClosed)) {
      ++refused_;
      TLOG_ERROR << opts_.name << ": closed, item refused";
      return Error::Make(ErrorKind::kClosed, opts_.name + ": closed, item refused");
    }
    ++dropped_;
    TLOG_ERROR << opts_.name << ": queue full (" << opts_.capacity << "), item dropped";
    return Error::Make(ErrorKind::kPoolExhausted, opts_.name + ": queue full, item dropped");
  }

  // Waits until every accepted item was written (or failed).
  void Drain() { pool_.WaitIdle(); }
  // Refuses later items; those queued are still written.
  void Close() { pool_.Close(); }

  struct Counts {
    uint64_t written = 0;
    uint64_t failed = 0;
    uint64_t dropped = 0;  // refused because the queue was full
    uint64_t refused = 0;  // refused after Close
  };
  Counts GetCounts() const {
    std::lock_guard lk(mu_);
    return Counts{written_, failed_, dropped_, refused_};
  }

 private:
  // Logs a failed or throwing write under the writer's name; the pool sees
  // success, so nothing is logged twice.
  Status WriteOne(T& item) {
    bool ok = false;
    try {
      Status st = write_ ? write_(item) : Status();
      ok = st.ok();
      if (!ok) TLOG_ERROR << opts_.name << ": write failed: " << st.error().ToString();
    } catch (const std::exception& e) {
      TLOG_ERROR << opts_.name << ": write threw: " << e.what();
    } catch (...) {
      TLOG_ERROR << opts_.name << ": write threw a non-standard exception";
    }
    std::lock_guard lk(mu_);
    ok ? ++written_ : ++failed_;
    return {};
  }

  WriterOptions opts_;
  Write write_;
  mutable std::mutex mu_;
  uint64_t written_ = 0, failed_ = 0, dropped_ = 0, refused_ = 0;
  pool::WorkerPool<T> pool_;  // last: its threads start once the members above exist
};

}  // namespace tarni::utils::thread
