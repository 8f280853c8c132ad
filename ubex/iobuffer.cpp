// I/O buffer: read-ahead (read mode) and write-behind (write mode) between
// a session's network threads and its storage.
#include "ubex/iobuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#define UBEX_UNIT "iobuffer"
#include "ubex/ulog.h"

namespace tarni::ubex {

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void ReleaseBlock(void* p) { DestroyBlockData(static_cast<BlockData*>(p)); }

// Wakes the writer for what is queued.
void WakeWriter(IOBuffer* b) {
  b->unwokenBytes.store(0, std::memory_order_relaxed);
  os_sem_post(&b->wake);
}

void RecycleBlock(IOBuffer* b, BlockData* blk);

// Puts a block on the write list and wakes the writer once half a staging
// block's worth (or a quarter of the backlog limit, when smaller) has been
// queued since the last wake: late and repeated blocks go on the list one
// by one, and a wake-up for each cost the receiving thread a system call
// and the writer a switch per datagram. A flush, the finish and a write
// that waits for room wake it at once; otherwise it looks by itself within
// its 200 ms wait. -998 when the list link cannot be made (the block is
// released). stageLock held.
int Enqueue(IOBuffer* b, BlockData* blk) {
  // A staging block ended early (a gap in the blocks, a flush) holds little
  // of its capacity: its data moves to a block of its own size and the
  // staging block stays for the next, so that the backlog, counted in data
  // bytes, also bounds the memory its blocks hold (under loss most staging
  // blocks end early).
  if (blk->capacity == b->size && blk->length > 0 && blk->length < blk->capacity / 4) {
    if (BlockData* small = CreateBlockData(blk->length)) {
      std::memcpy(small->data, blk->data, size_t(blk->length));
      small->offset = blk->offset;
      small->length = blk->length;
      RecycleBlock(b, blk);
      blk = small;
    }
  }
  const int len = blk->length;  // once listed, the writer may free it any time
  int ok;
  {
    std::lock_guard<std::mutex> g(b->listLock);
    ok = list_push_back(b->writeList, blk, 0);
    if (ok) b->queuedBytes += len;
  }
  if (!ok) {
    DestroyBlockData(blk);
    return UBEX_ERR_IOBUF_NOMEM;
  }
  const int64_t step = std::min<int64_t>(b->size / 2, b->backlogLimit.load() / 4);
  if (b->unwokenBytes.fetch_add(len, std::memory_order_relaxed) + len >= step) WakeWriter(b);
  return 0;
}

int64_t StorageWriteAt(IOBuffer* b, int64_t off, const void* p, int64_t n) {
  return b->ops.WriteAt ? b->ops.WriteAt(b->file, off, p, n, b->ops.pPrivData) : -1;
}
int64_t StorageReadAt(IOBuffer* b, int64_t off, void* p, int64_t n) {
  return b->ops.ReadAt ? b->ops.ReadAt(b->file, off, p, n, b->ops.pPrivData) : -1;
}
// Sequential write or read when the file already stands at off.
int64_t WriteHere(IOBuffer* b, int64_t off, const void* p, int64_t n) {
  if (off == b->filePos && b->ops.Write) return b->ops.Write(b->file, p, n, b->ops.pPrivData);
  return StorageWriteAt(b, off, p, n);
}
int64_t ReadHere(IOBuffer* b, int64_t off, void* p, int64_t n) {
  if (off == b->filePos && b->ops.Read) return b->ops.Read(b->file, p, n, b->ops.pPrivData);
  return StorageReadAt(b, off, p, n);
}

// A written block of the staging size becomes a spare (up to kSpares are
// kept), any other is freed.
void RecycleBlock(IOBuffer* b, BlockData* blk) {
  if (blk->capacity == b->size) {
    std::lock_guard<std::mutex> g(b->listLock);
    if (b->spareCount < IOBuffer::kSpares) {
      blk->length = 0;
      b->spares[b->spareCount++] = blk;
      return;
    }
  }
  DestroyBlockData(blk);
}

// A staging block: a spare when there is one.
BlockData* NewStagingBlock(IOBuffer* b) {
  {
    std::lock_guard<std::mutex> g(b->listLock);
    if (b->spareCount > 0) return b->spares[--b->spareCount];
  }
  return CreateBlockData(b->size);
}

// Closes the storage speed window once it is kStoreWindowMs old and the
// writer wrote in it (an idle writer keeps the last speed: the storage did
// not get slower by waiting); the first write is published at once, so the
// rate rule has a speed from the first staged block on. Writer thread.
void NoteStoreWindow(IOBuffer* b, Clock::time_point* start, int64_t* queuedAtStart) {
  const int64_t ms = MsSince(*start);
  const bool first = b->storeRate.load(std::memory_order_relaxed) == 0 && b->storeWinNs > 0;
  if (ms < kStoreWindowMs && !first) return;
  const int64_t queued = b->queuedBytes.load();
  if (b->storeWinNs > 0) {
    b->storeRate.store(std::max<int64_t>(1, b->storeWinBytes * 1000000000 / b->storeWinNs));
    if (ms > 0) b->queuedTrend.store((queued - *queuedAtStart) * 1000 / ms);
  } else {
    b->queuedTrend.store(0);
  }
  b->storeWinBytes = 0;
  b->storeWinNs = 0;
  *start = Clock::now();
  *queuedAtStart = queued;
}

void WriteRoutine(IOBuffer* b) {
  Clock::time_point winStart = Clock::now();
  Clock::time_point storeStart = winStart;
  int64_t queuedAtStart = 0;
  bool idle = true;
  for (;;) {
    NoteStoreWindow(b, &storeStart, &queuedAtStart);
    int64_t elapsed = MsSince(winStart);
    if (elapsed >= 1000) {
      std::lock_guard<std::mutex> g(b->listLock);
      b->writeSpeed = static_cast<int>(std::min<int64_t>(b->winBytes * 1000 / elapsed, INT32_MAX));
      b->winBytes = 0;
      b->winBlocks = 0;
      winStart = Clock::now();
    }
    // A bounded wait keeps the speed window moving while idle. One wake-up
    // stands for many queued blocks: the list is written out before the
    // next wait.
    if (idle) os_sem_wait_timeout(&b->wake, 200000);
    BlockData* blk;
    bool empty;
    {
      std::lock_guard<std::mutex> g(b->listLock);
      blk = static_cast<BlockData*>(list_pop_front(b->writeList, nullptr));
      empty = !blk;
    }
    idle = empty;
    if (empty) {
      // Finish queues the staged data before it sets the stop flag: once
      // the flag is seen, a last look at the list finds that data.
      if (b->stop.load()) {
        std::lock_guard<std::mutex> g(b->listLock);
        if (ulist_size(b->writeList) == 0) break;
      }
      continue;
    }
    int64_t validEnd;
    {
      std::lock_guard<std::mutex> g(b->listLock);
      validEnd = b->validEnd;
    }
    int64_t r;
    // Bytes the calls below put in the file: the zeros of a gap as well, so
    // that the time they took counts against what they wrote.
    int64_t written = blk->length;
    const Clock::time_point callStart = Clock::now();
    if (blk->offset == b->filePos) {
      r = WriteHere(b, blk->offset, blk->data, blk->length);
    } else if (blk->offset > validEnd) {
      int64_t gap = blk->offset - validEnd;
      written += gap;
      r = FillingZerosToFile(b, validEnd, gap) == gap ? WriteHere(b, blk->offset, blk->data, blk->length)
                                                      : -1;
    } else {
      r = StorageWriteAt(b, blk->offset, blk->data, blk->length);
    }
    // A failed write says nothing of the storage's speed (it may have
    // failed at once, or after a long time-out).
    if (r == blk->length) {
      b->storeWinNs += std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - callStart).count());
      b->storeWinBytes += written;
    }
    if (r == blk->length) {
      UBEX_LOG(kLogDebug, "Write to file -> offset: %lld, size: %d\n",
               static_cast<long long>(blk->offset), blk->length);
      b->filePos = blk->offset + blk->length;
      std::lock_guard<std::mutex> g(b->listLock);
      if (b->validEnd < b->filePos) b->validEnd = b->filePos;
    } else {
      UBEX_LOG(kLogError, "Write file failed, ret=%d, bytes: %d \n", static_cast<int>(r), blk->length);
      b->writeError.store(UBEX_ERR_IOBUF_WRITE);
      b->filePos = -1;  // position unknown after a failed write
    }
    {
      std::lock_guard<std::mutex> g(b->listLock);
      b->winBytes += blk->length;
      b->winBlocks += 1;
      b->queuedBytes -= blk->length;
      if (r != blk->length) b->failedRanges.emplace_back(blk->offset, blk->length);
    }
    b->roomCv.notify_all();
    RecycleBlock(b, blk);
  }
  UBEX_LOG(kLogDebug, "iobuf exiting... last block: %p\n", static_cast<void*>(b->staging));
  if (b->staging && b->staging->length > 0) {
    BlockData* s = b->staging;
    UBEX_LOG(kLogDebug, " Last block offset %lld,  size %d \n", static_cast<long long>(s->offset),
             s->length);
    int64_t validEnd;
    {
      std::lock_guard<std::mutex> g(b->listLock);
      validEnd = b->validEnd;
    }
    int64_t r = -1;
    if (s->offset > validEnd) {
      int64_t gap = s->offset - validEnd;
      if (FillingZerosToFile(b, validEnd, gap) == gap) r = StorageWriteAt(b, s->offset, s->data, s->length);
    } else {
      r = StorageWriteAt(b, s->offset, s->data, s->length);
    }
    if (r != s->length) {
      UBEX_LOG(kLogError, "Write file failed, ret=%d, bytes: %d \n", static_cast<int>(r), s->length);
      b->writeError.store(UBEX_ERR_IOBUF_WRITE);
      std::lock_guard<std::mutex> g(b->listLock);
      b->failedRanges.emplace_back(s->offset, s->length);
    }
  }
  DestroyBlockData(b->staging);
  b->staging = nullptr;
}

