#pragma once
// Writers that limit the byte rate of a sequential or positioned write with
// a token bucket (burst 1 MiB, starting empty).
//
//   FdWriterAt file(fd);
//   WriterAt w(file);
//   w.SetRateLimit(2 * 1024 * 1024);        // bytes per second; <= 0: no limit
//   auto r = w.WriteAt(buf, offset);         // r.count: bytes written, r.status: the outcome
//
// A `WriterAt` may be shared by several writing threads: they share its
// bucket. Cancel() ends every wait at once with an error of kind kClosed
// ("rate_io: canceled").
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "utils/utils/status/status.h"

namespace tarni::utils::rate_io {

inline constexpr size_t kBurst = 1048576;

// The outcome of a write: the bytes written, also when it stopped early, and
// why it stopped.
struct [[nodiscard]] Written {
  size_t count = 0;
  Status status;
  bool ok() const { return status.ok(); }
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Written Write(std::string_view data) = 0;
};

class StreamAt {
 public:
  virtual ~StreamAt() = default;
  virtual Written WriteAt(std::string_view data, int64_t offset) = 0;
};

// A file descriptor as Stream (write, retried until all is written) and as
// StreamAt (pwrite). The descriptor is not owned.
class FdWriter : public Stream {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Written Write(std::string_view data) override;

 private:
  int fd_;
};
class FdWriterAt : public StreamAt {
 public:
  explicit FdWriterAt(int fd) : fd_(fd) {}
  Written WriteAt(std::string_view data, int64_t offset) override;

 private:
  int fd_;
};

// A token bucket shared by every user of one writer.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, double burst);
  // Takes `n` tokens (n <= burst), waiting until the bucket has them.
  Status Wait(size_t n, const std::atomic<bool>& canceled, std::mutex& cancel_mu, std::condition_variable& cancel_cv);

 private:
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

class Limited {
 public:
  // Cancels every current and later wait of this writer.
  void Cancel();

 protected:
  void SetLimit(double bytes_per_second);
  std::shared_ptr<TokenBucket> Bucket();
  Status Wait(TokenBucket& b, size_t n);

 private:
  std::mutex mu_;
  std::shared_ptr<TokenBucket> bucket_;
  std::atomic<bool> canceled_{false};
  std::mutex cancel_mu_;
  std::condition_variable cancel_cv_;
};

class Writer : public Limited {
 public:
  explicit Writer(Stream& w) : w_(w) {}
  Writer& SetRateLimit(double bytes_per_second) {
    SetLimit(bytes_per_second);
    return *this;
  }
  // Without a limit one write; with one, pieces of at most 1 MiB, each after
  // its tokens. Stops at the first failed wait or write with the count so far.
  Written Write(std::string_view data);

 private:
  Stream& w_;
};

class WriterAt : public Limited {
 public:
  explicit WriterAt(StreamAt& w) : w_(w) {}
  WriterAt& SetRateLimit(double bytes_per_second) {
    SetLimit(bytes_per_second);
    return *this;
  }
  Written WriteAt(std::string_view data, int64_t offset);

 private:
  StreamAt& w_;
};

std::unique_ptr<Writer> NewWriter(Stream& w);
std::unique_ptr<WriterAt> NewWriterAt(StreamAt& w);

}  // namespace tarni::utils::rate_io
