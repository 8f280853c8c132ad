// Block bitmap, retransmission buckets, next-block choice and resume file.
#include "ubex/bitmap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ubex/encryption.h"
#define UBEX_UNIT "bitmap"
#include "ubex/ulog.h"

namespace tarni::ubex {

namespace {

// Largest bit array a resume file may carry (64 MiB: half a billion blocks).
constexpr int64_t kRbmMaxBitmapBytes = int64_t{64} << 20;

// The number of set bits for each byte value, so that CountBits needs one lookup a byte: t[0xC1]
// is 3.
struct PopTable {
  uint8_t t[256];
  PopTable() {
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(__builtin_popcount(i));
  }
};
const PopTable poptable;

// Bits run from the top of each byte: bit 0 is mask 0x80 of byte 0, bit 10 is mask 0x20 of byte 1.
// The code that sets, clears and masks bits uses the same order, so all of it has to change
// together. i is not range-checked.
inline bool BitSet(const uint8_t* bits, uint32_t i) { return bits[i >> 3] & (0x80u >> (i & 7)); }

// First clear bit in [from, end) (end clipped to the bits count), or -1.
int64_t FindMissing(const BitmapList* bm, int64_t from, int64_t end) {
  // Clipping lets callers pass a bucket's full span, though the last bucket may reach past the
  // last block.
  if (from < 0) from = 0;
  if (end > bm->bitsCount) end = bm->bitsCount;
  const uint8_t* bits = bm->bits;
  int64_t i = from;
  while (i < end) {
    // Skip full words and full bytes; look at single bits only where needed.
    if ((i & 63) == 0 && i + 64 <= end) {
      // The copy avoids an unaligned 64-bit read, and all ones look the same in either byte order.
      // A word with a gap goes on to the byte step: with bits 0 to 15 held and 16 clear, two byte
      // skips lead to 16.
      uint64_t w;
      std::memcpy(&w, bits + (i >> 3), 8);
      if (w == ~uint64_t{0}) {
        i += 64;
        continue;
      }
    }
    if ((i & 7) == 0 && i + 8 <= end && bits[i >> 3] == 0xFF) {
      i += 8;
      continue;
    }
    if (!BitSet(bits, static_cast<uint32_t>(i))) return i;
    ++i;
  }
  return -1;
}

void AdvanceFirstIncomplete(BitmapList* bm) {
  // Bytes below firstIncomplete are taken as full by the counts and offsets further down. When the
  // block count is no multiple of 8, the last byte cannot reach 0xFF and the index stops there:
  // with 10 blocks it goes no further than byte 1.
  while (bm->firstIncomplete < bm->endByte && bm->firstIncomplete < bm->bitmapLen &&
         bm->bits[bm->firstIncomplete] == 0xFF)
    ++bm->firstIncomplete;
}

// Stored send times are never 0 (0 means "never sent").
inline uint32_t Stamp(uint32_t now) { return now ? now : 1; }

// Marks bucket b sent at now, keeping the retransmission deadline cache.
void StampBucket(BitmapList* bm, BucketRec& b, uint32_t now) {
  if (b.lastSendTime == 0) bm->resendDueValid = false;  // the walked range may grow
  b.lastSendTime = Stamp(now);
  // Only an earlier deadline has to be stored. A cached one that is too early costs one extra
  // walk, while one that is too late would delay a resend.
  const uint32_t due = b.lastSendTime + bm->rtmo;
  if (bm->resendDueValid && due < bm->resendDue) bm->resendDue = due;
}

bool SizeBits(int64_t fileSize, int64_t startOffset, uint32_t blockSize, uint32_t* bitsCount,
              uint32_t* bitmapLen) {
  if (blockSize == 0 || fileSize < 1 || startOffset < 0 || startOffset >= fileSize) return false;
  // Rounds up: 1001 bytes from offset 0 in blocks of 100 give 1000 / 100 + 1 = 11 blocks and 10 /
  // 8 + 1 = 2 bytes.
  int64_t count = (fileSize - startOffset - 1) / blockSize + 1;
  // Up to this limit 8 * bitmapLen still fits in 32 bits.
  if (count > 0xFFFFFFF0LL) return false;
  *bitsCount = static_cast<uint32_t>(count);
  *bitmapLen = static_cast<uint32_t>((count - 1) / 8 + 1);
  return true;
}

void PutBe(uint8_t* p, uint64_t v, int n) {
  // Most significant byte first: 0x1234 with n = 4 becomes 00 00 12 34. GetBe reverses it.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
uint64_t GetBe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// A clock function that is set takes the place of the time measured against clockBase.
uint32_t BitmapList::Now() const { return clock ? clock() : TimeNowJiffies(&clockBase); }

uint32_t CountBits(const uint8_t* p, uint32_t n) {
  uint32_t c = 0;
  for (uint32_t i = 0; i < n; ++i) c += poptable.t[p[i]];
  return c;
}

// The caller owns the array and returns it through BucketRecDestroy. On failure count is not
// written.
BucketRec* BucketRecCreate(uint32_t bitmapLen, int bucketSize, uint32_t* count) {
  if (bitmapLen == 0 || bucketSize <= 0) return nullptr;
  // 10 bitmap bytes in buckets of 4 make 9 / 4 + 1 = 3 buckets, which start at bits 0, 32 and 64
  // and span 4, 4 and 2 bytes.
  uint32_t n = (bitmapLen - 1) / static_cast<uint32_t>(bucketSize) + 1;
  auto* b = new (std::nothrow) BucketRec[n];
  if (!b) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    b[i].lastSendTime = 0;
    b[i].firstBit = i * 8u * static_cast<uint32_t>(bucketSize);
    b[i].bytes = std::min<uint32_t>(static_cast<uint32_t>(bucketSize),
                                    bitmapLen - i * static_cast<uint32_t>(bucketSize));
  }
  if (count) *count = n;
  return b;
}

void BucketRecDestroy(BucketRec* b) { delete[] b; }

// A file size of 0 gives a bitmap without bits or buckets, which LoadRBMFile uses as a shell for
// ParseRBMVer2 to fill. Otherwise startOffset has to lie inside the file. Null means unusable
// sizes or no memory.
BitmapList* CreateBitmapList(int64_t fileSize, int64_t startOffset, uint32_t blockSize,
                             int bucketSize) {
  if (blockSize == 0 || fileSize < 0) return nullptr;
  auto* bm = new (std::nothrow) BitmapList();
  if (!bm) return nullptr;
  bm->fileSize = fileSize;
  bm->blockSize = blockSize;
  bm->bucketSize = bucketSize > 0 ? static_cast<uint32_t>(bucketSize) : kBucketBytes;
  bm->startOffset = startOffset;
  TimeNow(&bm->clockBase);
  if (fileSize > 0) {
    if (!SizeBits(fileSize, startOffset, blockSize, &bm->bitsCount, &bm->bitmapLen)) {
      delete bm;
      return nullptr;
    }
    // The trailing () zeroes the array, so every block starts as missing.
    bm->bits = new (std::nothrow) uint8_t[bm->bitmapLen]();
    bm->buckets = BucketRecCreate(bm->bitmapLen, static_cast<int>(bm->bucketSize), &bm->bucketCount);
    // One of the two arrays may exist without the other, so the full clean-up is needed here.
    if (!bm->bits || !bm->buckets) {
      DestroyBitmapList(bm);
      return nullptr;
    }
    // Bit 0 stands for this block: startOffset 5000 in blocks of 1000 gives 5.
    bm->firstBlock = static_cast<uint32_t>(startOffset / blockSize);
  }
  return bm;
}

void DestroyBitmapList(BitmapList* bm) {
  // No lock is taken, so no other thread may still be using the bitmap.
  if (!bm) return;
  delete[] bm->bits;
  BucketRecDestroy(bm->buckets);
  delete bm;
}

// Returns 1 for a block that is still missing; 0 means held or outside the bitmap.
int BitmapListCheckBit(BitmapList* bm, uint32_t block) {
  std::lock_guard<std::mutex> g(bm->lock);
  // Signed 64-bit, so that a block below firstBlock turns negative and does not wrap.
  int64_t bit = static_cast<int64_t>(block) - bm->firstBlock;
  if (!bm->bits || bit < 0 || bit >= bm->bitsCount) return 0;
  return BitSet(bm->bits, static_cast<uint32_t>(bit)) ? 0 : 1;
}

namespace {
// The bit of block within the bitmap, or -1 outside it (bm->lock held).
int64_t BitOf(const BitmapList* bm, uint32_t block) {
  const int64_t bit = static_cast<int64_t>(block) - bm->firstBlock;
  return !bm->bits || bit < 0 || bit >= bm->bitsCount ? -1 : bit;
}
// Sets bit i when clear (bm->lock held); 1 when newly set.
int SetOne(BitmapList* bm, uint32_t i) {
  if (BitSet(bm->bits, i)) return 0;
  bm->bits[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
  // endByte is one past the last byte in the window, so a block beyond it widens the window: bit
  // 20 with endByte 1 makes it 3.
  if (bm->endByte < (i >> 3) + 1) bm->endByte = (i >> 3) + 1;
  ++bm->heldCount;
  return 1;
}
}  // namespace

int BitmapListSetBit(BitmapList* bm, uint32_t block) {
  std::lock_guard<std::mutex> g(bm->lock);
  const int64_t bit = BitOf(bm, block);
  // A block already held gives 0 like one out of range, so a caller that adds up the results does
  // not count a duplicate.
  if (bit < 0 || !SetOne(bm, static_cast<uint32_t>(bit))) return 0;
  AdvanceFirstIncomplete(bm);
  return 1;
}

int BitmapListCheckBits(BitmapList* bm, const uint32_t* blocks, int n, uint8_t* missing) {
  std::lock_guard<std::mutex> g(bm->lock);
  int count = 0;
  // A missing block's bit is set while the batch is looked at, so that a
  // second entry of it reads as held, and cleared again before the lock is
  // let go: nobody else sees it.
  for (int k = 0; k < n; ++k) {
    const int64_t bit = BitOf(bm, blocks[k]);
    const uint32_t i = static_cast<uint32_t>(bit);
    // A block outside the bitmap reads as not missing.
    missing[k] = bit >= 0 && !BitSet(bm->bits, i);
    if (missing[k]) {
      bm->bits[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
      ++count;
    }
  }
  for (int k = 0; k < n; ++k)
    if (missing[k]) {
      // Just one entry of a repeated block is marked missing, so each borrowed bit is cleared
      // once. heldCount and endByte were not touched above and need no undoing.
      const uint32_t i = static_cast<uint32_t>(blocks[k] - bm->firstBlock);
      bm->bits[i >> 3] &= static_cast<uint8_t>(~(0x80u >> (i & 7)));
    }
  return count;
}

int BitmapListSetBits(BitmapList* bm, const uint32_t* blocks, int n, const uint8_t* want) {
  std::lock_guard<std::mutex> g(bm->lock);
  int count = 0;
  for (int k = 0; k < n; ++k) {
    // A null want selects all entries. The flags filled by BitmapListCheckBits have the form
    // expected here.
    if (want && !want[k]) continue;
    const int64_t bit = BitOf(bm, blocks[k]);
    if (bit >= 0) count += SetOne(bm, static_cast<uint32_t>(bit));
  }
  // One advance after the batch reaches the same index as one after each bit.
  if (count > 0) AdvanceFirstIncomplete(bm);
  return count;
}

int BitmapListClearBit(BitmapList* bm, uint32_t block) {
  return BitmapListClearBlocks(bm, block, block) ? 1 : 0;
}

uint32_t BitmapListClearBlocks(BitmapList* bm, uint64_t first, uint64_t last) {
  std::lock_guard<std::mutex> g(bm->lock);
  if (!bm->bits || last < bm->firstBlock || first > last) return 0;
  // The range is inclusive and cut to the bitmap: with firstBlock 10, blocks 5 to 12 become bits 0
  // to 2.
  const uint64_t from = first > bm->firstBlock ? first - bm->firstBlock : 0;
  const uint64_t to = std::min<uint64_t>(last - bm->firstBlock, uint64_t{bm->bitsCount} - 1);
  uint32_t cleared = 0;
  for (uint64_t i = from; i <= to && i < bm->bitsCount; ++i) {
    const uint32_t b = static_cast<uint32_t>(i);
    if (!BitSet(bm->bits, b)) continue;
    bm->bits[b >> 3] &= static_cast<uint8_t>(~(0x80u >> (b & 7)));
    ++cleared;
  }
  if (cleared) {
    // firstIncomplete has to move back, or the cleared blocks would lie below it, where they are
    // taken as held and not offered again.
    if (bm->firstIncomplete > from / 8) bm->firstIncomplete = static_cast<uint32_t>(from / 8);
    bm->heldCount = bm->heldCount > cleared ? bm->heldCount - cleared : 0;
  }
  return cleared;
}

bool BitmapListCheckCompleted(BitmapList* bm) {
  std::lock_guard<std::mutex> g(bm->lock);
  // A bitmap of an empty file has 0 of 0 blocks held and counts as complete.
  return bm->heldCount == bm->bitsCount;
}

uint32_t BitmapListGetCount(BitmapList* bm) {
  std::lock_guard<std::mutex> g(bm->lock);
  // Counts from the start of the file: blocks before the bitmap and the bytes below
  // firstIncomplete are added unseen. With firstBlock 100, firstIncomplete 2 and 3 bits set
  // beyond, the result is 119.
  uint32_t c = bm->firstBlock + 8 * bm->firstIncomplete;
  if (bm->bits && bm->endByte > bm->firstIncomplete)
    c += CountBits(bm->bits + bm->firstIncomplete, bm->endByte - bm->firstIncomplete);
  return c;
}

uint32_t BitmapListGetFirstBitIndex(BitmapList* bm) {
  std::lock_guard<std::mutex> g(bm->lock);
  // This is the first block of the first byte not known to be full; that block itself may be held.
  return bm->firstBlock + 8 * bm->firstIncomplete;
}

int BitmapListGetValidBitmap(BitmapList* bm, uint8_t** out, uint32_t* bitOffset) {
  std::lock_guard<std::mutex> g(bm->lock);
  if (out) *out = nullptr;
  if (!bm->bits || bm->endByte <= bm->firstIncomplete || !out) return 0;
  uint32_t n = bm->endByte - bm->firstIncomplete;
  // The caller owns the copy and frees it with delete[]. Failing to get memory gives 0, the same
  // as having nothing to return.
  auto* copy = new (std::nothrow) uint8_t[n];
  if (!copy) return 0;
  std::memcpy(copy, bm->bits + bm->firstIncomplete, n);
  *out = copy;
  if (bitOffset) *bitOffset = bm->firstBlock + 8 * bm->firstIncomplete;
  return static_cast<int>(n);
}

int BitmapListGetFirstNode(BitmapList* bm, uint8_t* buf, int* len, int64_t* byteOffset) {
  std::lock_guard<std::mutex> g(bm->lock);
  // len carries the buffer size in and the number of copied bytes out. Unlike
  // BitmapListGetValidBitmap, the span may run past endByte to the end of the bitmap.
  int want = (len && *len > 0) ? *len : 0;
  uint32_t avail = bm->bits && bm->bitmapLen > bm->firstIncomplete
                       ? bm->bitmapLen - bm->firstIncomplete
                       : 0;
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(want), avail);
  if (n > 0 && buf) std::memcpy(buf, bm->bits + bm->firstIncomplete, n);
  if (len) *len = buf ? static_cast<int>(n) : 0;
  // The file position of the first copied bit: startOffset 0, firstIncomplete 2 and blocks of 1000
  // give 16000.
  if (byteOffset)
    *byteOffset = bm->startOffset + int64_t{8} * bm->firstIncomplete * bm->blockSize;
  return 0;
}

int BitmapListUpdateInfo(BitmapList* bm, const uint8_t* bytes, int len, uint32_t bitOffset) {
  std::lock_guard<std::mutex> g(bm->lock);
  if (!bm->bits || !bytes || len < 0 || bitOffset < bm->firstBlock) return UBEX_ERR_BITMAP_RANGE;
  // Rounds down to a whole byte: with firstBlock 0, offset 13 lands on byte 1, the same as offset
  // 8.
  uint64_t start = (bitOffset - bm->firstBlock) / 8;
  if (start + static_cast<uint64_t>(len) > bm->bitmapLen) return UBEX_ERR_BITMAP_RANGE;
  UBEX_LOG(kLogDebug, "Update bitmap: off: %u , len %d\n", bitOffset, len);
  // Replaces the bits and does not merge them, so a 0 in the input clears a block that was set.
  std::memcpy(bm->bits + start, bytes, static_cast<size_t>(len));
  // Bits past the last block never count as held.
  if (bm->bitsCount % 8)
    bm->bits[bm->bitmapLen - 1] &= static_cast<uint8_t>(0xFF00u >> (bm->bitsCount % 8));
  uint32_t end = static_cast<uint32_t>(start) + static_cast<uint32_t>(len);
  if (bm->endByte < end) bm->endByte = end;
  AdvanceFirstIncomplete(bm);
  UBEX_LOG(kLogDebug, "posFirst %d, %d \n", bm->firstIncomplete, bm->endByte);
  return 0;
}

int BitmapListUpdateFirstIndex(BitmapList* bm, uint32_t mark) {
  std::lock_guard<std::mutex> g(bm->lock);
  if (!bm->bits) return 0;
  UBEX_LOG(kLogDebug, "Update first index %u \n", mark);
  // A mark below the first block describes nothing of this bitmap (the
  // difference would wrap and mark the whole file held): ignore it.
  if (mark < bm->firstBlock) return 0;
  // mark itself counts as finished, and only bytes it covers fully are passed: with firstBlock 0,
  // mark 15 gives 16 / 8 = 2 and mark 14 gives 15 / 8 = 1.
  uint32_t fi = (mark - bm->firstBlock + 1u) / 8u;
  if (fi >= bm->bitmapLen) {
    // The index stays on the last byte so that it remains valid, and the bitmap is counted as
    // complete.
    fi = bm->bitmapLen - 1;
    bm->heldCount = bm->bitsCount;
  }
  bm->firstIncomplete = fi;
  // The window test subtracts these as unsigned numbers, so endByte must not fall behind.
  if (bm->endByte < fi) bm->endByte = fi;
  // The walked range starts elsewhere: a lower start adds buckets, a higher
  // one may pass a bucket never sent and reach sent ones beyond it.
  if (fi / bm->bucketSize != bm->firstBucket) bm->resendDueValid = false;
  bm->firstBucket = fi / bm->bucketSize;
  return 0;
}

// Picks the block to send: first the rest of a bucket being resent, then a bucket whose timer ran
// out, then a gap in the window, then a block from a wider window, and last another pass over the
// window. Each call may move cursors, stamps and the window, so a returned block is treated as
// sent. Without bits the result is firstBlock.
uint32_t BitmapListNextBlock(BitmapList* bm) {
  std::lock_guard<std::mutex> g(bm->lock);
  if (!bm->bits || bm->bitsCount == 0) return bm->firstBlock;
  const uint32_t now = bm->Now();
  const int64_t fiBit = int64_t{8} * bm->firstIncomplete;

  // 1. A bucket being retransmitted.
  if (bm->resendBucket >= 0) {
    BucketRec& b = bm->buckets[bm->resendBucket];
    int64_t end = int64_t{b.firstBit} + 8 * int64_t{b.bytes};
    int64_t i = FindMissing(bm, bm->resendCursor, end);
    if (i >= 0) {
      bm->resendCursor = static_cast<uint32_t>(i + 1);
      // The bucket's last bit was just offered, so its pass ends and its timer restarts.
      if (bm->resendCursor >= end) {
        StampBucket(bm, b, now);
        bm->resendBucket = -1;
      }
      return bm->firstBlock + static_cast<uint32_t>(i);
    }
    // No gap is left in this bucket, so the choice passes to the steps below.
    StampBucket(bm, b, now);
    bm->resendBucket = -1;
  }

  // 2. Buckets whose retransmission timer ran out (none before resendDue).
  if (!bm->resendDueValid || now >= bm->resendDue) {
    // If no bucket is waiting, this value stays and later calls skip the walk until the cache is
    // dropped.
    uint32_t due = UINT32_MAX;
    for (uint32_t k = bm->firstBucket; k < bm->bucketCount && bm->buckets[k].lastSendTime != 0; ++k) {
      BucketRec& b = bm->buckets[k];
      if (b.lastSendTime + bm->rtmo > now) {
        due = std::min(due, b.lastSendTime + bm->rtmo);
        continue;
      }
      bm->resendBucket = static_cast<int32_t>(k);
      int64_t end = int64_t{b.firstBit} + 8 * int64_t{b.bytes};
      // Bits below fiBit are taken as held, so a bucket that firstIncomplete cuts through is
      // searched from there.
      int64_t i = FindMissing(bm, std::max<int64_t>(b.firstBit, fiBit), end);
      if (i >= 0) {
        bm->resendCursor = static_cast<uint32_t>(i + 1);
        UBEX_LOG(kLogInfo, "Start resent bucket %d, block id %d\n", static_cast<int>(k),
                 static_cast<int>(i));
        if (bm->resendCursor >= end) {
          StampBucket(bm, b, now);
          bm->resendBucket = -1;
        }
        bm->resendDueValid = false;  // the buckets after k were not looked at
        return bm->firstBlock + static_cast<uint32_t>(i);
      }
      // Nothing is missing in this bucket. The new stamp keeps it from being due again at once.
      b.lastSendTime = Stamp(now);
      due = std::min(due, b.lastSendTime + bm->rtmo);
      bm->resendBucket = -1;
    }
    bm->resendDue = due;
    bm->resendDueValid = true;
  }

  // 3. New blocks inside the window.
  if (bm->endByte < 1) bm->endByte = 1;
  const int64_t bits = bm->bitsCount;
  // The last bit of the window, cut to the last block: endByte 2 gives 15, or 9 when there are 10
  // blocks.
  int64_t high = std::min<int64_t>(int64_t{8} * bm->endByte - 1, bits - 1);
  if (bm->sendCursor <= high) {
    int64_t i = FindMissing(bm, bm->sendCursor, high + 1);
    if (i >= 0) {
      // After the last block the cursor returns to the start of the window, so that remaining gaps
      // come round again.
      bm->sendCursor = i + 1 >= bits ? fiBit : i + 1;
      return bm->firstBlock + static_cast<uint32_t>(i);
    }
  }

  // 4.
  bm->sendCursor = high;
  // If the window reaches past the last block, the cursor starts over. Otherwise it waits on the
  // window's last bit, so that adding 1 below lands on the first bit of the new byte.
  if (int64_t{8} * bm->endByte - 1 >= bits) bm->sendCursor = fiBit;

  // 5. Widen the window by one byte.
  if (bm->endByte - bm->firstIncomplete < bm->maxWindow && bm->sendCursor < bits - 1 &&
      bm->endByte < bm->bitmapLen) {
    // With endByte 1 the cursor is 7: it becomes 8, endByte becomes 2, block 8 past firstBlock is
    // returned and the cursor ends at 9. Step 3 offers the rest of that byte on later calls.
    bm->sendCursor += 1;
    bm->endByte += 1;
    // A bucket's timer starts when its last byte enters the window. The second test covers a final
    // bucket shorter than the others.
    if (bm->endByte % bm->bucketSize == 0 || int64_t{8} * bm->endByte >= bits) {
      uint32_t k = (bm->endByte - 1) / bm->bucketSize;
      StampBucket(bm, bm->buckets[k], now);
      UBEX_LOG(kLogDebug, "Send bucket [%d] first time \n", static_cast<int>(k));
    }
    uint32_t r = bm->firstBlock + static_cast<uint32_t>(bm->sendCursor);
    bm->sendCursor += 1;
    return r;
  }

  // 6. Window full or everything offered: go over the window again.
  bm->sendCursor = fiBit;
  // high still fits, because step 5 returns whenever it widens the window.
  int64_t i = FindMissing(bm, bm->sendCursor, high + 1);
  if (i >= 0) {
    bm->sendCursor = i + 1 >= bits ? fiBit : i + 1;
    return bm->firstBlock + static_cast<uint32_t>(i);
  }
  bm->sendCursor = fiBit;
  // Never name a block past the file's last one.
  return bm->firstBlock + static_cast<uint32_t>(std::min<int64_t>(fiBit, bits - 1));
}

void BitmapUpdateRTMO(BitmapList* bm, int rtt) {
  std::lock_guard<std::mutex> g(bm->lock);
  // 100 gives the lower bound of 500, 1000 gives 2000, and 3000 doubles to 6000, which is above
  // 4000, so it gives 4500.
  int64_t twice = int64_t{2} * rtt;
  if (twice < 500)
    bm->rtmo = 500;
  else if (twice <= 4000)
    bm->rtmo = static_cast<uint32_t>(twice);
  else
    bm->rtmo = static_cast<uint32_t>(int64_t{rtt} * 3 / 2);
  // The cached deadline was worked out with the old rtmo.
  bm->resendDueValid = false;
}

void BitmapListSetMaxWindow(BitmapList* bm, uint32_t bytes) {
  std::lock_guard<std::mutex> g(bm->lock);
  // Counted in bitmap bytes, so 4 covers 32 blocks. A value below the current window stops it from
  // widening but does not shrink it.
  bm->maxWindow = bytes;
}

// ---- resume file ----

int GetBitmapFilename(const char* name, char* buf, int size) {
  if (!name || !buf || size <= 0) return UBEX_ERR_INVALID;
  size_t n = std::strlen(name);
  // The dot, the name, ".rbm" and the terminator take n + 6 bytes, and the buffer has to be larger
  // than that.
  if (n + 6 >= static_cast<size_t>(size)) return UBEX_ERR_INVALID;
  std::snprintf(buf, static_cast<size_t>(size), ".%s.rbm", name);
  return 0;
}

// Checks the whole image and allocates both arrays before it changes bm, so an error leaves the
// bitmap as it was. The first four bytes are tested by LoadRBMFile, not here.
int ParseRBMVer2(BitmapList* bm, const uint8_t* d, int64_t len, int64_t wantSize,
                 uint32_t wantBlock) {
  if (!bm || !d || len < kRbmMinFileBytes || len > kRbmMinFileBytes + kRbmMaxBitmapBytes)
    return UBEX_ERR_RBM_HEADER;
  uint32_t crc = ubex_crc32(d, len - 4);
  uint32_t stored = static_cast<uint32_t>(GetBe(d + len - 4, 4));
  if (crc != stored) {
    UBEX_LOG(kLogError, "CRC incorrect 0x%x, length: %d \n", crc, static_cast<int>(len));
    return UBEX_ERR_RBM_CRC;
  }
  uint32_t lenField = static_cast<uint32_t>(GetBe(d + 4, 4));
  // The field leaves out 12 bytes: the four before it, its own four and the CRC.
  if (static_cast<int64_t>(lenField) != len - 12) return UBEX_ERR_RBM_HEADER;
  uint32_t blockSize = static_cast<uint32_t>(GetBe(d + 8, 2));
  int64_t fileSize = static_cast<int64_t>(GetBe(d + 16, 8));
  int64_t start = static_cast<int64_t>(GetBe(d + 24, 8));
  // A resume file describes the segment it resumes: another block size or
  // file size is not its bitmap, and the bitmap is sized by the segment, not
  // by what the file declares.
  if (blockSize != wantBlock || (wantSize > 0 && fileSize != wantSize)) return UBEX_ERR_RBM_HEADER;
  uint32_t bitsCount = 0, bitmapLen = 0;
  if (!SizeBits(fileSize, start, blockSize, &bitsCount, &bitmapLen)) return UBEX_ERR_RBM_HEADER;
  // Block numbers are 32-bit: a start block or last block beyond that is not
  // a file this library wrote.
  if (static_cast<uint64_t>(start / blockSize) + bitsCount > 0xFFFFFFFFull) return UBEX_ERR_RBM_HEADER;
  // 24 of the counted bytes are the header after the length field; the rest is bitmap.
  uint32_t n = lenField - 24;
  // More bytes than the file has blocks: not a bitmap of this file.
  if (n > bitmapLen) return UBEX_ERR_RBM_HEADER;
  // Zeroed, so blocks beyond the n stored bytes read as missing.
  auto* bits = new (std::nothrow) uint8_t[bitmapLen]();
  uint32_t bucketCount = 0;
  BucketRec* buckets = bits ? BucketRecCreate(bitmapLen, static_cast<int>(bm->bucketSize), &bucketCount)
                            : nullptr;
  if (!bits || !buckets) {
    delete[] bits;
    return UBEX_ERR_RESOURCE;
  }
  std::memcpy(bits, d + kRbmHeaderBytes, n);
  // With 11 blocks the mask is 0xE0, which keeps the three valid bits of the last byte. Stray bits
  // there would make heldCount too high.
  if (n == bitmapLen && bitsCount % 8)
    bits[bitmapLen - 1] &= static_cast<uint8_t>(0xFF00u >> (bitsCount % 8));

  std::lock_guard<std::mutex> g(bm->lock);
  delete[] bm->bits;
  BucketRecDestroy(bm->buckets);
  bm->bits = bits;
  bm->buckets = buckets;
  bm->bucketCount = bucketCount;
  bm->fileSize = fileSize;
  bm->blockSize = blockSize;
  bm->startOffset = start;
  bm->firstBlock = static_cast<uint32_t>(start / blockSize);
  bm->sendCursor = 0;
  bm->bitsCount = bitsCount;
  bm->bitmapLen = bitmapLen;
  bm->firstIncomplete = 0;
  // The window ends with the stored bytes, so blocks after them are offered as new ones.
  bm->endByte = n;
  // 2 bytes in blocks of 1000 from offset 0 reach 16000, cut to 10500 for a file of that size.
  bm->validBytes = std::min<int64_t>(int64_t{n} * 8 * blockSize + start, fileSize);
  bm->heldCount = CountBits(bits, n);
  bm->resendBucket = -1;
  bm->firstBucket = 0;
  bm->resendDueValid = false;
  UBEX_LOG(kLogInfo, "Load rbm-> file size: %lld, offset: %lld, bits: %d, bits_count:%d\n",
           static_cast<long long>(fileSize), static_cast<long long>(start),
           static_cast<int>(bm->heldCount), static_cast<int>(bitsCount));
  return 0;
}

BitmapList* LoadRBMFile(const StorageOps* ops, const char* name, int64_t fileSize,
                        uint32_t blockSize) {
  char fname[4096];
  if (!ops || GetBitmapFilename(name, fname, sizeof(fname)) != 0) return nullptr;
  if (!ops->Stat || !ops->Open || !ops->Read) return nullptr;
  int64_t size = 0;
  if (ops->Stat(fname, UBEX_IO_WHOLE_FILE, &size, ops->pPrivData) != 0 || size <= 0)
    return nullptr;
  // Limits the allocation below before the file is opened.
  if (size < kRbmMinFileBytes || size > kRbmMinFileBytes + kRbmMaxBitmapBytes) return nullptr;
  // A segment of known size has a bitmap of known length: a longer file is
  // not read.
  uint32_t segBits = 0, segLen = 0;
  // Offset 0 gives the longest bitmap this segment can have. A file saved with a later start is
  // shorter and passes.
  if (fileSize > 0 && (!SizeBits(fileSize, 0, blockSize, &segBits, &segLen) || size > kRbmMinFileBytes + segLen))
    return nullptr;
  void* f = ops->Open(fname, UBEX_IO_WHOLE_FILE | UBEX_IO_READ, ops->pPrivData);
  if (!f) return nullptr;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
  int64_t got = 0;
  if (buf) {
    // A read may return less than asked for. A result of 0 or below ends the loop, and the length
    // test further down refuses what is incomplete.
    while (got < size) {
      int64_t r = ops->Read(f, buf.get() + got, size - got, ops->pPrivData);
      if (r <= 0) break;
      got += r;
    }
  }
  // Closed before the checks, so that none of the returns below leaves the file open.
  if (ops->Close) ops->Close(f, ops->pPrivData);
  if (!buf || got != size) return nullptr;
  if (buf[0] != 'R' || buf[1] != 'B' || buf[2] != 'M' || buf[3] != 2) return nullptr;
  BitmapList* bm = CreateBitmapList(0, 0, 1, 0);
  if (!bm) return nullptr;
  if (ParseRBMVer2(bm, buf.get(), size, fileSize, blockSize) != 0) {
    DestroyBitmapList(bm);
    return nullptr;
  }
  return bm;
}

BitmapList* LoadRBMFileFor(const StorageOps* ops, const char* name, int64_t fileSize,
                           uint32_t blockSize) {
  char fname[4096];
  if (!ops || GetBitmapFilename(name, fname, sizeof(fname)) != 0) return nullptr;
  BitmapList* bm = fileSize > 0 ? LoadRBMFile(ops, name, fileSize, blockSize) : nullptr;
  if (bm) return bm;
  DestroyBitmapList(bm);
  int64_t size = 0;
  // The load failed or, for a size of 0 or below, was not tried. Whatever the cause, the file is
  // removed.
  if (ops->Stat && ops->Stat(fname, UBEX_IO_WHOLE_FILE, &size, ops->pPrivData) == 0)
    DeleteRBMFile(ops, name);
  return nullptr;
}

int SaveRBMFile(BitmapList* bm, const StorageOps* ops, const char* name) {
  char fname[4096];
  if (!bm || !ops || GetBitmapFilename(name, fname, sizeof(fname)) != 0) return UBEX_ERR_INVALID;
  std::unique_ptr<uint8_t[]> buf;
  int64_t total = 0;
  {
    // The image is built under the lock as one consistent snapshot. The storage calls come after
    // the lock is released and do not hold up other threads.
    std::lock_guard<std::mutex> g(bm->lock);
    // The block size has a field of 2 bytes, so a larger one cannot be stored.
    if (bm->blockSize == 0 || bm->blockSize > 0xFFFF) return UBEX_ERR_INVALID;
    uint32_t n = bm->bits && bm->endByte > bm->firstIncomplete ? bm->endByte - bm->firstIncomplete : 0;
    total = kRbmMinFileBytes + int64_t{n};
    buf.reset(new (std::nothrow) uint8_t[total]());
    if (!buf) return UBEX_ERR_RESOURCE;
    uint8_t* p = buf.get();
    p[0] = 'R';
    p[1] = 'B';
    p[2] = 'M';
    p[3] = 2;
    PutBe(p + 4, n + 24, 4);
    PutBe(p + 8, bm->blockSize, 2);
    PutBe(p + 16, static_cast<uint64_t>(bm->fileSize), 8);
    // The bitmap is saved from firstIncomplete on, so the start moves with it: blocks of 1000,
    // firstBlock 0 and firstIncomplete 3 give 24000, which loading turns into firstBlock 24. The
    // 24 blocks before it then count as held.
    int64_t start = (bm->firstBlock != 0 || bm->firstIncomplete != 0)
                        ? int64_t{bm->blockSize} * (int64_t{bm->firstBlock} + 8 * int64_t{bm->firstIncomplete})
                        : bm->startOffset - bm->startOffset % bm->blockSize;
    PutBe(p + 24, static_cast<uint64_t>(start), 8);
    if (n) std::memcpy(p + kRbmHeaderBytes, bm->bits + bm->firstIncomplete, n);
    uint32_t crc = ubex_crc32(p, kRbmHeaderBytes + int64_t{n});
    PutBe(p + kRbmHeaderBytes + n, crc, 4);
    UBEX_LOG(kLogDebug, "Save RBM file: crc-> 0x%x, len->%d\n", crc, static_cast<int>(total));
  }
  // Create is optional and its result is not looked at; Open and Write decide whether the save
  // succeeds.
  if (ops->Create) ops->Create(fname, 1, UBEX_IO_WHOLE_FILE, ops->pPrivData);
  if (!ops->Open || !ops->Write) return UBEX_ERR_STORAGE;
  void* f = ops->Open(fname, UBEX_IO_WHOLE_FILE | UBEX_IO_WRITE, ops->pPrivData);
  if (!f) return UBEX_ERR_STORAGE;
  int64_t w = ops->Write(f, buf.get(), total, ops->pPrivData);
  // Close runs even after a short write, and its failure makes the save fail too.
  int c = ops->Close ? ops->Close(f, ops->pPrivData) : 0;
  return (w == total && c == 0) ? 0 : UBEX_ERR_STORAGE;
}

int DeleteRBMFile(const StorageOps* ops, const char* name) {
  char fname[4096];
  if (!ops || GetBitmapFilename(name, fname, sizeof(fname)) != 0) return UBEX_ERR_INVALID;
  // The storage's result is not passed on, so a return of 0 does not prove that a file was
  // removed.
  if (ops->Delete) ops->Delete(fname, UBEX_IO_WHOLE_FILE, ops->pPrivData);
  return 0;
}

}  // namespace tarni::ubex
