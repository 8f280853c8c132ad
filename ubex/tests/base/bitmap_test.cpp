// Block bitmap, next-block choice on an injected clock, and resume files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ubex/bitmap.h"
#include "ubex/encryption.h"
#include "ubex/storage.h"
#include "utils/testing/test_env.h"

namespace tarni::ubex {
namespace {

constexpr uint32_t kBs = 992;

struct Bm {
  BitmapList* p;
  explicit Bm(BitmapList* b) : p(b) {}
  ~Bm() { DestroyBitmapList(p); }
  BitmapList* operator->() { return p; }
};

TEST(Bitmap, OneByteFile) {
  Bm bm(CreateBitmapList(1, 0, kBs, 0));
  ASSERT_NE(bm.p, nullptr);
  EXPECT_EQ(bm->bitsCount, 1u);
  EXPECT_EQ(bm->bitmapLen, 1u);
  EXPECT_EQ(bm->bucketCount, 1u);
  EXPECT_EQ(BitmapListCheckBit(bm.p, 0), 1);
  EXPECT_EQ(BitmapListCheckBit(bm.p, 1), 0);  // outside
  EXPECT_EQ(BitmapListSetBit(bm.p, 0), 1);
  EXPECT_EQ(BitmapListSetBit(bm.p, 0), 0);
  EXPECT_EQ(BitmapListSetBit(bm.p, 1), 0);
  EXPECT_TRUE(BitmapListCheckCompleted(bm.p));
}

TEST(Bitmap, SetClearCountAndFirstIndex) {
  Bm bm(CreateBitmapList(int64_t{100} * kBs, 0, kBs, 0));
  for (uint32_t b = 0; b < 20; ++b) BitmapListSetBit(bm.p, b);
  BitmapListSetBit(bm.p, 30);
  EXPECT_EQ(bm->firstIncomplete, 2u);
  EXPECT_EQ(bm->endByte, 4u);
  EXPECT_EQ(BitmapListGetFirstBitIndex(bm.p), 16u);
  EXPECT_EQ(BitmapListGetCount(bm.p), 21u);
  EXPECT_EQ(bm->heldCount, 21u);
  EXPECT_EQ(BitmapListClearBit(bm.p, 3), 1);
  EXPECT_EQ(BitmapListClearBit(bm.p, 3), 0);
  EXPECT_EQ(bm->firstIncomplete, 0u);
  EXPECT_EQ(bm->heldCount, 20u);
  uint8_t* copy = nullptr;
  uint32_t off = 99;
  EXPECT_EQ(BitmapListGetValidBitmap(bm.p, &copy, &off), 4);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(copy[0], 0xEF);
  delete[] copy;
  uint8_t node[2];
  int len = 2;
  int64_t byteOff = -1;
  EXPECT_EQ(BitmapListGetFirstNode(bm.p, node, &len, &byteOff), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(byteOff, 0);
}

TEST(Bitmap, UpdateInfoBoundsAndFirstIndex) {
  Bm bm(CreateBitmapList(int64_t{64} * kBs, 0, kBs, 0));  // 8 bytes
  uint8_t full[3] = {0xFF, 0xFF, 0x80};
  EXPECT_EQ(BitmapListUpdateInfo(bm.p, full, 3, 48), UBEX_ERR_BITMAP_RANGE);  // bytes 6..8 > 8
  EXPECT_EQ(bm->endByte, 0u);
  EXPECT_EQ(BitmapListUpdateInfo(bm.p, full, 3, 0), 0);
  EXPECT_EQ(bm->firstIncomplete, 2u);
  EXPECT_EQ(bm->endByte, 3u);
  EXPECT_EQ(bm->heldCount, 0u);  // not changed by updates
  EXPECT_EQ(BitmapListUpdateFirstIndex(bm.p, 31), 0);
  EXPECT_EQ(bm->firstIncomplete, 4u);
  EXPECT_EQ(bm->endByte, 4u);
  EXPECT_FALSE(BitmapListCheckCompleted(bm.p));
  EXPECT_EQ(BitmapListUpdateFirstIndex(bm.p, 1000), 0);  // beyond the last block
  EXPECT_TRUE(BitmapListCheckCompleted(bm.p));
  EXPECT_EQ(bm->firstIncomplete, 7u);
}

// A sender whose bitmap starts at a resume offset: a first-missing mark
// below its first block says nothing about it and marks nothing held.
TEST(Bitmap, FirstIndexBelowTheFirstBlockIsIgnored) {
  Bm bm(CreateBitmapList(int64_t{1000} * kBs, int64_t{800} * kBs, kBs, 0));
  ASSERT_EQ(bm->firstBlock, 800u);
  for (uint32_t mark : {0u, 7u, 799u}) {
    EXPECT_EQ(BitmapListUpdateFirstIndex(bm.p, mark), 0);
    EXPECT_FALSE(BitmapListCheckCompleted(bm.p)) << mark;
    EXPECT_EQ(bm->firstIncomplete, 0u) << mark;
    EXPECT_EQ(BitmapListGetCount(bm.p), 800u) << mark;
  }
  EXPECT_EQ(BitmapListUpdateFirstIndex(bm.p, 815), 0);  // inside: blocks 800..815 held
  EXPECT_EQ(bm->firstIncomplete, 2u);
}

TEST(Bitmap, RetransmissionTimeout) {
  Bm bm(CreateBitmapList(1000, 0, kBs, 0));
  struct {
    int rtt;
    uint32_t want;
  } cases[] = {{100, 500}, {250, 500}, {1000, 2000}, {2000, 4000}, {2001, 3001}, {5000, 7500}};
  for (auto& c : cases) {
    BitmapUpdateRTMO(bm.p, c.rtt);
    EXPECT_EQ(bm->rtmo, c.want) << c.rtt;
  }
}

struct FakeClock {
  uint32_t now = 1000;
};

TEST(NextBlock, OffersNewBlocksThenRetransmitsAfterTimeout) {
  FakeClock clk;
  // 16 blocks: 2 bitmap bytes, one bucket.
  Bm bm(CreateBitmapList(int64_t{16} * kBs, 0, kBs, 0));
  bm->clock = [&] { return clk.now; };
  std::vector<uint32_t> got;
  for (int i = 0; i < 16; ++i) got.push_back(BitmapListNextBlock(bm.p));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], i);
  // Last byte entered the window at t=1000: the bucket's timer started.
  EXPECT_EQ(bm->buckets[0].lastSendTime, 1000u);
  // The receiver holds everything but 5 and 12.
  for (uint32_t b = 0; b < 16; ++b)
    if (b != 5 && b != 12) BitmapListSetBit(bm.p, b);
  // Before the timeout, the full window is gone over again from the first
  // incomplete byte.
  clk.now = 2999;
  EXPECT_EQ(BitmapListNextBlock(bm.p), 5u);
  EXPECT_EQ(BitmapListNextBlock(bm.p), 12u);
  // At t + 2000 the bucket is retransmitted.
  clk.now = 3000;
  EXPECT_EQ(BitmapListNextBlock(bm.p), 5u);
  EXPECT_EQ(bm->resendBucket, 0);
  EXPECT_EQ(BitmapListNextBlock(bm.p), 12u);
  // The resend of the bucket is over: its timer restarted.
  EXPECT_EQ(BitmapListNextBlock(bm.p), 5u);
  EXPECT_EQ(bm->resendBucket, -1);
  EXPECT_EQ(bm->buckets[0].lastSendTime, 3000u);
}

// The next-block choice skips its walk over the sent buckets until the
// earliest retransmission deadline it noted. Against a twin bitmap that walks
// on every call, a long random run of sends, receipts, acks, clears, timeout
// changes and clock steps must offer the same blocks in the same order.
TEST(NextBlock, SkippingTheBucketWalkUntilTheFirstDeadlineChangesNoChoice) {
  FakeClock clk;
  const uint32_t blocks = 8 * 4 * 40;  // 40 buckets of 4 bitmap bytes
  Bm cached(CreateBitmapList(int64_t{blocks} * kBs, 0, kBs, 4));
  Bm walking(CreateBitmapList(int64_t{blocks} * kBs, 0, kBs, 4));
  ASSERT_NE(cached.p, nullptr);
  ASSERT_NE(walking.p, nullptr);
  for (BitmapList* b : {cached.p, walking.p}) {
    b->clock = [&] { return clk.now; };
    BitmapListSetMaxWindow(b, 48);
  }
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  int resends = 0;
  for (int step = 0; step < 60000; ++step) {
    const uint32_t op = rnd(100);
    if (op < 70) {
      walking->resendDueValid = false;  // the twin walks every time
      const uint32_t a = BitmapListNextBlock(cached.p);
      const uint32_t b = BitmapListNextBlock(walking.p);
      ASSERT_EQ(a, b) << "step " << step;
      if (cached->resendBucket >= 0) ++resends;
      // Most offered blocks arrive.
      if (rnd(10) < 8)
        for (BitmapList* m : {cached.p, walking.p}) BitmapListSetBit(m, a);
    } else if (op < 85) {
      clk.now += rnd(60);
    } else if (op < 90) {
      const int rtt = int(rnd(400));
      for (BitmapList* m : {cached.p, walking.p}) BitmapUpdateRTMO(m, rtt);
    } else if (op < 95) {
      const uint32_t mark = rnd(blocks);
      for (BitmapList* m : {cached.p, walking.p}) BitmapListUpdateFirstIndex(m, mark);
    } else {
      const uint32_t first = rnd(blocks);
      const uint32_t last = first + rnd(20);
      for (BitmapList* m : {cached.p, walking.p}) BitmapListClearBlocks(m, first, last);
    }
  }
  EXPECT_GT(resends, 0);  // the run did reach retransmissions
}

TEST(NextBlock, FullWindowWithoutMissingBlockRepeatsFirstIncomplete) {
  FakeClock clk;
  Bm bm(CreateBitmapList(int64_t{1000} * kBs, 0, kBs, 0));
  bm->clock = [&] { return clk.now; };
  BitmapListSetMaxWindow(bm.p, 2);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(BitmapListNextBlock(bm.p), static_cast<uint32_t>(i));
  // Window of 2 bytes is full; the receiver holds blocks 8..15 only.
  for (uint32_t b = 8; b < 16; ++b) BitmapListSetBit(bm.p, b);
  EXPECT_EQ(BitmapListNextBlock(bm.p), 0u);
  EXPECT_EQ(BitmapListNextBlock(bm.p), 1u);
  for (uint32_t b = 0; b < 8; ++b) BitmapListSetBit(bm.p, b);
  // Now both bytes are held: the window moves on with new blocks.
  EXPECT_EQ(BitmapListNextBlock(bm.p), 16u);
}

TEST(NextBlock, NeverNamesABlockPastTheFile) {
  FakeClock clk;
  Bm bm(CreateBitmapList(int64_t{10} * kBs, 0, kBs, 0));
  bm->clock = [&] { return clk.now; };
  for (uint32_t b = 0; b < 10; ++b) BitmapListSetBit(bm.p, b);
  for (int i = 0; i < 30; ++i) EXPECT_LT(BitmapListNextBlock(bm.p), 10u);
}

// The receive path sets bits while the ack timer copies the bitmap and the
// sender picks blocks: every operation holds the lock for its whole run.
TEST(Bitmap, ConcurrentReceiverAckAndSenderKeepItConsistent) {
  const uint32_t blocks = 64000;  // 8000 bytes, 10 buckets
  Bm bm(CreateBitmapList(int64_t{blocks} * kBs, 0, kBs, 0));
  ASSERT_NE(bm.p, nullptr);
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    // Blocks arrive in two interleaved runs, so the bitmap has holes.
    for (uint32_t b = 0; b < blocks; b += 2) BitmapListSetBit(bm.p, b);
    for (uint32_t b = 1; b < blocks; b += 2) BitmapListSetBit(bm.p, b);
    done = true;
  });
  std::thread acker([&] {
    while (!done) {
      uint8_t* copy = nullptr;
      uint32_t off = 0;
      int n = BitmapListGetValidBitmap(bm.p, &copy, &off);
      if (n > 0) {
        EXPECT_EQ(off % 8, 0u);
        EXPECT_LE(off / 8 + static_cast<uint32_t>(n), blocks / 8);
      }
      delete[] copy;
      EXPECT_LE(BitmapListGetCount(bm.p), blocks);
    }
  });
  std::thread sender([&] {
    while (!done) EXPECT_LT(BitmapListNextBlock(bm.p), blocks);
  });
  receiver.join();
  acker.join();
  sender.join();
  EXPECT_TRUE(BitmapListCheckCompleted(bm.p));
  EXPECT_EQ(BitmapListGetCount(bm.p), blocks);
  EXPECT_EQ(BitmapListGetFirstBitIndex(bm.p), blocks);
}

