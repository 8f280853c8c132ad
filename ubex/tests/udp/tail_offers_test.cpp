// The sender's tail offers a missing block again only once its ack is
// overdue.
#include "ubex/tail_offers.h"

#include <gtest/gtest.h>

namespace {

using tarni::ubex::TailOffers;

TEST(UbexTailOffers, BlockIsDueOnlyOnceAnAckShouldHaveShownIt) {
  // Round trip 80 ms: the wait is 80 + 10 + 80 / 8 = 100 ms after an offer.
  constexpr uint32_t kRtt = 80;
  TailOffers o;
  o.Start(1000, 1999, 5000);  // blocks below 1000 were offered before 5000
  o.Offered(1500, 6000);
  o.Offered(20, 6000);  // a block lost long before, offered again at the tail
  struct Case {
    const char* what;
    uint32_t block, lastAck, now;
    bool due;
  };
  const Case cases[] = {
      {"just offered, no ack since", 1500, 5990, 6001, false},
      {"an ack came, but before the block could reach the receiver", 1500, 6099, 6100, false},
      {"an ack built after the block arrived", 1500, 6100, 6100, true},
      {"no ack at all for the fallback time", 1500, 5990, 6600, true},
      {"almost the fallback time", 1500, 5990, 6599, false},
      {"never offered since the start counts from the start", 1200, 5100, 5101, true},
      {"the start, no ack yet", 1200, 5050, 5060, false},
      {"below the kept blocks: from the start too", 10, 5100, 5101, true},
      {"below the kept blocks, offered at the tail: not again on the next pass", 20, 6099, 6100, false},
      {"below the kept blocks, offered at the tail: once its ack is overdue", 20, 6100, 6100, true},
      {"below the kept blocks, offered at the tail: the fallback", 20, 5990, 6600, true},
      {"past the last block: from the start", 2500, 5099, 5101, false},
  };
  for (const Case& c : cases) EXPECT_EQ(o.Due(c.block, c.lastAck, c.now, kRtt), c.due) << c.what;
}

// The entries of blocks below the kept ones go once they are past the
// fallback, where such a block is due whatever its entry says; the decisions
// are the same before and after.
TEST(UbexTailOffers, EarlyBlocksPastTheFallbackArePruned) {
  constexpr uint32_t kRtt = 80;  // fallback: 80 + 10 + 10 + 500 = 600 ms after an offer
  TailOffers o;
  o.Start(1000000, 1009999, 5000);
  const uint32_t n = uint32_t(TailOffers::kMinPruneEntries);
  for (uint32_t b = 0; b < n; ++b) o.Offered(b, 6000);  // lost long before, offered again at 6000
  o.Offered(n, 6400);                                    // and one offered later
  struct Case {
    uint32_t block, lastAck, now;
  };
  const Case cases[] = {{5, 6100, 6600}, {5, 6000, 6600}, {n, 6100, 6600}, {n, 6499, 6600}, {n, 6500, 6600}};
  bool before[5];
  for (int i = 0; i < 5; ++i) before[i] = o.Due(cases[i].block, cases[i].lastAck, cases[i].now, kRtt) ||
                                          o.Stale(cases[i].block, cases[i].now, kRtt);
  TailOffers early = o;
  early.Prune(6599, kRtt);
  EXPECT_EQ(early.EarlyEntries(), size_t(n) + 1) << "nothing is past the fallback yet";
  o.Prune(6600, kRtt);
  EXPECT_EQ(o.EarlyEntries(), 1u) << "only the block offered at 6400 is kept";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(o.Due(cases[i].block, cases[i].lastAck, cases[i].now, kRtt) ||
                  o.Stale(cases[i].block, cases[i].now, kRtt),
              before[i])
        << i;
  EXPECT_FALSE(o.Stale(n, 6600, kRtt)) << "the kept block still counts from its own offer";
}

TEST(UbexTailOffers, ClockWrapAndNotStarted) {
  TailOffers o;
  EXPECT_TRUE(o.Due(7, 0, 0, 50)) << "before the tail every block may go";
  // Times on a millisecond clock that wraps.
  o.Start(0, 9, 0xFFFFFF00u);
  o.Offered(3, 0xFFFFFFF0u);
  EXPECT_FALSE(o.Due(3, 0x00000010u, 0x00000010u, 50));  // 32 ms later
  EXPECT_TRUE(o.Due(3, 0x00000050u, 0x00000050u, 50));   // 96 ms later
}

TEST(UbexTailOffers, WindowCoversASecondAndTheRoundTrip) {
  EXPECT_EQ(TailOffers::WindowBlocks(0, 10, 992), TailOffers::kMinWindowBlocks);
  // 12.5 MB/s (100 Mbit/s), 200 ms: 1.2 s of 992-byte blocks.
  EXPECT_EQ(TailOffers::WindowBlocks(12500000, 200, 992), 12500000ull * 1200 / 1000 / 992);
  EXPECT_EQ(TailOffers::WindowBlocks(~0ull >> 20, 100, 992), TailOffers::kMaxWindowBlocks);
  EXPECT_EQ(TailOffers::WindowBlocks(12500000, 200, 0), TailOffers::kMinWindowBlocks);
}

}  // namespace