void ReadRoutine(IOBuffer* b) {
  while (!b->stop.load()) {
    BlockData* target = nullptr;
    {
      std::unique_lock<std::mutex> g(b->areaLock);
      if (b->requestedEnd == 0) {
        g.unlock();
        TimeDelay(1000);
        continue;
      }
      const int64_t cap = b->ahead[0]->capacity;
      if (!b->placed) {
        for (int i = 0; i < 3; ++i) {
          b->ahead[i]->offset = b->requestedEnd + i * cap;
          b->ahead[i]->length = 0;
        }
        b->placed = true;
      }
      // The first area has been read past: it becomes the third, right
      // behind the others (or at the requested end after a jump forward).
      if (b->requestedEnd >= b->ahead[0]->offset + cap) {
        BlockData* first = b->ahead[0];
        b->ahead[0] = b->ahead[1];
        b->ahead[1] = b->ahead[2];
        b->ahead[2] = first;
        first->offset = std::max(b->ahead[1]->offset + cap, b->requestedEnd);
        first->length = 0;
      }
      for (BlockData* blk : b->ahead) {
        if (blk->length < blk->capacity) {
          target = blk;
          break;
        }
      }
    }
    if (!target) {
      TimeDelay(1000);
      continue;
    }
    int64_t pos = target->offset + target->length;
    if (b->fileSize > 0 && pos >= b->fileSize) {
      UBEX_LOG(kLogDebug, "Reaches end of file.\n");
      return;
    }
    int want = std::min(target->capacity - target->length, kIOReadChunk);
    int64_t r;
    {
      std::lock_guard<std::mutex> g(b->fileLock);
      r = ReadHere(b, pos, target->data + target->length, want);
      if (r >= 1) b->filePos = pos + r;
      else b->filePos = -1;
    }
    if (r < 1) {
      UBEX_LOG(kLogError, "Read file err: %d \n", static_cast<int>(r));
      return;
    }
    {
      std::lock_guard<std::mutex> g(b->areaLock);
      target->length += static_cast<int>(r);
    }
    if (b->fileSize > 0 && pos + r >= b->fileSize) {
      UBEX_LOG(kLogDebug, "Reaches end of file.\n");
      return;
    }
    TimeDelay(10);
  }
}

