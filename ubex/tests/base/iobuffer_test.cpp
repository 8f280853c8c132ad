// I/O buffer over a recording in-memory storage: merging, zero fill, drain,
// back-pressure, failing writes, read-ahead and the unbuffered mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ubex/iobuffer.h"

namespace tarni::ubex {
namespace {

// A file in memory that records every write call.
struct MemFile {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  int64_t pos = 0;
  struct Call {
    char kind;  // 'W' sequential, 'A' at offset
    int64_t offset;
    int64_t len;
  };
  std::vector<Call> calls;
  bool opened = false;
  int closeResult = 0;
  int64_t failAtCall = -1;  // write call number that comes out short
  bool block = false;       // writes wait until released
  std::atomic<int> reads{0};

  int64_t delayUs = 0;       // a throttled disk: every write call takes this long

  int64_t Put(int64_t off, const void* p, int64_t n, char kind) {
    if (delayUs > 0) TimeDelay(delayUs);
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return !block; });
    calls.push_back({kind, off, n});
    if (failAtCall >= 0 && static_cast<int64_t>(calls.size()) - 1 == failAtCall) return n / 2;
    if (static_cast<int64_t>(data.size()) < off + n) data.resize(off + n, '\0');
    std::memcpy(data.data() + off, p, n);
    pos = off + n;
    return n;
  }
  int64_t Get(int64_t off, void* p, int64_t n) {
    std::lock_guard<std::mutex> g(mu);
    ++reads;
    if (off >= static_cast<int64_t>(data.size())) return 0;
    int64_t k = std::min<int64_t>(n, data.size() - off);
    std::memcpy(p, data.data() + off, k);
    pos = off + k;
    return k;
  }
};

StorageOps MemOps(MemFile* m) {
  StorageOps o{};
  o.Open = [](const char*, int, void* p) -> void* {
    static_cast<MemFile*>(p)->opened = true;
    return p;
  };
  o.Close = [](void*, void* p) { return static_cast<MemFile*>(p)->closeResult; };
  o.Write = [](void*, const void* d, int64_t n, void* p) {
    auto* m = static_cast<MemFile*>(p);
    return m->Put(m->pos, d, n, 'W');
  };
  o.WriteAt = [](void*, int64_t off, const void* d, int64_t n, void* p) {
    return static_cast<MemFile*>(p)->Put(off, d, n, 'A');
  };
  o.Read = [](void*, void* d, int64_t n, void* p) {
    auto* m = static_cast<MemFile*>(p);
    return m->Get(m->pos, d, n);
  };
  o.ReadAt = [](void*, int64_t off, void* d, int64_t n, void* p) {
    return static_cast<MemFile*>(p)->Get(off, d, n);
  };
  o.pPrivData = m;
  return o;
}

constexpr int kBs = 992;

std::vector<uint8_t> Block(int n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(IOBufferWrite, MergesConsecutiveWritesAndQueuesLateOnes) {
  MemFile m;
  StorageOps ops = MemOps(&m);
  m.block = true;  // keep blocks on the list so the test can see them
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 128 * kBs, &ops, 0);
  ASSERT_NE(b, nullptr);
  auto a = Block(kBs, 'a');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(IOBufferWriteAt(b, int64_t{i} * kBs, a.data(), kBs), kBs);
  EXPECT_EQ(b->staging->length, 3 * kBs);
  auto late = Block(kBs, 'L');
  ASSERT_EQ(IOBufferWriteAt(b, 0, late.data(), kBs), kBs);  // at the staged offset
  EXPECT_EQ(b->staging->offset, 0);
  EXPECT_EQ(b->staging->length, 3 * kBs);
  auto rep = Block(kBs, 'r');
  ASSERT_EQ(IOBufferWriteAt(b, kBs, rep.data(), kBs), kBs);  // repeat inside the staged range
  EXPECT_EQ(b->staging->offset, kBs);
  EXPECT_EQ(b->staging->length, kBs);
  {
    std::lock_guard<std::mutex> g(m.mu);
    m.block = false;
  }
  m.cv.notify_all();
  ASSERT_EQ(DestroyIOBuffer(b), 0);
  // Late block first (queued at once), then the staged 3 blocks, then the
  // repeat (written by the drain at the end).
  ASSERT_EQ(m.calls.size(), 3u);
  EXPECT_EQ(m.calls[0].len, kBs);
  EXPECT_EQ(m.calls[1].offset, 0);
  EXPECT_EQ(m.calls[1].len, 3 * kBs);
  EXPECT_EQ(m.calls[2].offset, kBs);
  EXPECT_EQ(m.data.size(), size_t{3} * kBs);
  EXPECT_EQ(m.data[0], 'a');
  EXPECT_EQ(m.data[kBs], 'r');
  EXPECT_EQ(m.data[2 * kBs], 'a');
}

