// Block bitmap of one transfer (one bit per block, set = held), its
// retransmission buckets, the sender's choice of the next block, and the
// resume bitmap file (version 2, ".<name>.rbm" beside the data, kept through
// the storage operations as a whole file).
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>

#include "ubex/ubex.h"
#include "ubex/util.h"

namespace tarni::ubex {

inline constexpr int kBucketBytes = 800;        // bitmap bytes per bucket
inline constexpr int kBucketBits = 8 * kBucketBytes;
inline constexpr uint32_t kMaxWindowBytes = 80000;
inline constexpr uint32_t kDefaultRtmo = 2000;  // ms
inline constexpr int kRbmHeaderBytes = 32;
inline constexpr int kRbmMinFileBytes = 36;

struct BucketRec {
  uint32_t lastSendTime;  // ms on the bitmap's clock; 0 = never sent
  uint32_t firstBit;      // bucket number * 6400
  uint32_t bytes;         // 800, or what remains for the last bucket
};

struct BitmapList {
  int64_t fileSize = 0;
  uint32_t blockSize = 0;
  uint32_t bucketSize = kBucketBytes;
  int64_t sendCursor = 0;
  uint8_t* bits = nullptr;
  uint32_t bitmapLen = 0;
  uint32_t bitsCount = 0;
  uint32_t heldCount = 0;
  int64_t startOffset = 0;
  uint32_t firstBlock = 0;
  uint32_t firstIncomplete = 0;  // first byte that is not 0xFF
  uint32_t endByte = 0;          // one past the highest set/offered byte
  uint32_t maxWindow = kMaxWindowBytes;
  std::mutex lock;
  BucketRec* buckets = nullptr;
  uint32_t bucketCount = 0;
  int32_t resendBucket = -1;
  uint32_t resendCursor = 0;
  uint32_t firstBucket = 0;
  uint32_t rtmo = kDefaultRtmo;
  // The earliest time a sent bucket from firstBucket on is due for
  // retransmission, when resendDueValid: until then the next-block choice
  // need not walk the sent buckets (one walk per block cost the sender 15 %
  // of its time at 15 Gbit/s). Stamping a bucket can only bring a deadline
  // of now + rtmo; anything else that may bring one earlier (a shorter
  // timeout, a moved firstBucket, a bucket sent for the first time, a reload)
  // drops the cache.
  uint32_t resendDue = 0;
  bool resendDueValid = false;
  timeval clockBase{};
  // The bitmap's millisecond clock; empty = TimeNowJiffies(&clockBase).
  // Tests inject their own.
  std::function<uint32_t()> clock;
  int64_t validBytes = 0;

  uint32_t Now() const;
};

// bucketSize <= 0 means 800. Null on bad arguments (block size 0, start
// offset outside the file) or no memory.
BitmapList* CreateBitmapList(int64_t fileSize, int64_t startOffset, uint32_t blockSize,
                             int bucketSize);
void DestroyBitmapList(BitmapList* bm);

int BitmapListCheckBit(BitmapList* bm, uint32_t block);    // 1 missing, 0 held/outside
int BitmapListSetBit(BitmapList* bm, uint32_t block);      // 1 newly set
int BitmapListClearBit(BitmapList* bm, uint32_t block);    // 1 was set
// BitmapListCheckBit for n blocks under one lock take: missing[i] = 1 when
// blocks[i] is missing and no earlier entry names the same block (a block
// that arrives twice in one batch is stored once), else 0. The count of 1s.
int BitmapListCheckBits(BitmapList* bm, const uint32_t* blocks, int n, uint8_t* missing);
// BitmapListSetBit for the n blocks whose want[i] is not 0, under one lock
// take (want null: all of them); the count newly set.
int BitmapListSetBits(BitmapList* bm, const uint32_t* blocks, int n, const uint8_t* want);
// Clears the blocks first..last (file block numbers, clipped to the
// bitmap); the number of bits that were set.
uint32_t BitmapListClearBlocks(BitmapList* bm, uint64_t first, uint64_t last);
bool BitmapListCheckCompleted(BitmapList* bm);
uint32_t BitmapListGetCount(BitmapList* bm);
uint32_t BitmapListGetFirstBitIndex(BitmapList* bm);
// Bytes from the first incomplete byte to the end byte, copied into *out;
// *bitOffset = block number of its first bit. The copy is the caller's and
// is allocated with new[]: release it with delete[] (never free()). 0 and
// *out = null when the range is empty or memory runs out.
int BitmapListGetValidBitmap(BitmapList* bm, uint8_t** out, uint32_t* bitOffset);
// Copies up to *len bytes from the first incomplete byte; *len = copied;
// *byteOffset = file offset of the block the first copied byte describes.
int BitmapListGetFirstNode(BitmapList* bm, uint8_t* buf, int* len, int64_t* byteOffset);
// 0, or -478 when the bytes would not lie within the bit array.
int BitmapListUpdateInfo(BitmapList* bm, const uint8_t* bytes, int len, uint32_t bitOffset);
int BitmapListUpdateFirstIndex(BitmapList* bm, uint32_t firstMissing);
uint32_t BitmapListNextBlock(BitmapList* bm);
void BitmapUpdateRTMO(BitmapList* bm, int rttMs);
void BitmapListSetMaxWindow(BitmapList* bm, uint32_t bytes);
BucketRec* BucketRecCreate(uint32_t bitmapLen, int bucketSize, uint32_t* count);
void BucketRecDestroy(BucketRec* b);

// Set bits in n bytes (256-entry table).
uint32_t CountBits(const uint8_t* p, uint32_t n);

// ---- resume file ----
// 0 with ".<name>.rbm" in buf, or -500 when it does not fit.
int GetBitmapFilename(const char* name, char* buf, int size);
// The bitmap of the resume file of name, or null (missing, short, corrupt,
// other version, or not a bitmap of the segment it resumes). A resume file
// must name the segment's block size and, when fileSize > 0, the segment's
// size: the bitmap it yields is then no longer than fileSize / blockSize
// bits. fileSize 0 is a get before the peer named the size; the size the file
// names is then only bounded by what 32-bit block numbers allow, and the
// caller checks it against the peer's.
BitmapList* LoadRBMFile(const StorageOps* ops, const char* name, int64_t fileSize,
                        uint32_t blockSize);
// LoadRBMFile for a segment of known size; a refused (or unusable) resume
// file is deleted and null returned, so the transfer starts from an empty
// bitmap.
BitmapList* LoadRBMFileFor(const StorageOps* ops, const char* name, int64_t fileSize,
                           uint32_t blockSize);
int SaveRBMFile(BitmapList* bm, const StorageOps* ops, const char* name);
int DeleteRBMFile(const StorageOps* ops, const char* name);
// 0, -480 (CRC), -482 (header, or a block size or file size other than the
// segment's: fileSize and blockSize as for LoadRBMFile) or -498 (memory).
// Nothing is allocated for a refused file. bm is a placeholder from
// CreateBitmapList(0, 0, 1, 0).
int ParseRBMVer2(BitmapList* bm, const uint8_t* data, int64_t len, int64_t fileSize,
                 uint32_t blockSize);

}  // namespace tarni::ubex