// Resume files -----------------------------------------------------------

class ResumeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    StdStorageInfo info{};
    std::snprintf(info.path, sizeof(info.path), "%s", dir_.path().c_str());
    ops_ = std_storage_new(&info);
  }
  void TearDown() override { std_storage_free(ops_); }
  std::string RbmPath(const char* name) { return dir_.path() + "/." + name + ".rbm"; }
  std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void Write(const std::string& p, const std::string& d) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << d;
  }
  testing::TempDir dir_;
  StorageOps* ops_ = nullptr;
};

TEST_F(ResumeFile, SavesAndLoadsTheIncompleteTail) {
  Bm bm(CreateBitmapList(int64_t{10000} * kBs, 0, kBs, 0));
  for (uint32_t b = 0; b < 8000; ++b) BitmapListSetBit(bm.p, b);
  BitmapListSetBit(bm.p, 8005);
  ASSERT_EQ(SaveRBMFile(bm.p, ops_, "seg-1"), 0);
  std::string raw = Read(RbmPath("seg-1"));
  ASSERT_EQ(raw.size(), 37u);
  EXPECT_EQ(raw.substr(0, 4), std::string("RBM\x02", 4));

  Bm got(LoadRBMFile(ops_, "seg-1", int64_t{10000} * kBs, kBs));
  ASSERT_NE(got.p, nullptr);
  EXPECT_EQ(got->startOffset, int64_t{8000} * kBs);
  EXPECT_EQ(got->firstBlock, 8000u);
  EXPECT_EQ(got->bitsCount, 2000u);
  EXPECT_EQ(got->bitmapLen, 250u);
  EXPECT_EQ(got->heldCount, 1u);
  EXPECT_EQ(got->validBytes, int64_t{8008} * kBs);
  EXPECT_EQ(BitmapListCheckBit(got.p, 8005), 0);
  EXPECT_EQ(BitmapListCheckBit(got.p, 8004), 1);
  EXPECT_EQ(BitmapListCheckBit(got.p, 100), 0);  // before the start: held

  Bm matched(LoadRBMFileFor(ops_, "seg-1", int64_t{10000} * kBs, kBs));
  EXPECT_NE(matched.p, nullptr);
  EXPECT_EQ(DeleteRBMFile(ops_, "seg-1"), 0);
  EXPECT_EQ(LoadRBMFile(ops_, "seg-1", int64_t{10000} * kBs, kBs), nullptr);
}