namespace {

using tarni::ubex::AckReadView;

// An ack's bitmap comes in parts: a view covers the blocks of the parts of
// one ack taken in one after the other from its first; a lost part leaves
// only what the first missing block says.
TEST(UbexTailOffers, AckViewCoversTheAcksPartsInOrder) {
  struct Step {
    const char* what;
    uint16_t ackNo, high;
    uint32_t firstMissing, partStart, partEnd;
    uint32_t covered;
  };
  const Step steps[] = {
      {"first part of ack 7", 7, 100, 1003, 1000, 7400, 7400},
      {"its second part", 7, 100, 1003, 7400, 13800, 13800},
      {"ack 8 starts over from its first part", 8, 180, 2000, 2000, 8400, 8400},
      {"ack 9's first part lost: its second part covers nothing", 9, 260, 2100, 8496, 14896, 2100},
      {"ack 9's third part after the lost one: still nothing", 9, 260, 2100, 14896, 21296, 2100},
      {"an ack without bits: everything below its first missing block", 10, 300, 30000, 30000, 30000, 30000},
  };
  AckReadView v;
  for (const Step& s : steps) {
    v = AckReadView::AfterPart(v, s.ackNo, s.high, s.firstMissing, s.partStart, s.partEnd);
    const AckReadView u = AckReadView::Unpack(v.Pack());
    EXPECT_TRUE(u.seen) << s.what;
    EXPECT_EQ(u.high, s.high) << s.what;
    EXPECT_EQ(u.coveredEnd, s.covered) << s.what;
    v = u;
  }
}

// A block is shown lost once the receiver read a later packet of its
// channel with the block still missing in the same ack's bitmap, and shown
// on its way while it had not read so far though more was sent after it.
TEST(UbexTailOffers, AckShowsBlocksLostOrOnTheirWay) {
  TailOffers o;
  o.Start(1000, 1999, 5000);
  o.Numbered(1500, 0, 65530, 70000);  // channel 0's packet 65530, its 70,000th
  o.Numbered(1501, 1, 10, 500);
  o.Offered(1500, 6000);
  o.Offered(20, 6000);
  o.Numbered(20, 0, 65530, 70000);  // below the kept blocks, its offer at the tail
  struct Case {
    const char* what;
    uint32_t block;
    bool seen;
    uint16_t high;
    uint32_t covered, sent0;
    TailOffers::Shown shown;
  };
  using S = TailOffers::Shown;
  const Case cases[] = {
      {"read past it across the wrap", 1500, true, 4, 2000, 70100, S::kLost},
      {"read up to it only: the block arrived or is the one being read", 1500, true, 65530, 2000, 70100,
       S::kInFlight},
      {"not read so far with more sent after it", 1500, true, 65500, 2000, 70100, S::kInFlight},
      {"not read so far, nothing sent after it", 1500, true, 65500, 2000, 70001, S::kUnknown},
      {"the ack's bitmap did not cover it", 1500, true, 4, 1500, 70100, S::kUnknown},
      {"no ack seen", 1500, false, 4, 2000, 70100, S::kUnknown},
      {"half the sequence circle sent since: the numbers no longer compare", 1500, true, 4, 2000, 70000 + 0x8000,
       S::kUnknown},
      {"never numbered", 1600, true, 4, 2000, 70100, S::kUnknown},
      {"outside the kept blocks", 2500, true, 4, 3000, 70100, S::kUnknown},
      {"below the kept blocks, read past its offer at the tail", 20, true, 4, 2000, 70100, S::kLost},
      {"below the kept blocks, its offer at the tail on its way", 20, true, 65500, 2000, 70100, S::kInFlight},
      {"below the kept blocks, never offered at the tail", 30, true, 4, 2000, 70100, S::kUnknown},
  };
  for (const Case& c : cases) {
    AckReadView views[2];
    views[0].seen = c.seen;
    views[0].high = c.high;
    views[0].coveredEnd = c.covered;
    const uint32_t sent[2] = {c.sent0, 600};
    EXPECT_EQ(o.AckShows(c.block, views, sent, 2), c.shown) << c.what;
  }
  // A channel beyond those in use tells nothing.
  AckReadView views[1];
  const uint32_t sent[1] = {70100};
  EXPECT_EQ(o.AckShows(1501, views, sent, 1), TailOffers::Shown::kUnknown);
  // The fallback holds for a block on its way too: 100 ms wait + 500 ms.
  EXPECT_FALSE(o.Stale(1500, 6599, 80));
  EXPECT_TRUE(o.Stale(1500, 6600, 80));
}

}  // namespace
