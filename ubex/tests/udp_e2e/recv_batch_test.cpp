// The receive path a batch at a time: a batch of data packets leaves the
// same statistics, bitmap, counters and file as the same packets one by
// one; the bitmap's batch look-up stores a block that comes twice once; the
// I/O buffer's batch write stores what single writes store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ubex/bitmap.h"
#include "ubex/iobuffer.h"
#include "ubex/message.h"
#include "ubex/storage.h"
#include "ubex/tests/udp_e2e/e2e_util.h"
#include "ubex/v2_impl.h"
#include "utils/testing/test_env.h"

namespace {

using namespace tarni::ubex;
using tarni::testing::TempDir;

constexpr int kBs = 992;
constexpr int kBlocks = 40;
constexpr int64_t kFileSize = int64_t{kBs} * kBlocks - 100;  // the last block is short

int BlockLen(uint32_t block) { return block + 1 == kBlocks ? kBs - 100 : kBs; }

std::vector<uint8_t> Payload(uint32_t block, int len) {
  std::vector<uint8_t> p(static_cast<size_t>(len));
  for (int i = 0; i < len; ++i) p[size_t(i)] = uint8_t(block * 7 + i);
  return p;
}

// An upload's receiving session writing into dir/name.
struct Receiver {
  Receiver(const std::string& dir, const char* name) : ops(e2e::Storage(dir)), s(CreateSession(1)) {
    s->method = 1;
    s->blockSize = kBs;
    s->fileSize = kFileSize;
    std::snprintf(s->fileName, sizeof s->fileName, "%s", name);
    s->storage = *ops;
    s->bitmap = CreateBitmapList(kFileSize, 0, kBs, 0);
    EXPECT_GE(ops->Create(name, kFileSize, 0, ops->pPrivData), 0);
    s->ioBuffer.store(CreateIOBuffer(name, kIOModeWrite, RecvStagingBytes(s), &s->storage, kFileSize));
    EXPECT_NE(s->ioBuffer.load(), nullptr);
    AppendAckRec(&s->ackRing, 5, 10);  // the ack an echo of 5 answers, sent at ms 10
  }
  ~Receiver() {
    _ubex_close(s);
    std_storage_free(ops);
  }
  StorageOps* ops;
  Session* s;
};

struct Pkt {
  uint32_t block;
  int len;        // payload bytes (a wrong length is no data of the file)
  uint16_t seq;   // channel and session number
  uint32_t sendTime;
  int echo;       // ack number echoed, -1 none
};

TEST(UbexRecvBatch, BatchLeavesWhatPacketsOneByOneLeave) {
  // In order, a block twice, a jump forward, late blocks, a wrong length,
  // the short last block, a repeat of a held block, echoes known and not.
  const std::vector<Pkt> pkts = {
      {0, kBs, 0, 100, -1},  {1, kBs, 1, 100, 5},  {2, kBs, 2, 101, -1},     {2, kBs, 3, 101, -1},
      {6, kBs, 7, 102, 5},   {3, kBs, 4, 101, -1}, {4, kBs - 1, 5, 102, -1}, {4, kBs, 8, 103, 9},
      {39, kBs - 100, 9, 103, -1}, {1, kBs, 10, 104, 5}, {12, kBs, 11, 104, -1}, {5, kBs, 12, 105, 9},
  };
  TempDir one, batch;
  Receiver a(one.path(), "seg-1");
  Receiver b(batch.path(), "seg-1");
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<DataPacket> dp;
  for (const Pkt& p : pkts) payloads.push_back(Payload(p.block, p.len));
  for (size_t i = 0; i < pkts.size(); ++i) {
    const Pkt& p = pkts[i];
    PacketHeader h;
    h.channels = 0x00;
    h.chanSeq = p.seq;
    h.sessSeq = p.seq;
    h.sendTime = p.sendTime;
    h.sessId = a.s->sessId;
    h.blockNo = p.block;
    h.payloadLen = uint16_t(p.len);
    h.chanRate = 1000000;
    if (p.echo >= 0) {
      h.b1 |= 0x80;
      h.ackEcho = uint16_t(p.echo);
    }
    UbexProcessPacket(a.s, h, payloads[i].data(), p.len, 50);
    dp.push_back({h, payloads[i].data(), p.len});
  }
  UbexProcessPackets(b.s, dp.data(), int(dp.size()), 50);

  const Channel& ca = a.s->channels[0];
  const Channel& cb = b.s->channels[0];
  EXPECT_EQ(cb.winPackets, ca.winPackets);
  EXPECT_EQ(cb.winBytes, ca.winBytes);
  EXPECT_EQ(cb.winLoss, ca.winLoss);
  EXPECT_EQ(cb.winJitterSum, ca.winJitterSum);
  EXPECT_EQ(cb.highSeq, ca.highSeq);
  EXPECT_EQ(cb.rtt, ca.rtt);
  EXPECT_EQ(ca.rtt, 40u);  // 50 - 10: the known echo's ack
  EXPECT_EQ(cb.lastArrival, ca.lastArrival);
  EXPECT_EQ(b.s->peerSeqHigh.load(), a.s->peerSeqHigh.load());
  EXPECT_EQ(b.s->lostPackets.load(), a.s->lostPackets.load());
  EXPECT_EQ(b.s->trafficBytes.load(), a.s->trafficBytes.load());
  EXPECT_EQ(b.s->payloadBytes.load(), a.s->payloadBytes.load());
  // Blocks 0-6, 12 and 39 once each.
  EXPECT_EQ(a.s->payloadBytes.load(), int64_t{8} * kBs + kBs - 100);
  EXPECT_EQ(BitmapListGetCount(b.s->bitmap), BitmapListGetCount(a.s->bitmap));
  EXPECT_EQ(BitmapListGetCount(a.s->bitmap), 9u);
  EXPECT_EQ(BitmapListGetFirstBitIndex(b.s->bitmap), BitmapListGetFirstBitIndex(a.s->bitmap));
  ASSERT_EQ(IOBufferFinish(a.s->ioBuffer), 0);
  ASSERT_EQ(IOBufferFinish(b.s->ioBuffer), 0);
  const std::string fa = e2e::ReadAll(one.path() + "/seg-1");
  const std::string fb = e2e::ReadAll(batch.path() + "/seg-1");
  ASSERT_EQ(fa.size(), size_t(kFileSize));
  EXPECT_TRUE(fa == fb);
  for (uint32_t blk : {0u, 3u, 6u, 39u}) {
    const std::vector<uint8_t> want = Payload(blk, BlockLen(blk));
    EXPECT_EQ(std::memcmp(fb.data() + size_t(blk) * kBs, want.data(), want.size()), 0) << blk;
  }
}

// A batch into a receiver whose file is not open yet stores nothing and
// holds nothing: the sender repeats it.
TEST(UbexRecvBatch, NothingHeldBeforeTheFileIsOpen) {
  TempDir dir;
  Receiver r(dir.path(), "seg-2");
  DestroyIOBuffer(r.s->ioBuffer.exchange(nullptr));
  PacketHeader h;
  h.sessId = r.s->sessId;
  std::vector<uint8_t> p = Payload(0, kBs);
  std::vector<DataPacket> dp;
  for (uint32_t blk = 0; blk < 3; ++blk) {
    h.blockNo = blk;
    h.chanSeq = h.sessSeq = uint16_t(blk);
    dp.push_back({h, p.data(), kBs});
  }
  UbexProcessPackets(r.s, dp.data(), int(dp.size()), 7);
  EXPECT_EQ(BitmapListGetCount(r.s->bitmap), 0u);
  EXPECT_EQ(r.s->payloadBytes.load(), 0);
  EXPECT_EQ(r.s->trafficBytes.load(), 3 * kBs);
  EXPECT_EQ(r.s->channels[0].winPackets, 3u);
}

TEST(UbexBitmapBatch, CheckMarksEachMissingBlockOnceAndChangesNothing) {
  struct Case {
    const char* label;
    std::vector<uint32_t> held;
    std::vector<uint32_t> blocks;
    std::vector<uint8_t> missing;
  };
  const std::vector<Case> cases = {
      {"all missing", {}, {0, 1, 2}, {1, 1, 1}},
      {"held ones", {1}, {0, 1, 2}, {1, 0, 1}},
      {"twice in the batch", {}, {3, 3, 4, 3}, {1, 0, 1, 0}},
      {"outside the bitmap", {}, {99, 100, 7}, {1, 0, 1}},
      {"empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    BitmapList* bm = CreateBitmapList(int64_t{100} * kBs, 0, kBs, 0);
    ASSERT_NE(bm, nullptr);
    for (uint32_t h : c.held) BitmapListSetBit(bm, h);
    std::vector<uint8_t> missing(c.blocks.size(), 9);
    const int n = BitmapListCheckBits(bm, c.blocks.data(), int(c.blocks.size()), missing.data());
    EXPECT_EQ(missing, c.missing) << c.label;
    int ones = 0;
    for (uint8_t m : c.missing) ones += m;
    EXPECT_EQ(n, ones) << c.label;
    EXPECT_EQ(BitmapListGetCount(bm), uint32_t(c.held.size())) << c.label;
    for (uint32_t blk : c.blocks) {
      if (blk >= 100) continue;
      EXPECT_EQ(BitmapListCheckBit(bm, blk), std::count(c.held.begin(), c.held.end(), blk) ? 0 : 1)
          << c.label;
    }
    // Setting the ones found missing holds exactly those.
    EXPECT_EQ(BitmapListSetBits(bm, c.blocks.data(), int(c.blocks.size()), missing.data()), n) << c.label;
    EXPECT_EQ(BitmapListGetCount(bm), uint32_t(c.held.size() + size_t(n))) << c.label;
    DestroyBitmapList(bm);
  }
  // The first incomplete byte moves past a run set in one call.
  BitmapList* bm = CreateBitmapList(int64_t{100} * kBs, 0, kBs, 0);
  std::vector<uint32_t> run;
  for (uint32_t i = 0; i < 27; ++i) run.push_back(i);
  EXPECT_EQ(BitmapListSetBits(bm, run.data(), int(run.size()), nullptr), 27);
  EXPECT_EQ(BitmapListGetFirstBitIndex(bm), 24u);
  DestroyBitmapList(bm);
}

// The same pieces through single writes and through batch writes (a small
// backlog limit, so batches wait for room midway) make the same file; a
// refused piece ends the batch with the single write's result.
TEST(UbexIOBufferBatch, BatchWritesStoreWhatSingleWritesStore) {
  constexpr int kStage = 8 * kBs + 1;
  std::vector<IOPiece> pieces;
  std::vector<std::vector<uint8_t>> data;
  const uint32_t order[] = {0, 1, 2, 3, 9, 10, 4, 5, 11, 30, 31, 2, 12, 13, 14, 15, 16, 17, 18, 19, 20, 6, 7, 8};
  for (uint32_t blk : order) data.push_back(Payload(blk, kBs));
  for (size_t i = 0; i < data.size(); ++i) pieces.push_back({int64_t(order[i]) * kBs, data[i].data(), kBs});
  pieces.push_back({int64_t{21} * kBs, data[0].data(), 3 * kStage});  // larger than the staging block

  std::vector<uint8_t> big(size_t(3 * kStage), 0x33);
  pieces.back().data = big.data();
  TempDir one, batch;
  StorageOps* oa = e2e::Storage(one.path());
  StorageOps* ob = e2e::Storage(batch.path());
  ASSERT_GE(oa->Create("seg-3", 0, 0, oa->pPrivData), 0);
  ASSERT_GE(ob->Create("seg-3", 0, 0, ob->pPrivData), 0);
  IOBuffer* a = CreateIOBuffer("seg-3", kIOModeWrite, kStage, oa, 0);
  IOBuffer* b = CreateIOBuffer("seg-3", kIOModeWrite, kStage, ob, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  IOBufferSetBacklogLimit(b, 4 * kBs);
  for (const IOPiece& p : pieces) ASSERT_EQ(IOBufferWriteAt(a, p.offset, p.data, p.len), p.len);
  int err = 0;
  for (size_t at = 0; at < pieces.size(); at += 7) {
    const int n = int(std::min<size_t>(7, pieces.size() - at));
    ASSERT_EQ(IOBufferWriteBatch(b, pieces.data() + at, n, &err), n);
    EXPECT_EQ(err, 0);
  }
  // A piece without data ends the batch where it stands.
  IOPiece bad[3] = {{int64_t{40} * kBs, data[1].data(), kBs}, {int64_t{41} * kBs, nullptr, kBs},
                    {int64_t{42} * kBs, data[2].data(), kBs}};
  EXPECT_EQ(IOBufferWriteBatch(b, bad, 3, &err), 1);
  EXPECT_EQ(err, UBEX_ERR_INVALID);
  ASSERT_EQ(IOBufferWriteAt(a, bad[0].offset, bad[0].data, kBs), kBs);
  ASSERT_EQ(DestroyIOBuffer(a), 0);
  ASSERT_EQ(DestroyIOBuffer(b), 0);
  const std::string fa = e2e::ReadAll(one.path() + "/seg-3");
  const std::string fb = e2e::ReadAll(batch.path() + "/seg-3");
  EXPECT_EQ(fa.size(), size_t(21) * kBs + size_t(3) * kStage);
  EXPECT_TRUE(fa == fb);
  std_storage_free(oa);
  std_storage_free(ob);
}

}  // namespace
