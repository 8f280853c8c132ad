/*
 * Runs the limited writers against an in-memory recorder or a temporary file and checks piece
 * sizes, offsets, counts and elapsed time. The recorder can stand behind either kind of writer, so
 * a test sees how one call was split and can make a chosen piece fail. Lower time bounds prove
 * that waiting took place; upper ones only catch a stall.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/testing/test_env.h"
#include "utils/utils/rate_io/rate_io.h"

namespace tarni::utils::rate_io {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records the size of every write; fails the write number `fail_at` (1-based).
struct Recorder : Stream, StreamAt {
  std::mutex mu;
  std::vector<size_t> sizes;
  std::vector<int64_t> offsets;
  int fail_at = 0;
  // Sequential writes share the positioned path, so both kinds feed one list and one failure
  // count; -1 marks them as having no offset.
  Written Write(std::string_view d) override { return WriteAt(d, -1); }
  Written WriteAt(std::string_view d, int64_t off) override {
    std::lock_guard lk(mu);
    sizes.push_back(d.size());
    offsets.push_back(off);
    // The failing call is already recorded here and still reports 10 bytes, which shows whether a
    // partial count reaches the caller's total.
    if (fail_at && static_cast<int>(sizes.size()) == fail_at) return {10, Error::Make(ErrorKind::kIo, "disk full")};
    return {d.size(), {}};
  }
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(RateWriter, PaceOfALimitedWrite) {
  Recorder rec;
  Writer w(rec);
  w.SetRateLimit(1048576);
  std::string data(2621440, 'x');  // 2.5 MiB
  auto t0 = Clock::now();
  auto r = w.Write(data);
  double took = Seconds(Clock::now() - t0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.count, data.size());
  EXPECT_EQ(rec.sizes, (std::vector<size_t>{1048576, 1048576, 524288}));
  // The bucket starts empty, so 2.5 MiB at 1 MiB/s takes about 2.5 s. Starting with a full burst
  // would take about 1.5 s and fail here.
  EXPECT_GT(took, 2.3);
  EXPECT_LT(took, 5.0);
}

TEST(RateWriter, PieceCounts) {
  struct Case {
    double rate;
    size_t len;
    std::vector<size_t> pieces;
  } cases[] = {
      {0, 3 * kBurst, {3 * kBurst}},      // no limit: one call
      {-5, 3 * kBurst, {3 * kBurst}},     // negative: no limit
      {64.0 * kBurst, kBurst, {kBurst}},  // exactly one burst: one wait, one write
      {64.0 * kBurst, kBurst + 1, {kBurst, 1}},
      {64.0 * kBurst, 0, {}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Writer w(rec);
    w.SetRateLimit(c.rate);
    auto r = w.Write(std::string(c.len, 'a'));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.count, c.len);
    EXPECT_EQ(rec.sizes, c.pieces) << c.rate << " " << c.len;
  }
}

TEST(RateWriter, StopsAtFirstFailedWrite) {
  Recorder rec;
  rec.fail_at = 2;
  WriterAt w(rec);
  w.SetRateLimit(64.0 * kBurst);
  auto r = w.WriteAt(std::string(3 * kBurst, 'a'), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().kind, ErrorKind::kIo);
  // The first piece counts in full and the failed one adds its 10 bytes: 1048576 + 10 = 1048586.
  // The third piece is not tried, hence two offsets.
  EXPECT_EQ(r.count, kBurst + 10);
  EXPECT_EQ(rec.offsets, (std::vector<int64_t>{100, 100 + static_cast<int64_t>(kBurst)}));
}

TEST(RateWriter, CancelEndsAWait) {
  Recorder rec;
  Writer w(rec);
  w.SetRateLimit(100);  // 1000 bytes would take 10 s
  std::thread canceler([&] {
    std::this_thread::sleep_for(100ms);
    w.Cancel();
  });
  auto t0 = Clock::now();
  auto r = w.Write(std::string(1000, 'a'));
  // Joined before the assertions, because a failed ASSERT returns and destroying a joinable thread
  // ends the process.
  canceler.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().kind, ErrorKind::kClosed);
  EXPECT_EQ(r.count, 0u);
  EXPECT_LT(Seconds(Clock::now() - t0), 5.0);
  EXPECT_TRUE(rec.sizes.empty());
}

TEST(RateWriterAt, ConcurrentWritersShareOneBucket) {
  testing::TempDir dir;
  std::string path = dir.path() + "/out.bin";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  FdWriterAt file(fd);
  WriterAt w(file);
  w.SetRateLimit(4.0 * kBurst);
  const size_t part = kBurst;  // 4 writers x 1 MiB = 4 MiB at 4 MiB/s: about 1 s
  std::vector<std::thread> ts;
  // Sized before the threads start, so each one fills its own element without a lock.
  std::vector<Written> results(4);
  auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      results[i] = w.WriteAt(std::string(part, static_cast<char>('a' + i)), static_cast<int64_t>(i * part));
    });
  }
  for (auto& t : ts) t.join();
  double took = Seconds(Clock::now() - t0);
  for (auto& r : results) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.status.error().message);
    EXPECT_EQ(r.count, part);
  }
  EXPECT_GT(took, 0.8);  // one shared bucket, not one per writer
  EXPECT_LT(took, 4.0);
  std::string back(4 * part, '\0');
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i * part + part / 2], 'a' + i);
  ::close(fd);
}

}  // namespace
}  // namespace tarni::utils::rate_io