TEST(IOBufferWrite, FillsZerosUpToAGapAndWritesBehindValidEndInPlace) {
  MemFile m;
  m.data.assign(20 * kBs, 'x');  // old contents beyond the valid end
  StorageOps ops = MemOps(&m);
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 4 * kBs, &ops, 0);
  ASSERT_NE(b, nullptr);
  auto d = Block(kBs, 'd');
  ASSERT_EQ(IOBufferWriteAt(b, 10 * kBs, d.data(), kBs), kBs);
  ASSERT_EQ(IOBufferWriteAt(b, 2 * kBs, d.data(), kBs), kBs);  // before the staged offset
  ASSERT_EQ(DestroyIOBuffer(b), 0);
  EXPECT_EQ(m.data.substr(0, 2 * kBs), std::string(2 * kBs, '\0'));
  EXPECT_EQ(m.data.substr(2 * kBs, kBs), std::string(kBs, 'd'));
  EXPECT_EQ(m.data.substr(3 * kBs, 7 * kBs), std::string(7 * kBs, '\0'));
  EXPECT_EQ(m.data.substr(10 * kBs, kBs), std::string(kBs, 'd'));
  EXPECT_EQ(m.data.substr(11 * kBs), std::string(9 * kBs, 'x'));
}

TEST(IOBufferWrite, ValidDataIsNotOverwrittenWithZeros) {
  MemFile m;
  m.data.assign(20 * kBs, 'v');
  StorageOps ops = MemOps(&m);
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 4 * kBs, &ops, 0);
  IOBufferSetValidData(b, 20 * kBs);
  auto d = Block(kBs, 'd');
  ASSERT_EQ(IOBufferWriteAt(b, 10 * kBs, d.data(), kBs), kBs);
  ASSERT_EQ(DestroyIOBuffer(b), 0);
  EXPECT_EQ(m.data.substr(0, 10 * kBs), std::string(10 * kBs, 'v'));
  EXPECT_EQ(m.data.substr(10 * kBs, kBs), std::string(kBs, 'd'));
}

TEST(IOBufferWrite, WriteAsLargeAsTheBufferIsQueuedWhole) {
  MemFile m;
  StorageOps ops = MemOps(&m);
  const int size = 4 * kBs;
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, size, &ops, 0);
  auto s = Block(kBs, 's');
  auto big = Block(size, 'B');
  auto huge = Block(2 * size, 'H');
  ASSERT_EQ(IOBufferWriteAt(b, 0, s.data(), kBs), kBs);
  ASSERT_EQ(IOBufferWriteAt(b, kBs, big.data(), size), size);
  ASSERT_EQ(IOBufferWriteAt(b, kBs + size, huge.data(), 2 * size), 2 * size);
  ASSERT_EQ(IOBufferWriteAt(b, kBs + 3 * size, s.data(), kBs), kBs);
  ASSERT_EQ(DestroyIOBuffer(b), 0);
  std::string want = std::string(kBs, 's') + std::string(size, 'B') + std::string(2 * size, 'H') +
                     std::string(kBs, 's');
  EXPECT_EQ(m.data, want);
}

