// libFuzzer target: a resume file of a known segment through its parser, once
// as it is and once with a correct checksum in its last four bytes (so the
// fields behind the checksum are reached), then the bitmap it yields is used
// as a sender and a receiver would use it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ubex/bitmap.h"
#include "ubex/encryption.h"
#include "ubex/ubex.h"

using namespace tarni::ubex;

// The segment the files resume, as a transfer knows it: the library holds a
// resume file to it. Inputs with a correct checksum whose header names it
// reach the bitmap's use.
constexpr int64_t kSegmentSize = int64_t{1} << 20;
constexpr uint32_t kSegmentBlock = 992;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ubex_setLogLevel(0);  // a bad checksum is logged; keep the run quiet
  return 0;
}

static void Use(BitmapList* bm) {
  const uint64_t lo = bm->firstBlock, end = lo + bm->bitsCount;
  const uint32_t count = BitmapListGetCount(bm);
  if (count > end) __builtin_trap();
  for (int i = 0; i < 4; ++i) {
    const uint32_t b = BitmapListNextBlock(bm);
    if (b < lo || (bm->bitsCount > 0 && b > end)) __builtin_trap();
    BitmapListSetBit(bm, b);
  }
  uint8_t* bits = nullptr;
  uint32_t off = 0;
  const int n = BitmapListGetValidBitmap(bm, &bits, &off);
  if (n > 0 && bits) (void)CountBits(bits, uint32_t(n));
  delete[] bits;
  uint8_t first[1024];
  int len = sizeof first;
  int64_t byteOff = 0;
  (void)BitmapListGetFirstNode(bm, first, &len, &byteOff);
  if (len < 0 || len > int(sizeof first)) __builtin_trap();
  (void)BitmapListCheckCompleted(bm);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> d(data, data + size);
    if (pass == 1) {
      if (d.size() < 8) return 0;
      const uint32_t crc = ubex_crc32(d.data(), int64_t(d.size()) - 4);
      for (int i = 0; i < 4; ++i) d[d.size() - 4 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    }
    BitmapList* bm = CreateBitmapList(0, 0, 1, 0);
    if (!bm) return 0;
    if (ParseRBMVer2(bm, d.data(), int64_t(d.size()), kSegmentSize, kSegmentBlock) == 0) Use(bm);
    DestroyBitmapList(bm);
  }
  return 0;
}
