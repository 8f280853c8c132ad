/*
 * Caps the byte rate of writes to a stream, or at offsets, with a token bucket. A write fetches
 * the current bucket once, then pays for each chunk of at most kBurst bytes before passing it on;
 * with no bucket the data goes straight through. A canceled wait or failed write ends the call
 * with the count of bytes written so far.
 */
#include "utils/utils/rate_io/rate_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarni::utils::rate_io {

namespace {
Error Canceled() { return Error::Make(ErrorKind::kClosed, "rate_io: canceled"); }
}  // namespace

Written FdWriter::Write(std::string_view data) {
  size_t done = 0;
  // A short write advances done and the loop sends the rest; an error still reports the bytes
  // already written.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::Make(ErrorKind::kIo, std::string("write: ") + std::strerror(errno))};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

Written FdWriterAt::WriteAt(std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::Make(ErrorKind::kIo, std::string("pwrite: ") + std::strerror(errno))};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

TokenBucket::TokenBucket(double rate, double burst)
    : rate_(rate), burst_(burst), tokens_(0), last_(Clock::now()) {}  // starts empty

Status TokenBucket::Wait(size_t n, const std::atomic<bool>& canceled, std::mutex& cancel_mu,
                        std::condition_variable& cancel_cv) {
  if (canceled.load()) return Canceled();
  Clock::time_point ready;
  {
    // Reserve the tokens now (the balance may go below zero); later callers
    // queue behind this one, so concurrent writers share the rate fairly.
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    // Refills for the time since the last call, capped at burst_ so an idle spell can't save up
    // more.
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
    tokens_ -= static_cast<double>(n);
    ready = now;
    if (tokens_ < 0) {
      // The debt sets the delay: at rate 1000 with 200 tokens, taking 700 leaves -500, so this
      // caller waits 0.5 s.
      ready += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
    }
  }
  std::unique_lock lk(cancel_mu);
  // The flag is checked before sleeping, and a ready time already past returns at once. mu_ is
  // free meanwhile, so others can reserve.
  if (cancel_cv.wait_until(lk, ready, [&] { return canceled.load(); })) {
    std::lock_guard g(mu_);
    tokens_ += static_cast<double>(n);  // give back what was not used
    return Canceled();
  }
  return {};
}

void Limited::Cancel() {
  {
    // Set under the mutex the waiters check it with, or one about to sleep could miss the notify.
    std::lock_guard lk(cancel_mu_);
    canceled_ = true;
  }
  cancel_cv_.notify_all();
}

void Limited::SetLimit(double bytes_per_second) {
  std::lock_guard lk(mu_);
  if (bytes_per_second <= 0) {
    bucket_.reset();
  } else {
    // A write under way keeps its old bucket through the shared_ptr; the new limit applies from
    // the next write.
    bucket_ = std::make_shared<TokenBucket>(bytes_per_second, static_cast<double>(kBurst));
  }
}

std::shared_ptr<TokenBucket> Limited::Bucket() {
  std::lock_guard lk(mu_);
  return bucket_;
}

Status Limited::Wait(TokenBucket& b, size_t n) {
  return b.Wait(n, canceled_, cancel_mu_, cancel_cv_);
}

Written Writer::Write(std::string_view data) {
  auto bucket = Bucket();
  if (!bucket) return w_.Write(data);
  size_t count = 0;
  // Data of 2.5 x kBurst goes out as two full chunks and a half one; exactly kBurst skips the
  // loop.
  while (data.size() - count > kBurst) {
    if (Status st = Wait(*bucket, kBurst); !st.ok()) return {count, st};
    auto r = w_.Write(data.substr(count, kBurst));
    count += r.count;
    if (!r.ok()) return {count, r.status};
  }
  if (count == data.size()) return {count, {}};
  size_t rest = data.size() - count;
  if (Status st = Wait(*bucket, rest); !st.ok()) return {count, st};
  auto r = w_.Write(data.substr(count));
  return {count + r.count, r.status};
}

Written WriterAt::WriteAt(std::string_view data, int64_t offset) {
  auto bucket = Bucket();
  if (!bucket) return w_.WriteAt(data, offset);
  size_t count = 0;
  while (data.size() - count > kBurst) {
    if (Status st = Wait(*bucket, kBurst); !st.ok()) return {count, st};
    // The offset moves on by count, so each chunk lands right after the one before.
    auto r = w_.WriteAt(data.substr(count, kBurst), offset + static_cast<int64_t>(count));
    count += r.count;
    if (!r.ok()) return {count, r.status};
  }
  if (count == data.size()) return {count, {}};
  size_t rest = data.size() - count;
  if (Status st = Wait(*bucket, rest); !st.ok()) return {count, st};
  auto r = w_.WriteAt(data.substr(count), offset + static_cast<int64_t>(count));
  return {count + r.count, r.status};
}

std::unique_ptr<Writer> NewWriter(Stream& w) {
  return std::make_unique<Writer>(w);
}

std::unique_ptr<WriterAt> NewWriterAt(StreamAt& w) {
  return std::make_unique<WriterAt>(w);
}

}  // namespace tarni::utils::rate_io