TEST(IOBufferWrite, FailedFileWriteIsReportedToLaterWritesAndDestroy) {
  MemFile m;
  m.failAtCall = 0;
  StorageOps ops = MemOps(&m);
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 2 * kBs, &ops, 0);
  auto d = Block(kBs, 'd');
  ASSERT_EQ(IOBufferWriteAt(b, 0, d.data(), kBs), kBs);
  ASSERT_EQ(IOBufferWriteAt(b, 5 * kBs, d.data(), kBs), kBs);  // queues the first
  int r = 0;
  for (int i = 0; i < 5000 && r != UBEX_ERR_IOBUF_WRITE; ++i) {
    r = IOBufferWriteAt(b, 5 * kBs, d.data(), kBs);
    if (r != UBEX_ERR_IOBUF_WRITE) TimeDelay(1000);
  }
  EXPECT_EQ(r, UBEX_ERR_IOBUF_WRITE);
  EXPECT_EQ(DestroyIOBuffer(b), UBEX_ERR_IOBUF_WRITE);
}

TEST(IOBufferWrite, FailedCloseIsReported) {
  MemFile m;
  m.closeResult = -1;
  StorageOps ops = MemOps(&m);
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 2 * kBs, &ops, 0);
  auto d = Block(10, 'd');
  ASSERT_EQ(IOBufferWriteAt(b, 0, d.data(), 10), 10);
  EXPECT_EQ(DestroyIOBuffer(b), UBEX_ERR_IOBUF_WRITE);
}

// The backlog is bounded by its bytes, not by its number of blocks: a
// stalled disk holds back writes once the limit is queued, and many small
// blocks under the limit are taken.
TEST(IOBufferWrite, BackPressureOnAStalledDiskCountsBytes) {
  struct Case {
    const char* label;
    int64_t limit;   // 0: the default
    int writes;
    bool refused;    // the last write waits out the back-pressure time
    int queued;      // blocks on the list at the end
  } cases[] = {
      {"100 blocks of 16 bytes fill 1600", 1600, 200, true, 100},
      {"9000 small blocks are far below 64 MiB", 0, 9000, false, 8999},
  };
  for (const Case& c : cases) {
    MemFile m;
    m.block = true;  // the disk does not move
    StorageOps ops = MemOps(&m);
    IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 4 * kBs, &ops, 0);
    if (c.limit) IOBufferSetBacklogLimit(b, c.limit);
    auto d = Block(16, 'd');
    // Every write jumps forward, so each becomes a block of its own.
    int i = 0, r = 0;
    for (; i < c.writes; ++i) {
      r = IOBufferWriteAt(b, int64_t{i} * 64, d.data(), 16);
      if (r != 16) break;
    }
    EXPECT_EQ(r, c.refused ? -1 : 16) << c.label;
    // The writer may hold one block it took before the disk stalled.
    EXPECT_GE(IOBufferGetWriteListSize(b), c.queued - 1) << c.label;
    EXPECT_LE(IOBufferGetWriteListSize(b), c.queued) << c.label;
    EXPECT_EQ(IOBufferBacklogHigh(b), c.refused) << c.label;
    {
      std::lock_guard<std::mutex> g(m.mu);
      m.block = false;
    }
    m.cv.notify_all();
    // Drained: every accepted write reached the file.
    const int accepted = c.refused ? i : c.writes;
    ASSERT_EQ(DestroyIOBuffer(b), 0);
    EXPECT_EQ(m.data.size(), static_cast<size_t>(int64_t{accepted - 1} * 64 + 16)) << c.label;
  }
}

