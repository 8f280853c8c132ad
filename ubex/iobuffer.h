// I/O buffer between a session's network threads and its file: read-ahead
// for the sender (read mode), write-behind with merging of consecutive
// writes, zero fill, back-pressure and write-speed measurement for the
// receiver (write mode). Size 0: no buffering, every call goes straight to
// the storage operations.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ubex/list.h"
#include "ubex/ubex.h"
#include "ubex/util.h"

namespace tarni::ubex {

inline constexpr int kIOModeRead = 0;
inline constexpr int kIOModeWrite = 1;
inline constexpr int kIOReadChunk = 63488;       // read-ahead / miss read size
inline constexpr int kIOZeroChunk = 131072;      // zero-fill piece
// Bytes the write backlog may hold before writes wait for the disk (the
// receiver asks the sender to slow down from half of it on).
inline constexpr int64_t kIODefaultBacklogBytes = int64_t{64} << 20;
inline constexpr int kIOBackPressureWaitMs = 2000;
// The window over which the writer measures its storage's speed: tens of
// milliseconds, so that a receiver asks for what it stores before a sender
// faster than its storage fills the backlog (64 MiB last 50 ms at 10 Gbit/s
// beyond what is stored).
inline constexpr int kStoreWindowMs = 40;

struct BlockData {
  int64_t offset;
  uint8_t* data;
  int length;
  int capacity;
};
BlockData* CreateBlockData(int capacity);
void DestroyBlockData(BlockData* b);

struct IOBuffer {
  int mode = 0;
  int size = 0;
  void* file = nullptr;
  StorageOps ops{};
  int64_t fileSize = 0;
  int64_t filePos = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  // write mode
  std::mutex stageLock;  // the staging block, between the writing thread and finish
  BlockData* staging = nullptr;
  // Written staging blocks kept for the next ones (under listLock): a
  // fresh block per hand-off cost an allocation and the first touch of
  // every page of it on the receiving thread. Several are kept: each lost
  // packet ends a staging block early (the next block is not contiguous),
  // so under loss blocks go out many times a staged MiB.
  static constexpr int kSpares = 8;
  BlockData* spares[kSpares] = {};
  int spareCount = 0;
  ulist* writeList = nullptr;
  std::mutex listLock;
  std::condition_variable roomCv;  // the backlog shrank, or the buffer stops
  os_sem_t wake = nullptr;
  int64_t validEnd = 0;
  std::atomic<int64_t> backlogLimit{kIODefaultBacklogBytes};
  std::atomic<int64_t> queuedBytes{0};  // on the write list or being written; changed under listLock
  std::atomic<int64_t> unwokenBytes{0};  // queued since the writer was last woken
  std::atomic<int> writeError{0};
  int writeSpeed = 0;
  int64_t winBytes = 0;
  int winBlocks = 0;
  // The storage's own speed: bytes over the time spent inside the write
  // calls, in windows of kStoreWindowMs (the writer thread's), and how the
  // queued bytes moved over the same window. Read by the receiver's rate
  // rule at any time.
  std::atomic<int64_t> storeRate{0};
  std::atomic<int64_t> queuedTrend{0};
  int64_t storeWinBytes = 0;
  int64_t storeWinNs = 0;
  // File ranges whose write failed (offset, length), under listLock.
  std::vector<std::pair<int64_t, int64_t>> failedRanges;
  bool finished = false;  // IOBufferFinish ran
  int finishResult = 0;
  bool closeFailed = false;

  // read mode
  BlockData* ahead[3] = {nullptr, nullptr, nullptr};
  BlockData* miss = nullptr;
  int64_t requestedEnd = 0;
  uint32_t requests = 0;
  uint32_t misses = 0;
  bool placed = false;
  std::mutex areaLock;
  std::mutex fileLock;
};

// Opens name through ops (flags 0 in read mode, 2 in write mode) and, when
// size is not 0, starts the reader or writer thread. Null on failure.
IOBuffer* CreateIOBuffer(const char* name, int mode, int size, const StorageOps* ops,
                         int64_t fileSize);
// Stops and joins the thread (write mode: after everything queued is
// written), closes the file. 0; -1 for null; -1000 when a write or the
// file's close failed (data did not reach the file). Later writes are
// refused; the record stays valid until DestroyIOBuffer, so threads that
// may still call in never touch freed memory. Repeated calls return the
// first result.
int IOBufferFinish(IOBuffer* b);
// IOBufferFinish (when not yet done), then frees the record.
int DestroyIOBuffer(IOBuffer* b);
// Write mode: hands the staged data to the writer without waiting.
void IOBufferFlush(IOBuffer* b);
// Write mode: bytes accepted and not yet written (staged, queued or being
// written).
int64_t IOBufferPendingBytes(IOBuffer* b);
// Write mode: the most bytes the backlog holds before writes wait.
void IOBufferSetBacklogLimit(IOBuffer* b, int64_t bytes);
// Write mode: true when the backlog holds half its limit or more (the disk
// falls behind the network).
bool IOBufferBacklogHigh(IOBuffer* b);
// After IOBufferFinish: calls fn(offset, length) for every file range that
// was accepted but is not known to be stored; a failed close reports the
// whole file (0, INT64_MAX).
void IOBufferUnwritten(IOBuffer* b, const std::function<void(int64_t, int64_t)>& fn);
// Bytes copied (the full length on a hit), or -1.
int IOBufferReadAt(IOBuffer* b, int64_t offset, void* dst, int len);
// len, -1 (stopping, or back-pressure time-out), -998 (no memory) or -1000
// (an earlier file write failed). A write of size bytes or more is queued
// on its own, after the staging block.
int IOBufferWriteAt(IOBuffer* b, int64_t offset, const void* data, int len);
// A piece of data for IOBufferWriteBatch.
struct IOPiece {
  int64_t offset;
  const uint8_t* data;
  int len;
};
// IOBufferWriteAt for n pieces in order, the staging block's lock taken
// once (let go only while a piece waits for room in the backlog). The
// count of pieces accepted, a prefix of them; when fewer than n, *err is
// what IOBufferWriteAt would have returned for the first refused one.
int IOBufferWriteBatch(IOBuffer* b, const IOPiece* pieces, int n, int* err);
// Write mode: what the storage takes and how far the writer is behind.
struct IOStorageView {
  int64_t storeRate = 0;  // B/s inside the write calls, last window (0: nothing written yet)
  int64_t queued = 0;     // bytes queued for the writer or being written
  int64_t limit = 0;      // the backlog's limit
  int64_t trend = 0;      // B/s the queued bytes grew over the last window (< 0: shrank)
};
IOStorageView IOBufferStorage(IOBuffer* b);
int IOBufferGetWriteListSize(IOBuffer* b);
int IOBufferGetWriteSpeed(IOBuffer* b);
int IOBufferSetValidData(IOBuffer* b, int64_t end);
int64_t FillingZerosToFile(IOBuffer* b, int64_t start, int64_t len);

}  // namespace tarni::ubex