TEST_F(ResumeFile, MismatchedFileOrBlockSizeIsDeleted) {
  struct {
    int64_t fileSize;
    uint32_t blockSize;
  } cases[] = {{int64_t{10001} * kBs, kBs}, {int64_t{10000} * kBs, 980}};
  for (auto& c : cases) {
    Bm bm(CreateBitmapList(int64_t{10000} * kBs, 0, kBs, 0));
    BitmapListSetBit(bm.p, 3);
    ASSERT_EQ(SaveRBMFile(bm.p, ops_, "seg-2"), 0);
    EXPECT_EQ(LoadRBMFileFor(ops_, "seg-2", c.fileSize, c.blockSize), nullptr);
    EXPECT_TRUE(Read(RbmPath("seg-2")).empty()) << "resume file not deleted";
  }
}

// Builds a valid version-2 file with the given fields, then lets the case
// damage it.
std::string MakeRbm(uint16_t bs, int64_t fsize, int64_t start, const std::string& bits) {
  std::string d(32, '\0');
  d[0] = 'R';
  d[1] = 'B';
  d[2] = 'M';
  d[3] = 2;
  uint32_t len = static_cast<uint32_t>(bits.size() + 24);
  for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<char>(len >> (24 - 8 * i));
  d[8] = static_cast<char>(bs >> 8);
  d[9] = static_cast<char>(bs);
  for (int i = 0; i < 8; ++i) d[16 + i] = static_cast<char>(fsize >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) d[24 + i] = static_cast<char>(start >> (56 - 8 * i));
  d += bits;
  uint32_t crc = ubex_crc32(d.data(), static_cast<int64_t>(d.size()));
  for (int i = 0; i < 4; ++i) d += static_cast<char>(crc >> (24 - 8 * i));
  return d;
}