// Finish drains and closes without freeing: the pending count reaches 0, a
// later write is refused, and what could not be stored is named.
TEST(IOBufferWrite, FinishReportsWhatWasNotStored) {
  struct Case {
    const char* label;
    int64_t failAtCall;
    int closeResult;
    int want;
    std::vector<std::pair<int64_t, int64_t>> unwritten;
  } cases[] = {
      {"all stored", -1, 0, 0, {}},
      {"second block fails", 1, 0, UBEX_ERR_IOBUF_WRITE, {{10 * kBs, 2 * kBs}}},
      {"close fails", -1, -1, UBEX_ERR_IOBUF_WRITE, {{0, INT64_MAX}}},
  };
  for (const Case& c : cases) {
    MemFile m;
    m.failAtCall = c.failAtCall;
    m.closeResult = c.closeResult;
    m.block = true;  // nothing is written until the test has looked
    StorageOps ops = MemOps(&m);
    IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 4 * kBs, &ops, 0);
    auto d = Block(kBs, 'd');
    for (int64_t blk : {0, 1, 10, 11})
      ASSERT_EQ(IOBufferWriteAt(b, blk * kBs, d.data(), kBs), kBs) << c.label;
    EXPECT_EQ(IOBufferPendingBytes(b), 4 * kBs) << c.label;
    IOBufferFlush(b);
    EXPECT_EQ(b->staging, nullptr) << c.label;
    EXPECT_EQ(IOBufferPendingBytes(b), 4 * kBs) << c.label;
    {
      std::lock_guard<std::mutex> g(m.mu);
      m.block = false;
    }
    m.cv.notify_all();
    EXPECT_EQ(IOBufferFinish(b), c.want) << c.label;
    EXPECT_EQ(IOBufferPendingBytes(b), 0) << c.label;
    EXPECT_EQ(IOBufferFinish(b), c.want) << c.label;  // once; the result is kept
    EXPECT_EQ(IOBufferWriteAt(b, 20 * kBs, d.data(), kBs), -1) << c.label;
    std::vector<std::pair<int64_t, int64_t>> got;
    IOBufferUnwritten(b, [&](int64_t off, int64_t len) { got.emplace_back(off, len); });
    EXPECT_EQ(got, c.unwritten) << c.label;
    EXPECT_EQ(DestroyIOBuffer(b), c.want) << c.label;
  }
}

TEST(IOBufferWrite, WriteSpeedIsMeasuredOnAThrottledDisk) {
  MemFile m;
  m.delayUs = 10000;  // at most 100 write calls per second
  StorageOps ops = MemOps(&m);
  const int size = 4 * kBs;  // staging blocks of 4 writes
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, size, &ops, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IOBufferGetWriteSpeed(b), 0);
  auto d = Block(kBs, 's');
  int64_t off = 0;
  int speed = 0;
  // Keep the writer busy with a short backlog until a window closes.
  for (int i = 0; i < 10000 && speed == 0; ++i) {
    if (IOBufferGetWriteListSize(b) < 3) {
      ASSERT_EQ(IOBufferWriteAt(b, off, d.data(), kBs), kBs);
      off += kBs;
    } else {
      TimeDelay(1000);
    }
    speed = IOBufferGetWriteSpeed(b);
  }
  EXPECT_GT(speed, 0);
  // No more than one staging block per throttled call (plus the block that
  // was under way when the window opened).
  EXPECT_LE(speed, size * 100 * 11 / 10);
  // The storage's own speed, timed inside the write calls (each at least
  // 10 ms for at most a staging block), is known from the first write on.
  const IOStorageView v = IOBufferStorage(b);
  EXPECT_GT(v.storeRate, 0);
  EXPECT_LE(v.storeRate, int64_t(size) * 100);
  EXPECT_EQ(v.limit, kIODefaultBacklogBytes);
  EXPECT_GE(v.queued, 0);
  ASSERT_EQ(DestroyIOBuffer(b), 0);
  EXPECT_EQ(m.data.size(), static_cast<size_t>(off));
}

// The storage's speed counts what each call wrote, the zeros of a gap
// before the first block included, and leaves out a write that failed.
// Each write call takes at least 1 ms; the time inside the calls is at most
// the time the whole run took, so the speed read is at least what was
// written over that time.
TEST(IOBufferWrite, StoreRateCountsGapsAndSkipsFailedWrites) {
  struct Case {
    const char* label;
    int64_t offset;      // of the only block; everything before is a gap
    int64_t failAtCall;  // -1: no call fails
    bool known;          // a speed is read afterwards
  } cases[] = {
      {"a block right at the start", 0, -1, true},
      {"a block past a gap of 64 zero pieces", 64 * int64_t(kIOZeroChunk), -1, true},
      {"a block whose write fails", 0, 0, false},
      {"a gap whose zeros fail", 8 * int64_t(kIOZeroChunk), 3, false},
  };
  for (const Case& c : cases) {
    MemFile m;
    m.delayUs = 1000;
    m.failAtCall = c.failAtCall;
    StorageOps ops = MemOps(&m);
    const auto start = std::chrono::steady_clock::now();
    IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 4 * kBs, &ops, 0);
    ASSERT_NE(b, nullptr) << c.label;
    auto d = Block(kBs, 'g');
    ASSERT_EQ(IOBufferWriteAt(b, c.offset, d.data(), kBs), kBs) << c.label;
    IOBufferFinish(b);  // the writer has closed its speed window when it stops
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start).count();
    const int64_t rate = IOBufferStorage(b).storeRate;
    if (c.known) {
      EXPECT_GE(rate, (c.offset + kBs) * 1000000000 / ns) << c.label;
      // Each call took 1 ms or more: one per zero piece and one for the block.
      EXPECT_LE(rate, (c.offset + kBs) * 1000 / (c.offset / kIOZeroChunk + 1)) << c.label;
    } else {
      EXPECT_EQ(rate, 0) << c.label;
    }
    DestroyIOBuffer(b);
  }
}

