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
      {"past the last block: from the start", 2500, 5099, 5101, false},
  };
  for (const Case& c : cases) EXPECT_EQ(o.Due(c.block, c.lastAck, c.now, kRtt), c.due) << c.what;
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