TEST_F(ResumeFile, RefusesShortCorruptOrOversizedFiles) {
  const int64_t fsize = int64_t{64} * kBs;  // 8 bitmap bytes
  std::string good = MakeRbm(kBs, fsize, 0, "\xF0");
  Write(RbmPath("ok-1"), good);
  Bm ok(LoadRBMFile(ops_, "ok-1", fsize, kBs));
  ASSERT_NE(ok.p, nullptr);
  EXPECT_EQ(ok->heldCount, 4u);

  std::string badCrc = good;
  badCrc[32] ^= 1;
  // Length field off by one, with a CRC that matches the damaged bytes.
  std::string badLen = good.substr(0, good.size() - 4);
  badLen[7] ^= 1;
  uint32_t crc = ubex_crc32(badLen.data(), static_cast<int64_t>(badLen.size()));
  for (int i = 0; i < 4; ++i) badLen += static_cast<char>(crc >> (24 - 8 * i));
  std::string badVer = good;
  badVer[3] = 3;
  // Read as a get before the peer named the size (any file size, the
  // case's block size), so that each damage meets its own check.
  struct {
    const char* what;
    std::string data;
    uint32_t blockSize = kBs;
  } cases[] = {
      {"empty", ""},
      {"short", good.substr(0, 35)},
      {"header only", good.substr(0, 32)},
      {"bad crc", badCrc},
      {"bad length field", badLen},
      {"version 3", badVer},
      {"block size 0", MakeRbm(0, fsize, 0, ""), 0},
      {"file size 0", MakeRbm(kBs, 0, 0, "")},
      {"start beyond file", MakeRbm(kBs, fsize, fsize, "")},
      {"negative start", MakeRbm(kBs, fsize, -1, "")},
      {"more bytes than blocks", MakeRbm(kBs, fsize, 0, std::string(9, '\xFF'))},
      {"block numbers beyond 32 bits", MakeRbm(1, int64_t{1} << 33, (int64_t{1} << 33) - 8, ""), 1},
  };
  for (auto& c : cases) {
    Write(RbmPath("bad-1"), c.data);
    BitmapList* bm = LoadRBMFile(ops_, "bad-1", 0, c.blockSize);
    EXPECT_EQ(bm, nullptr) << c.what;
    DestroyBitmapList(bm);
  }
  BitmapList* ph = CreateBitmapList(0, 0, 1, 0);
  EXPECT_EQ(ParseRBMVer2(ph, reinterpret_cast<const uint8_t*>(badCrc.data()), badCrc.size(), fsize, kBs), UBEX_ERR_RBM_CRC);
  EXPECT_EQ(ParseRBMVer2(ph, reinterpret_cast<const uint8_t*>(badLen.data()), badLen.size(), fsize, kBs), UBEX_ERR_RBM_HEADER);
  EXPECT_EQ(ParseRBMVer2(ph, reinterpret_cast<const uint8_t*>(good.data()), 20, fsize, kBs), UBEX_ERR_RBM_HEADER);
  DestroyBitmapList(ph);
}