TEST(IOBufferWrite, WritesAfterStopAreRefused) {
  MemFile m;
  StorageOps ops = MemOps(&m);
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 4 * kBs, &ops, 0);
  b->stop = true;
  auto d = Block(16, 'd');
  EXPECT_EQ(IOBufferWriteAt(b, 0, d.data(), 16), -1);
  EXPECT_EQ(DestroyIOBuffer(b), 0);
  EXPECT_EQ(DestroyIOBuffer(nullptr), -1);
}

TEST(IOBufferRead, SequentialAndRandomReadsReturnTheFileBytes) {
  MemFile m;
  const int64_t fsize = 500 * kBs + 123;
  m.data.resize(fsize);
  for (int64_t i = 0; i < fsize; ++i) m.data[i] = static_cast<char>(i * 31 + (i >> 9));
  StorageOps ops = MemOps(&m);
  IOBuffer* b = CreateIOBuffer("f", kIOModeRead, kBs * 96, &ops, fsize);
  ASSERT_NE(b, nullptr);
  std::vector<char> buf(kBs);
  for (int64_t blk = 0; blk * kBs < fsize; ++blk) {
    int want = static_cast<int>(std::min<int64_t>(kBs, fsize - blk * kBs));
    ASSERT_EQ(IOBufferReadAt(b, blk * kBs, buf.data(), want), want) << blk;
    ASSERT_EQ(0, std::memcmp(buf.data(), m.data.data() + blk * kBs, want)) << blk;
  }
  for (int64_t blk : {3, 400, 17, 499, 0}) {
    ASSERT_EQ(IOBufferReadAt(b, blk * kBs, buf.data(), kBs), kBs);
    ASSERT_EQ(0, std::memcmp(buf.data(), m.data.data() + blk * kBs, kBs));
  }
  // The last, short block: exactly the bytes asked for.
  EXPECT_EQ(IOBufferReadAt(b, 500 * kBs, buf.data(), 123), 123);
  EXPECT_EQ(IOBufferReadAt(b, fsize + 10, buf.data(), 10), -1);
  EXPECT_EQ(DestroyIOBuffer(b), 0);
}

TEST(IOBufferUnbuffered, GoesStraightToTheStorage) {
  MemFile m;
  StorageOps ops = MemOps(&m);
  IOBuffer* b = CreateIOBuffer("f", kIOModeWrite, 0, &ops, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->thread.joinable());
  auto d = Block(10, 'u');
  EXPECT_EQ(IOBufferWriteAt(b, 5, d.data(), 10), 10);
  EXPECT_EQ(m.calls.size(), 1u);
  char r[10];
  EXPECT_EQ(IOBufferReadAt(b, 5, r, 10), 10);
  EXPECT_EQ(std::string(r, 10), std::string(10, 'u'));
  EXPECT_EQ(DestroyIOBuffer(b), 0);
}

TEST(IOBufferCreate, FailsWhenTheFileCannotBeOpened) {
  StorageOps ops{};
  ops.Open = [](const char*, int, void*) -> void* { return nullptr; };
  EXPECT_EQ(CreateIOBuffer("f", kIOModeWrite, 100, &ops, 0), nullptr);
  EXPECT_EQ(CreateIOBuffer("f", 7, 100, &ops, 0), nullptr);
}

}  // namespace
}  // namespace tarni::ubex