void FreeMemory(IOBuffer* b) {
  for (BlockData*& blk : b->ahead) {
    DestroyBlockData(blk);
    blk = nullptr;
  }
  DestroyBlockData(b->miss);
  b->miss = nullptr;
  DestroyBlockData(b->staging);
  b->staging = nullptr;
  for (int i = 0; i < b->spareCount; ++i) DestroyBlockData(b->spares[i]);
  b->spareCount = 0;
  list_free(b->writeList, ReleaseBlock);
  b->writeList = nullptr;
  os_sem_destroy(&b->wake);
}

}  // namespace

BlockData* CreateBlockData(int capacity) {
  if (capacity < 0) return nullptr;
  auto* blk = new (std::nothrow) BlockData{0, nullptr, 0, capacity};
  if (!blk) return nullptr;
  blk->data = new (std::nothrow) uint8_t[capacity > 0 ? capacity : 1];
  if (!blk->data) {
    delete blk;
    return nullptr;
  }
  return blk;
}

void DestroyBlockData(BlockData* blk) {
  if (!blk) return;
  delete[] blk->data;
  delete blk;
}

IOBuffer* CreateIOBuffer(const char* name, int mode, int size, const StorageOps* ops,
                         int64_t fileSize) {
  if (!name || !ops || !ops->Open || size < 0 || (mode != kIOModeRead && mode != kIOModeWrite))
    return nullptr;
  auto* b = new (std::nothrow) IOBuffer();
  if (!b) return nullptr;
  b->mode = mode;
  b->size = size;
  b->ops = *ops;
  b->fileSize = fileSize;
  b->file = ops->Open(name, mode == kIOModeRead ? UBEX_IO_READ : UBEX_IO_READWRITE, ops->pPrivData);
  if (!b->file) {
    delete b;
    return nullptr;
  }
  bool ok = true;
  if (size != 0) {
    if (mode == kIOModeWrite) {
      b->writeList = list_new();
      ok = b->writeList && os_sem_init(&b->wake, 0, 0) == 0;
    } else {
      for (BlockData*& blk : b->ahead) {
        blk = CreateBlockData(std::max(1, size / 3));
        ok = ok && blk;
      }
      b->miss = CreateBlockData(kIOReadChunk);
      ok = ok && b->miss;
    }
    if (ok) {
      try {
        b->thread = mode == kIOModeWrite ? std::thread(WriteRoutine, b) : std::thread(ReadRoutine, b);
      } catch (...) {
        UBEX_LOG(kLogError, mode == kIOModeWrite ? "Create WriteRoutine failed \n"
                                                 : "Create ReadRoutine failed \n");
        ok = false;
      }
    }
  }
  if (!ok) {
    FreeMemory(b);
    if (b->ops.Close) b->ops.Close(b->file, b->ops.pPrivData);
    delete b;
    return nullptr;
  }
  return b;
}