// A resume file is held to the segment it resumes: its block size and file
// size must be the segment's, so the bitmap it yields is the segment's
// (file size / block size bits) whatever the file declares. A refused file
// is deleted and the segment starts fresh.
TEST_F(ResumeFile, BoundByTheSegmentItResumes) {
  const int64_t fsize = int64_t{64} * kBs;  // 64 blocks: 8 bitmap bytes
  struct {
    const char* what;
    std::string data;
    bool accepted;
    uint32_t held;
  } cases[] = {
      {"matching, one byte stored", MakeRbm(kBs, fsize, 0, "\xF0"), true, 4},
      {"matching, whole bitmap stored", MakeRbm(kBs, fsize, 0, std::string(8, '\xFF')), true, 64},
      {"matching, from a later block", MakeRbm(kBs, fsize, 16 * kBs, "\xFF\x01"), true, 9},
      {"declared bitmap too long", MakeRbm(kBs, 2 * fsize, 0, "\xF0"), false, 0},
      {"declared bitmap too short", MakeRbm(kBs, fsize / 2, 0, "\xF0"), false, 0},
      {"declared bitmap one block short", MakeRbm(kBs, fsize - 1, 0, "\xF0"), false, 0},
      {"other block size", MakeRbm(980, fsize, 0, "\xF0"), false, 0},
      {"huge count, the segment's block size", MakeRbm(kBs, int64_t{0xFFFFFFF0} * kBs, 0, "\xF0"), false, 0},
      {"huge count, one-byte blocks", MakeRbm(1, int64_t{0xFFFFFFF0}, 0, "\xF0"), false, 0},
      {"more bytes stored than the segment's bitmap", MakeRbm(kBs, fsize, 0, std::string(9, '\xFF')), false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(RbmPath("seg-3"), c.data);
    BitmapList* ph = CreateBitmapList(0, 0, 1, 0);
    EXPECT_EQ(ParseRBMVer2(ph, reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), fsize, kBs),
              c.accepted ? 0 : UBEX_ERR_RBM_HEADER);
    DestroyBitmapList(ph);
    Bm bm(LoadRBMFileFor(ops_, "seg-3", fsize, kBs));
    EXPECT_EQ(bm.p != nullptr, c.accepted);
    if (bm.p) {
      EXPECT_EQ(bm->fileSize, fsize);
      EXPECT_LE(bm->bitmapLen, 8u);
      EXPECT_EQ(bm->heldCount, c.held);
      EXPECT_FALSE(Read(RbmPath("seg-3")).empty()) << "a used resume file stays until the transfer ends";
    } else {
      EXPECT_TRUE(Read(RbmPath("seg-3")).empty()) << "refused resume file not deleted";
    }
  }
}

TEST_F(ResumeFile, PrefixOnlySaveRoundsStartDownToABlock) {
  // The websocket back end saves a received byte count this way.
  Bm bm(CreateBitmapList(int64_t{100} * kBs, 0, kBs, 0));
  bm->startOffset = 5 * kBs + 17;
  ASSERT_EQ(SaveRBMFile(bm.p, ops_, "ws-1"), 0);
  Bm got(LoadRBMFile(ops_, "ws-1", int64_t{100} * kBs, kBs));
  ASSERT_NE(got.p, nullptr);
  EXPECT_EQ(got->startOffset, int64_t{5} * kBs);
  EXPECT_EQ(got->heldCount, 0u);
}

TEST(BitmapFilename, FitsOrRefuses) {
  char buf[16];
  EXPECT_EQ(GetBitmapFilename("seg-1", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, ".seg-1.rbm");
  EXPECT_EQ(GetBitmapFilename("0123456789", buf, sizeof(buf)), UBEX_ERR_INVALID);
  EXPECT_EQ(GetBitmapFilename("012345678", buf, sizeof(buf)), 0);
}

}  // namespace
}  // namespace tarni::ubex