int IOBufferFinish(IOBuffer* b) {
  if (!b) return -1;
  if (b->finished) return b->finishResult;
  {
    // Staged data goes to the writer before the stop flag is set; a write
    // under way finishes first, later ones see the flag.
    std::lock_guard<std::mutex> g(b->stageLock);
    if (b->size != 0 && b->mode == kIOModeWrite && b->staging && b->staging->length > 0) {
      BlockData* st = b->staging;
      b->staging = nullptr;
      if (Enqueue(b, st) != 0) UBEX_LOG(kLogError, "Queue the last staged block failed \n");
    }
    b->stop.store(true);
  }
  if (b->size != 0) {
    if (b->mode == kIOModeWrite) {
      { std::lock_guard<std::mutex> g(b->listLock); }
      b->roomCv.notify_all();
      os_sem_post(&b->wake);
    }
    if (b->thread.joinable()) b->thread.join();
  }
  int r = b->writeError.load();
  if (b->ops.Close && b->ops.Close(b->file, b->ops.pPrivData) != 0) {
    UBEX_LOG(kLogError, "Close file failed: its data may not be stored\n");
    b->closeFailed = true;
    r = UBEX_ERR_IOBUF_WRITE;
  }
  b->file = nullptr;
  b->finished = true;
  b->finishResult = r;
  return r;
}

int DestroyIOBuffer(IOBuffer* b) {
  if (!b) return -1;
  const int r = IOBufferFinish(b);
  FreeMemory(b);
  delete b;
  return r;
}

void IOBufferFlush(IOBuffer* b) {
  if (!b || b->size == 0 || b->mode != kIOModeWrite) return;
  std::lock_guard<std::mutex> g(b->stageLock);
  if (b->stop.load()) return;
  if (b->staging && b->staging->length > 0) {
    BlockData* st = b->staging;
    b->staging = nullptr;
    if (Enqueue(b, st) != 0) UBEX_LOG(kLogError, "Queue the staged block failed \n");
  }
  if (b->unwokenBytes.load(std::memory_order_relaxed) > 0) WakeWriter(b);
}

int64_t IOBufferPendingBytes(IOBuffer* b) {
  if (!b || b->mode != kIOModeWrite) return 0;
  int64_t n = 0;
  std::lock_guard<std::mutex> sg(b->stageLock);
  if (b->staging) n += b->staging->length;
  std::lock_guard<std::mutex> g(b->listLock);
  return n + b->queuedBytes;
}

void IOBufferSetBacklogLimit(IOBuffer* b, int64_t bytes) {
  if (!b || bytes < 1) return;
  {
    std::lock_guard<std::mutex> g(b->listLock);
    b->backlogLimit = bytes;
  }
  b->roomCv.notify_all();
}

bool IOBufferBacklogHigh(IOBuffer* b) {
  if (!b || b->mode != kIOModeWrite) return false;
  std::lock_guard<std::mutex> g(b->listLock);
  return b->queuedBytes >= b->backlogLimit / 2;
}

void IOBufferUnwritten(IOBuffer* b, const std::function<void(int64_t, int64_t)>& fn) {
  if (!b || !b->finished) return;
  if (b->closeFailed) {
    fn(0, INT64_MAX);
    return;
  }
  std::vector<std::pair<int64_t, int64_t>> ranges;
  {
    std::lock_guard<std::mutex> g(b->listLock);
    ranges = b->failedRanges;
  }
  for (const auto& r : ranges) fn(r.first, r.second);
}

namespace {

// Stages or queues one piece (stageLock held, room checked): len, or a
// negative error.
int StagePiece(IOBuffer* b, int64_t offset, const void* data, int len) {
  // Data as large as the staging block cannot be staged: send what is
  // staged, then this data as a block of its own.
  if (len >= b->size) {
    if (b->staging && b->staging->length > 0) {
      BlockData* s = b->staging;
      b->staging = nullptr;
      if (int e = Enqueue(b, s)) return e;
    }
    BlockData* blk = CreateBlockData(len);
    if (!blk) return UBEX_ERR_IOBUF_NOMEM;
    std::memcpy(blk->data, data, len);
    blk->offset = offset;
    blk->length = len;
    if (int e = Enqueue(b, blk)) return e;
    return len;
  }

  if (!b->staging && !(b->staging = NewStagingBlock(b))) return UBEX_ERR_IOBUF_NOMEM;
  BlockData* s = b->staging;
  bool contiguous = s->length > 0 && offset == s->offset + s->length;
  if (s->length > 0 && (s->length + len > s->capacity || (!contiguous && offset > s->offset))) {
    // Full, or a jump forward / repeat inside the staged range: the staged
    // data goes to the writer and this data starts a new staging block.
    b->staging = nullptr;
    if (int e = Enqueue(b, s)) return e;
    if (!(b->staging = NewStagingBlock(b))) return UBEX_ERR_IOBUF_NOMEM;
    s = b->staging;
  }
  if (s->length == 0) {
    std::memcpy(s->data, data, len);
    s->offset = offset;
    s->length = len;
  } else if (offset == s->offset + s->length) {
    std::memcpy(s->data + s->length, data, len);
    s->length += len;
  } else {
    // At or before the staged offset (a retransmitted or late block): a
    // block of its own, the staging block stays.
    BlockData* blk = CreateBlockData(len);
    if (!blk) return UBEX_ERR_IOBUF_NOMEM;
    std::memcpy(blk->data, data, len);
    blk->offset = offset;
    blk->length = len;
    if (int e = Enqueue(b, blk)) return e;
  }
  return len;
}

}  // namespace

int IOBufferWriteAt(IOBuffer* b, int64_t offset, const void* data, int len) {
  const IOPiece p{offset, static_cast<const uint8_t*>(data), len};
  int err = 0;
  return IOBufferWriteBatch(b, &p, 1, &err) == 1 ? len : err;
}

int IOBufferWriteBatch(IOBuffer* b, const IOPiece* pieces, int n, int* err) {
  *err = 0;
  if (!b) {
    *err = UBEX_ERR_INVALID;
    return 0;
  }
  for (int k = 0; k < n; ++k)
    if (!pieces[k].data || pieces[k].len < 0 || pieces[k].offset < 0) {
      n = k;
      *err = UBEX_ERR_INVALID;
      break;
    }
  const int valid = n;
  auto fail = [&](int k, int e) {
    *err = e;
    return k;
  };
  if (b->size == 0) {
    std::lock_guard<std::mutex> g(b->stageLock);  // the file stays open meanwhile
    for (int k = 0; k < n; ++k) {
      if (b->stop.load()) return fail(k, -1);
      const IOPiece& p = pieces[k];
      const int r = static_cast<int>(StorageWriteAt(b, p.offset, p.data, p.len));
      if (r != p.len) return fail(k, r);
    }
    return valid;
  }
  if (b->mode != kIOModeWrite || b->stop.load()) return fail(0, -1);

  // Back-pressure: the backlog is bounded in bytes. A write larger than the
  // whole limit still goes once the backlog is empty. The wait is made
  // without the staging lock, so the flush of an ack cycle never waits.
  std::unique_lock<std::mutex> stage(b->stageLock, std::defer_lock);
  for (int k = 0; k < n; ++k) {
    const IOPiece& p = pieces[k];
    UBEX_LOG(kLogDebug, "Write to iobuf-> offset: %lld, %d \n", static_cast<long long>(p.offset), p.len);
    if (int e = b->writeError.load()) return fail(k, e);
    auto room = [&] {
      const int64_t q = b->queuedBytes.load();
      return b->stop.load() || q == 0 || q + p.len <= b->backlogLimit;
    };
    if (!room()) {
      if (stage.owns_lock()) stage.unlock();
      WakeWriter(b);  // what is queued is written before there is room
      std::unique_lock<std::mutex> g(b->listLock);
      if (!room() && !b->roomCv.wait_for(g, std::chrono::milliseconds(kIOBackPressureWaitMs), room)) {
        UBEX_LOG(kLogError, "Wait for list pop timeout,  size: %d \n", ulist_size(b->writeList));
        return fail(k, -1);
      }
    }
    if (!stage.owns_lock()) stage.lock();
    if (b->stop.load()) return fail(k, -1);
    const int r = StagePiece(b, p.offset, p.data, p.len);
    if (r != p.len) return fail(k, r);
  }
  return valid;
}

int IOBufferReadAt(IOBuffer* b, int64_t offset, void* dst, int len) {
  if (!b || !dst || len < 0 || offset < 0) return -1;
  if (b->size == 0) return static_cast<int>(StorageReadAt(b, offset, dst, len));
  if (b->mode != kIOModeRead) return -1;
  BlockData* m = b->miss;
  if (m->length > 0 && offset >= m->offset && offset + len <= m->offset + m->length) {
    std::memcpy(dst, m->data + (offset - m->offset), len);
    return len;
  }
  {
    std::lock_guard<std::mutex> g(b->areaLock);
    if (b->requestedEnd < offset + len) b->requestedEnd = offset + len;
    ++b->requests;
    if (b->placed) {
      for (BlockData* blk : b->ahead) {
        if (offset >= blk->offset && offset + len <= blk->offset + blk->length) {
          std::memcpy(dst, blk->data + (offset - blk->offset), len);
          return len;
        }
      }
    }
  }
  int64_t r;
  {
    std::lock_guard<std::mutex> g(b->fileLock);
    r = ReadHere(b, offset, m->data, kIOReadChunk);
    ++b->misses;
    if (r >= 1) b->filePos = offset + r;
    else b->filePos = -1;
  }
  if (r < 1) {
    m->length = 0;
    return -1;
  }
  m->offset = offset;
  m->length = static_cast<int>(r);
  if (b->misses % 100 == 0)
    UBEX_LOG(kLogInfo, "[%d]Miss hitting buffer : %lld, miss ratio : %u / %u, lock: 0x%p\n",
             static_cast<int>(b->misses), static_cast<long long>(offset), b->misses, b->requests,
             static_cast<void*>(&b->fileLock));
  int n = static_cast<int>(std::min<int64_t>(len, r));
  std::memcpy(dst, m->data, n);
  return n;
}

IOStorageView IOBufferStorage(IOBuffer* b) {
  IOStorageView v;
  if (!b || b->mode != kIOModeWrite) return v;
  v.storeRate = b->storeRate.load(std::memory_order_relaxed);
  v.queued = b->queuedBytes.load();
  v.limit = b->backlogLimit.load();
  v.trend = b->queuedTrend.load(std::memory_order_relaxed);
  return v;
}

int IOBufferGetWriteListSize(IOBuffer* b) {
  if (!b || !b->writeList) return 0;
  std::lock_guard<std::mutex> g(b->listLock);
  return ulist_size(b->writeList);
}

int IOBufferGetWriteSpeed(IOBuffer* b) {
  if (!b) return 0;
  std::lock_guard<std::mutex> g(b->listLock);
  return b->writeSpeed;
}

int IOBufferSetValidData(IOBuffer* b, int64_t end) {
  if (!b) return UBEX_ERR_INVALID;
  std::lock_guard<std::mutex> g(b->listLock);
  b->validEnd = end;
  return 0;
}

int64_t FillingZerosToFile(IOBuffer* b, int64_t start, int64_t len) {
  static const uint8_t kZeros[kIOZeroChunk] = {};
  if (!b || start < 0 || len < 0) return -1;
  int64_t done = 0;
  while (done < len) {
    int64_t piece = std::min<int64_t>(kIOZeroChunk, len - done);
    int64_t r = done == 0 ? StorageWriteAt(b, start, kZeros, piece)
                          : (b->ops.Write ? b->ops.Write(b->file, kZeros, piece, b->ops.pPrivData) : -1);
    if (r != piece) {
      b->filePos = -1;
      return -1;
    }
    done += piece;
    b->filePos = start + done;
  }
  return len;
}

}  // namespace tarni::ubex
