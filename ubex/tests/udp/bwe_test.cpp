#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ubex/ratecontroll.h"
#include "ubex/v2_impl.h"

namespace tarni::ubex {
namespace {

StatSample S(uint32_t t, int64_t send, int64_t recv, int loss) {
  StatSample s;
  s.time = t;
  s.sendRate = send;
  s.recvRate = recv;
  s.loss = loss;
  return s;
}

// Simulated pacing clock: the token thread's steps are 1 ms apart plus a
// deterministic jitter of up to 0.4 ms, as a loaded machine wakes it.
struct PacedChannel {
  PacedChannel(uint32_t rate, int block) : blockSize(block) {
    c.status.store(kChanActive);
    c.sendRate.store(rate);
  }
  // Runs the refill for us microseconds of clock; returns tokens earned.
  uint64_t Run(int64_t us, int32_t maxRate = 0) {
    uint64_t tokens = 0;
    const int64_t end = now + us;
    while (now < end) {
      lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
      now = std::min(end, now + 1000 + int64_t((lcg >> 33) % 400));
      tokens += RefillChannel(c, now, maxRate, blockSize);
    }
    return tokens;
  }
  Channel c;
  int blockSize;
  int64_t now = 0;
  uint64_t lcg = 1;
};

// The earned rate is the asked rate: the fraction of a token's interval is
// carried, never truncated to whole microseconds (which ran 2-13 % fast).
TEST(UbexPacing, EarnedRateMatchesAskedRateAcrossTheRange) {
  const uint64_t bitRates[] = {10000000ull, 100000000ull, 1000000000ull, 2500000000ull, 5000000000ull};
  for (int block : {992, 1316, 980}) {
    for (uint64_t bits : bitRates) {
      const uint32_t rate = uint32_t(bits / 8);
      PacedChannel p(rate, block);
      const int64_t us = 10000000;  // 10 s of clock
      const double got = double(p.Run(us)) * block * 1e6 / double(us);
      EXPECT_NEAR(got / rate, 1.0, 0.01) << "rate " << bits << " block " << block;
      // Exact to within one token over the run.
      EXPECT_LE(std::abs(got - double(rate)), double(block) * 1e6 / double(us) + 1) << bits;
    }
  }
}

// A sender that took no tokens for a while (the tail's wait for an ack, a
// full socket) finds at most 10 ms of its rate waiting, at least two runs'
// worth, and the earned rate is the same; tokens taken meanwhile are never
// given back by the cap, and one late refill adds all it earned.
TEST(UbexPacing, TokenBacklogIsCappedAfterAPause) {
  struct Case {
    const char* what;
    uint32_t rate;  // B/s
    int block;
    int64_t pauseUs;
    int32_t held;  // tokens held after the pause
  };
  const Case cases[] = {
      {"100 Mbit/s, 300 ms untouched: 10 ms of it", 12500000, 1316, 300000, 128},
      {"10 Gbit/s, 300 ms untouched: 10 ms of it", 1250000000, 1316, 300000, 9498},
      {"10 Gbit/s, 5 ms untouched: below the cap", 1250000000, 1316, 5000, 4749},
      {"42 Mbit/s, 1 s untouched: two runs", 5242880, 992, 1000000, kMinTokenBacklog},
  };
  for (const Case& k : cases) {
    PacedChannel p(k.rate, k.block);
    const uint64_t earned = p.Run(k.pauseUs);
    EXPECT_EQ(p.c.tokens.load(), k.held) << k.what;
    EXPECT_NEAR(double(earned), double(k.rate) * double(k.pauseUs) / 1e6 / k.block, 2.0) << k.what;
  }
  // Above the cap (a rate cut since) the backlog is left as it is, and what
  // the sender took meanwhile stays taken.
  PacedChannel p(12500000, 1316);
  p.c.tokens.store(1000);
  p.Run(5000);
  EXPECT_EQ(p.c.tokens.load(), 1000);
  p.c.tokens.store(-3);
  const uint64_t e = p.Run(1000);
  EXPECT_EQ(p.c.tokens.load(), -3 + int32_t(e));
  // A refill that came late (the token thread held 50 ms on a loaded host)
  // adds all it earned to a sender that kept taking: the rate is kept.
  p.c.tokens.store(0);
  p.now += 50000;
  const uint32_t late = RefillChannel(p.c, p.now, 0, 1316);
  EXPECT_GE(late, 474u);  // 50 ms of 12.5 MB/s in 1316-byte blocks
  EXPECT_EQ(p.c.tokens.load(), int32_t(late));
}

TEST(UbexPacing, RefillEdges) {
  // 5242880 B/s, 992-byte blocks: about 5 tokens per millisecond, and one
  // second earns 5285 tokens (5242880 / 992), not 5291 (1e6 / 189 us).
  {
    Channel c;
    c.status.store(kChanActive);
    c.sendRate.store(5242880);
    EXPECT_EQ(RefillChannel(c, 1000, 0, 992), 5u);
    uint64_t total = 5;
    for (int64_t t = 2000; t <= 1000000; t += 1000) total += RefillChannel(c, t, 0, 992);
    EXPECT_EQ(total, 5285u);
    // None were taken: the channel holds its cap, not the second's worth.
    EXPECT_EQ(c.tokens.load(), TokenBacklogCap(5242880, 992));
  }
  // Nothing earned: the credit keeps the part earned so far.
  {
    uint64_t credit = 0;
    EXPECT_EQ(TokensEarned(100, 5242880, 992, &credit), 0u);
    EXPECT_EQ(credit, 100u * 5242880u);
    EXPECT_EQ(TokensEarned(100, 5242880, 992, &credit), 1u);
    EXPECT_EQ(TokensEarned(0, 0, 992, &credit), 0u);
    EXPECT_EQ(TokensEarned(1000, 1000, 0, &credit), 0u);
  }
  // A stalled thread earns at most one second's worth at once.
  {
    uint64_t credit = 0;
    EXPECT_EQ(TokensEarned(60000000, 992000, 992, &credit), 1000000u / 1000u);
  }
  // maxRate paces below the send rate; an inactive or rateless channel earns
  // nothing and keeps no credit.
  {
    PacedChannel p(100000000, 1000);
    EXPECT_NEAR(double(p.Run(1000000, 1000000)), 1000.0, 1.0);
    p.c.status.store(kChanBroken);
    EXPECT_EQ(p.Run(1000000), 0u);
    EXPECT_EQ(p.c.refillCredit, 0u);
    p.c.status.store(kChanActive);
    p.c.sendRate.store(0);
    EXPECT_EQ(p.Run(1000000), 0u);
  }
}

TEST(UbexPacing, MaxRateCapsPacingNotSendRate) {
  EXPECT_EQ(PacingRate(1000000, 500000), 500000u);
  EXPECT_EQ(PacingRate(1000000, 0), 1000000u);
  EXPECT_EQ(PacingRate(1000000, -5), 1000000u);
  EXPECT_EQ(PacingRate(100, 500000), 100u);
}

TEST(UbexPacing, Saturation) {
  EXPECT_EQ(SatU32(int64_t(1) << 40), 0xFFFFFFFFu);
  EXPECT_EQ(SatU32(-3), 0u);
  EXPECT_EQ(SatI32(int64_t(1) << 40), 0x7FFFFFFF);
  EXPECT_EQ(SatI32(5), 5);
}

TEST(UbexBwe, LossAndCorrectedRate) {
  EXPECT_EQ(LossPermille(0, 0), 0);
  EXPECT_EQ(LossPermille(1, 999), 1);
  EXPECT_EQ(LossPermille(10, 0), 1000);
  EXPECT_EQ(LossCorrectedRate(1000, 500), 2000);
  EXPECT_EQ(LossCorrectedRate(0, 1000), 0);     // no division by zero
  EXPECT_EQ(LossCorrectedRate(5, 1000), 5000);
}

TEST(UbexBwe, FirstSample) {
  struct Case { int loss; int64_t want; } cases[] = {
      {0, 2000000}, {50, 1500000}, {51, 1250000}, {600, 1250000}, {601, 1000000}};
  for (auto& c : cases) {
    Bwe b;
    b.PushStatSample(S(1000, 1000000, 1000000, c.loss));
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), c.want) << c.loss;
    EXPECT_EQ(b.state(), kBweConverging);
  }
  // After heavy loss the next step restarts from the max receive rate and,
  // with every send rate close to it, moves to tuning: at max rxr, since the
  // window lost a tenth (not max rxr plus the lowest loss).
  Bwe b;
  b.PushStatSample(S(1000, 1000000, 1000000, 700));
  b.EstimateBandwidth();
  b.PushStatSample(S(2000, 1050000, 900000, 100));
  b.EstimateBandwidth();
  EXPECT_EQ(b.state(), kBweTuning);
  EXPECT_EQ(b.estimate(), 1000000);
  Bwe c;
  c.PushStatSample(S(1000, 1000000, 1000000, 700));
  c.EstimateBandwidth();
  c.PushStatSample(S(2000, 1050000, 1050000, 20));
  c.EstimateBandwidth();
  EXPECT_EQ(c.state(), kBweTuning);
  EXPECT_EQ(c.estimate(), 1050000 * 1020 / 1000);
}

TEST(UbexBwe, SixtyFifthSampleDropsFirstButMaxRemembers) {
  Bwe b;
  b.PushStatSample(S(0, 1, 9000000, 0));
  for (int i = 1; i <= 64; ++i) b.PushStatSample(S(uint32_t(i), 1, 100, 0));
  EXPECT_EQ(b.sampleCount(), 64);
  EXPECT_EQ(b.sample(0).time, 1u);
  EXPECT_EQ(b.sample(63).time, 64u);
  EXPECT_EQ(b.maxRecvRate(), 9000000);
}

TEST(UbexBwe, ConvergingDoublesThenSettlesInBalancing) {
  Bwe b;
  uint32_t t = 1000;
  // The sender keeps offering 1 MB/s and it all arrives.
  b.PushStatSample(S(t, 1000000, 1000000, 0));
  b.EstimateBandwidth();
  EXPECT_EQ(b.estimate(), 2000000);
  int steps = 0;
  while (b.state() == kBweConverging && steps < 20) {
    t += 1000;
    b.PushStatSample(S(t, 1000000, 1000000, 0));
    b.EstimateBandwidth();
    ++steps;
  }
  EXPECT_EQ(b.state(), kBweBalancing);
  // 2M -> 4M (one doubling), then five steps at 4x: balancing at max rxr.
  EXPECT_EQ(steps, 6);
  EXPECT_EQ(b.estimate(), 1000000);
}

TEST(UbexBwe, TuningSubStep0) {
  struct Case { int loss; int64_t want; int sub; } cases[] = {{3, 1100000, 1}, {4, 500000, 2}};
  for (auto& c : cases) {
    Bwe b;
    b.ForceState(kBweTuning, 1000000, 0);
    b.PushStatSample(S(0, 100000, 100000, 0));
    b.PushStatSample(S(3000, 100000, 100000, c.loss));
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), c.want) << c.loss;
    EXPECT_EQ(b.subStep(), c.sub);
  }
}

TEST(UbexBwe, TuningSubStep2Steps) {
  struct Case { int64_t est; int64_t want; } cases[] = {
      {6400050, 6400050 - 128000}, {6400049, 6400049 - 32000}, {64000, 64000}};
  for (auto& c : cases) {
    Bwe b;
    b.ForceState(kBweTuning, c.est, 2);
    b.PushStatSample(S(0, 1, 1, 0));
    b.PushStatSample(S(3000, 1, 1, 10));
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), c.want) << c.est;
    EXPECT_EQ(b.state(), kBweBalancing);
  }
}

// Tuning after a step up (sub-step 1), newest sample 3 s after the last step.
TEST(UbexBwe, TuningSubStep1) {
  struct Case {
    const char* what;
    int loss;
    int64_t send, recv, est;
    int64_t want;
    int state;
  } cases[] = {
      {"no loss, sender keeps up: up again", 3, 1000000, 1000000, 1100000, 1210000, kBweTuning},
      {"no loss, sender not driven: up again", 0, 0, 0, 1000000, 1100000, kBweTuning},
      {"no loss, estimate well above sender: take its receive rate", 3, 1000000, 900000, 1400000, 900000,
       kBweBalancing},
      {"no loss, estimate far above sender: two thirds", 0, 1000000, 900000, 1800000, 1200000, kBweBalancing},
      {"loss: down by a tenth", 4, 1000000, 990000, 1000000, 900000, kBweBalancing},
  };
  for (auto& c : cases) {
    Bwe b;
    b.ForceState(kBweTuning, c.est, 1);
    b.PushStatSample(S(0, 1, 1, 0));
    b.PushStatSample(S(3000, c.send, c.recv, c.loss));
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), c.want) << c.what;
    EXPECT_EQ(b.state(), c.state) << c.what;
    // Less than 3 s later nothing moves without loss (a step up that meets
    // loss is taken back at once: UbexBwe.StepUpThatMeetsLossEndsAtOnce),
    // nor in balancing with a loss its hold gates (more than a few per cent
    // brings the estimate down to what arrived at once:
    // UbexBwe.ShallowQueueLossDoesNotKeepTheRateAboveTheLink).
    const int64_t before = b.estimate();
    b.PushStatSample(S(5999, c.send, c.recv, b.state() == kBweTuning ? 3 : Bwe::kFullPathLoss));
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), before) << c.what;
  }
}

// Balancing: each sub-step, with the hold it sets.
TEST(UbexBwe, BalancingSteps) {
  struct Case {
    const char* what;
    int sub;
    int loss;
    int64_t send, recv, est;
    int64_t want;
    int wantSub;
    uint32_t wantHold;
  } cases[] = {
      {"steady, no loss: probe up", 0, 2, 1000000, 1000000, 1000000, 1100000, 1, 3000},
      {"steady, normal loss: keep", 0, 30, 1000000, 970000, 1000000, 1000000, 0, 10000},
      {"steady, heavy loss: take receive rate", 0, 601, 1000000, 399000, 1000000, 399000, 2, 20000},
      {"after a step up, sender silent: halve", 1, 0, 0, 0, 1000000, 500000, 2, 3000},
      {"after a step up, sender slow: halve", 1, 0, 300000, 300000, 1000000, 500000, 2, 3000},
      {"after a step up, still keeping up: up again", 1, 0, 1000000, 1000000, 1100000, 1210000, 1, 10000},
      {"after a step up, loss: back to the receive rate less a step", 1, 10, 1000000, 990000, 1100000,
       990000 - 32000, 0, 300000},
      {"after a step up, no loss but the sender lags: its send rate less a step", 1, 0, 800000, 800000,
       1100000, 800000 - 32000, 0, 300000},
      {"after a step up, no loss, sender far behind: two thirds less a step", 1, 0, 600000, 600000, 1100000,
       1100000 * 2 / 3 - 32000, 0, 300000},
  };
  for (auto& c : cases) {
    Bwe b;
    b.ForceState(kBweBalancing, c.est, c.sub);
    b.PushStatSample(S(0, 1, 1, 0));
    b.PushStatSample(S(10000, c.send, c.recv, c.loss));
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), c.want) << c.what;
    EXPECT_EQ(b.subStep(), c.wantSub) << c.what;
    EXPECT_EQ(b.hold(), c.wantHold) << c.what;
    EXPECT_EQ(b.state(), kBweBalancing) << c.what;
  }
  // A full cycle on one estimator: probe up, overshoot into loss, step down,
  // and return to the reference estimate once the loss is gone; the holds
  // gate every step.
  Bwe b;
  uint32_t t = 1000;
  b.PushStatSample(S(t, 1000000, 1000000, 0));
  b.EstimateBandwidth();
  while (b.state() == kBweConverging) {
    t += 1000;
    b.PushStatSample(S(t, 1000000, 1000000, 0));
    b.EstimateBandwidth();
  }
  ASSERT_EQ(b.state(), kBweBalancing);
  const int64_t ref = b.estimate();
  t += 9999;  // within the 10 s hold: nothing
  b.PushStatSample(S(t, 1000000, 1000000, 0));
  b.EstimateBandwidth();
  EXPECT_EQ(b.estimate(), ref);
  t += 1;
  b.PushStatSample(S(t, 1000000, 1000000, 0));
  b.EstimateBandwidth();
  EXPECT_EQ(b.estimate(), int64_t(double(ref) * 1.1));
  t += 3000;  // loss on the probe: back to what arrived less a step, hold 300 s
  b.PushStatSample(S(t, 1100000, 300000, 700));
  b.EstimateBandwidth();
  EXPECT_EQ(b.estimate(), 300000 - 32000);
  EXPECT_EQ(b.subStep(), 0);
  EXPECT_EQ(b.hold(), 300000u);
  t += 299999;
  b.PushStatSample(S(t, 1000000, 300000, 700));
  b.EstimateBandwidth();
  EXPECT_EQ(b.estimate(), 300000 - 32000);
  t += 1;  // heavy loss: take the receive rate, hold 20 s
  b.PushStatSample(S(t, 1000000, 300000, 700));
  b.EstimateBandwidth();
  EXPECT_EQ(b.estimate(), 300000);
  EXPECT_EQ(b.subStep(), 2);
  EXPECT_EQ(b.hold(), 20000u);
  t += 20000;  // the loss is gone: back to the reference estimate
  b.PushStatSample(S(t, 300000, 300000, 0));
  b.EstimateBandwidth();
  EXPECT_EQ(b.subStep(), 0);
  EXPECT_EQ(b.estimate(), ref);
  EXPECT_EQ(b.hold(), 10000u);
}

// Heavy loss while converging: the offered rate rose by far more than what
// arrived, so the estimator steps down from the best receive rate and moves to
// tuning once the sender has come down near it.
TEST(UbexBwe, HeavyLossDescent) {
  Bwe b;
  b.PushStatSample(S(1000, 1000000, 1000000, 0));
  b.EstimateBandwidth();
  EXPECT_EQ(b.estimate(), 2000000);
  // Offered 2 MB/s, 1.1 MB/s arrived: 90 % of the extra was lost.
  b.PushStatSample(S(2000, 2000000, 1100000, 450));
  b.EstimateBandwidth();
  // The flag is set and the step ends at max rxr: no doubling past the
  // ceiling it has just found.
  EXPECT_EQ(b.estimate(), 1100000);
  EXPECT_EQ(b.state(), kBweConverging);
  // Next step restarts from max rxr; the lowest send rate (1 MB/s) is within
  // 110 % of it: tuning at max rxr plus the lowest loss (0).
  b.PushStatSample(S(3000, 1500000, 1100000, 266));
  b.EstimateBandwidth();
  EXPECT_EQ(b.state(), kBweTuning);
  EXPECT_EQ(b.estimate(), 1100000);
  // While every send rate stays above 110 % of max rxr it keeps descending.
  Bwe d;
  d.PushStatSample(S(1000, 1000000, 500000, 700));  // first sample: heavy loss
  d.EstimateBandwidth();
  EXPECT_EQ(d.estimate(), 500000);
  d.PushStatSample(S(2000, 900000, 500000, 444));
  d.EstimateBandwidth();
  EXPECT_EQ(d.state(), kBweConverging);
  EXPECT_EQ(d.estimate(), 500000);
  d.PushStatSample(S(3000, 540000, 500000, 74));
  d.EstimateBandwidth();
  EXPECT_EQ(d.state(), kBweTuning);
  // Max rxr plus the lowest loss would be 537 000, above what the window
  // that lost 7.4 % delivered.
  EXPECT_EQ(d.estimate(), 500000);
}

StatSample Announced(uint32_t t, uint32_t senderRate, int64_t recv, int loss, uint32_t rtt = 15) {
  StatSample s = S(t, LossCorrectedRate(recv, loss), recv, loss);
  s.senderRate = senderRate;
  s.rtt = rtt;
  return s;
}

// Converging against a full path: the sender was told to double and
// announced the doubled rate, but what arrived plus what was lost falls well
// short of it. The ramp stops at the best receive rate instead of doubling
// once more (a queue in front of the bottleneck takes the excess without
// loss, and the loss-corrected send rates alone do not show it).
TEST(UbexBwe, ConvergingStopsWhenTheRiseDoesNotArrive) {
  struct Case {
    const char* what;
    uint32_t sbr2;
    int64_t recv2;
    int loss2;
    uint32_t rtt2;  // the shortest round trip before is 15 ms
    bool stops;
    int64_t drain;  // the estimate for the window after the stop
  } cases[] = {
      // 260 ms queued at 11.85 MB/s: one window that much lower drains it.
      {"full path, losses seen: 14.4 of 20.9 MB/s offered", 20940000, 11850000, 177, 275, true,
       11850000 - 260 * 11850},
      {"full path, a queue took the excess: 11.9 of 15.7 MB/s", 15700000, 11870000, 2, 275, true,
       11870000 - 260 * 11870},
      {"full path, a queue deeper than a second: half of max rxr", 15700000, 11870000, 2, 1500, true,
       11870000 / 2},
      {"the whole rise arrived", 20940000, 20800000, 5, 15, false, 0},
      {"random loss: what arrived and what was lost make the announced rate", 20940000, 18850000, 100, 15,
       false, 0},
      {"the rate did not rise by a fifth", 12000000, 10470000, 10, 15, false, 0},
      // Neither loss nor a longer round trip: the path is not shown full,
      // the sender did not keep up; the ramp goes on (the four-times rule).
      {"a sender held by its CPU, no loss, no queue", 20940000, 10470000, 3, 15, false, 0},
      {"a sender held by its CPU, a round trip 5 ms up (jitter)", 20940000, 10470000, 0, 20, false, 0},
      // Well under the rate asked (41 %), the round trip 19 ms up without
      // loss: a full queue, not a sender short of CPU. It stops at max rxr
      // less the queued 19 ms instead of doubling into the next window's
      // drops.
      {"41 % of the rise arrived, round trip 19 ms up, no loss", 20940000, 8600000, 0, 34, true,
       10470000 - 19 * 10470},
      {"41 % arrived, round trip 6 ms up", 20940000, 8600000, 0, 21, true, 10470000 - 6 * 10470},
      // 70 % arrived: a rise under 20 ms stays unexplained, the ramp goes on.
      {"70 % arrived, round trip 19 ms up", 20940000, 14660000, 0, 34, false, 0},
      // Loss without a queue: the ceiling, with nothing to drain.
      {"a full path without a queue stops at max rxr", 15700000, 11870000, 40, 15, true, 11870000},
  };
  for (auto& c : cases) {
    Bwe b;
    b.PushStatSample(Announced(1000, 0, 5240000, 0));
    b.EstimateBandwidth();
    // One per mille lost: not a clean window, the ramp doubles.
    b.PushStatSample(Announced(2100, 10470000, 10470000, 1));
    b.EstimateBandwidth();
    ASSERT_EQ(b.estimate(), 20960000) << c.what;
    b.PushStatSample(Announced(3200, c.sbr2, c.recv2, c.loss2, c.rtt2));
    b.EstimateBandwidth();
    if (c.stops) {
      EXPECT_EQ(b.estimate(), c.drain) << c.what;
      // Next window: the sender is back near max rxr, tuning begins there
      // (max rxr is the window before when the rise delivered less).
      b.PushStatSample(Announced(4300, uint32_t(c.recv2), c.recv2, 40));
      b.EstimateBandwidth();
      EXPECT_EQ(b.state(), kBweTuning) << c.what;
      EXPECT_EQ(b.estimate(), std::max<int64_t>(c.recv2, 10470000)) << c.what;
    } else {
      EXPECT_EQ(b.estimate(), 2 * 20960000) << c.what;
      EXPECT_EQ(b.state(), kBweConverging) << c.what;
    }
  }
}

// The ramp steps by four after a clean window (all of the announced rate
// arrived, no loss, no queue) up to 1 Gbit/s on a path of at most 20 ms, and
// by two after any other, so that from the default start a fast path is
// reached two windows sooner.
TEST(UbexBwe, RampStepsByFourAfterACleanWindow) {
  struct Case {
    const char* what;
    uint32_t sbr;
    int64_t recv;
    int loss;
    uint32_t rtt;  // the shortest round trip before is 15 ms
    int64_t factor;
  } cases[] = {
      {"clean: all arrived, no loss, no queue", 2620000, 2620000, 0, 15, 4},
      {"clean: 95 % arrived, the round trip 5 ms up", 2620000, 2489000, 0, 20, 4},
      {"one per mille lost", 2620000, 2620000, 1, 15, 2},
      {"94 % arrived", 2620000, 2462800, 0, 15, 2},
      {"the round trip 6 ms up", 2620000, 2620000, 0, 21, 2},
      {"no round trip known", 2620000, 2620000, 0, 0, 2},
      {"no announced rate", 0, 2620000, 0, 15, 2},
  };
  {
    // The first window too: 1.31 MB/s clean, the next at four times it.
    Bwe b;
    b.PushStatSample(Announced(1000, 1310000, 1310000, 0));
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), 4 * 1310000);
  }
  {
    // Above 1 Gbit/s the step stays a double, clean or not: 80 MB/s clean,
    // four times would be 320 MB/s.
    Bwe b;
    b.PushStatSample(Announced(1000, 0, 40000000, 0));
    b.EstimateBandwidth();
    ASSERT_EQ(b.estimate(), 80000000);
    b.PushStatSample(Announced(1300, 80000000, 80000000, 0));
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), 160000000);
    // 31.25 MB/s clean: four times it is 1 Gbit/s, the largest four-step.
    Bwe c;
    c.PushStatSample(Announced(1000, 31250000, 31250000, 0));
    c.EstimateBandwidth();
    EXPECT_EQ(c.estimate(), 125000000);
  }
  {
    // On a path of more than 20 ms the step stays a double, clean or not;
    // at 20 ms it is four.
    for (const uint32_t rtt : {21u, 50u, 200u, 20u}) {
      Bwe b;
      b.PushStatSample(Announced(1000, 0, 1310000, 0, rtt));
      b.EstimateBandwidth();
      ASSERT_EQ(b.estimate(), 2620000) << rtt;
      b.PushStatSample(Announced(1300, 2620000, 2620000, 0, rtt));
      b.EstimateBandwidth();
      EXPECT_EQ(b.estimate(), (rtt <= kFourStepMaxRttMs ? 4 : 2) * 2620000) << rtt;
    }
  }
  for (auto& c : cases) {
    Bwe b;
    // A first window without an announced rate: the ramp doubles.
    b.PushStatSample(Announced(1000, 0, 1310000, 0));
    b.EstimateBandwidth();
    ASSERT_EQ(b.estimate(), 2620000) << c.what;
    b.PushStatSample(Announced(1300, c.sbr, c.recv, c.loss, c.rtt));
    b.EstimateBandwidth();
    EXPECT_EQ(b.state(), kBweConverging) << c.what;
    EXPECT_EQ(b.estimate(), c.factor * 2620000) << c.what;
  }
}

// A step up (tuning sub-step 1, or a balancing probe) that meets loss, or
// whose raised rate the path did not carry (a queue took it without loss),
// is taken back at the first window that shows it, before its 3 s are out;
// a step that was carried waits its time.
// A 100 Mbit/s link behind a 20 ms queue, one window a second: what the
// sender offers above the link is dropped (the queue is full after the first
// window above it) and the round trip grows by the queue's 20 ms at most,
// too little to show a queue. Once the ramp is over, a window that lost more
// than a few per cent is never followed by one that asks more than the path
// delivered, so such windows do not come two in a row and the rate asked
// stays at the link on average (the probes of balancing excepted).
TEST(UbexBwe, ShallowQueueLossDoesNotKeepTheRateAboveTheLink) {
  constexpr int64_t kLink = 12500000;  // B/s
  // Runs 120 windows from rate; the link drops what is offered above it.
  auto run = [&](Bwe& b, int64_t rate) {
    bool lossyBefore = false;
    double askedSum = 0;
    int steady = 0, lossy = 0;
    for (uint32_t w = 1; w <= 120; ++w) {
      const int64_t recv = std::min(rate, kLink);
      const int loss = rate > kLink ? int((rate - kLink) * 1000 / rate) : 0;
      b.PushStatSample(Announced(w * 1000, uint32_t(rate), recv, loss, rate > kLink ? 35 : 15));
      b.EstimateBandwidth();
      const bool ramp = b.state() == kBweConverging;
      const int64_t next = b.estimate() > 0 ? b.estimate() : rate;
      if (!ramp) {
        if (loss > Bwe::kFullPathLoss) {
          ++lossy;
          EXPECT_LE(next, b.maxRecvRate()) << "window " << w << " lost " << loss << " per mille";
          EXPECT_FALSE(lossyBefore) << "two lossy windows in a row at " << w;
        }
        askedSum += double(next) / double(kLink);
        ++steady;
      }
      lossyBefore = !ramp && loss > Bwe::kFullPathLoss;
      rate = next;
    }
    ASSERT_GT(steady, 100);
    EXPECT_LE(askedSum / steady, 1.02) << lossy << " lossy windows";
  };
  for (int64_t start : {kLink / 8, kLink * 3 / 4, kLink * 2}) {
    SCOPED_TRACE("ramp from " + std::to_string(start));
    Bwe b;
    run(b, start);
  }
  {
    // Tuning after a step down (sub-step 2) a tenth above the link: it adds
    // the window's loss back onto the estimate and takes that loss for the
    // path's own, so balancing then held a fifth above the link.
    SCOPED_TRACE("tuning above the link");
    Bwe b;
    b.PushStatSample(Announced(0, uint32_t(kLink), kLink, 0));
    b.ForceState(kBweTuning, kLink * 11 / 10, 2);
    run(b, kLink * 11 / 10);
  }
  // The same link with bursts lost at every rate (5 % of each window, as a
  // loaded machine's emulator drops them) keeps its rate: losses below the
  // best rate delivered do not wind it down. They are the path's own, so
  // balancing probes on towards the link, and no further than its rate
  // with its losses added back (and a probe's tenth).
  Bwe b;
  b.ForceState(kBweBalancing, kLink * 9 / 10);
  b.PushStatSample(Announced(0, uint32_t(kLink), kLink, 0));
  int64_t rate = kLink * 9 / 10;
  for (uint32_t w = 1; w <= 60; ++w) {
    const int64_t passed = std::min(rate, kLink);
    const int loss = int(1000 - passed * 950 / rate);
    b.PushStatSample(Announced(w * 1000, uint32_t(rate), passed * 95 / 100, loss));
    b.EstimateBandwidth();
    rate = b.estimate();
    ASSERT_GE(rate, kLink * 9 / 10) << "bursts lost below the link wound the rate down at " << w;
    ASSERT_LE(rate, kLink * 1000 / 950 * 11 / 10) << w;
  }
}

TEST(UbexBwe, StepUpThatMeetsLossEndsAtOnce) {
  struct Case {
    const char* what;
    int state;
    uint32_t announced;  // the stepped-up rate in the sender's headers (0: not known)
    int64_t recv;
    int loss;
    int64_t want;
    int wantState;
  } cases[] = {
      {"tuning, loss: down by a tenth", kBweTuning, 0, 1000000, 90, 990000, kBweBalancing},
      {"tuning, no loss: waits", kBweTuning, 0, 1000000, 3, 1100000, kBweTuning},
      {"tuning, not carried: down by a tenth", kBweTuning, 1100000, 1000000, 0, 990000, kBweBalancing},
      {"tuning, carried: waits", kBweTuning, 1100000, 1090000, 0, 1100000, kBweTuning},
      {"balancing, loss: back to the receive rate less a step", kBweBalancing, 0, 1000000, 90,
       1000000 - 32000, kBweBalancing},
      {"balancing, no loss: waits", kBweBalancing, 0, 1000000, 0, 1100000, kBweBalancing},
      {"balancing, not carried: back to the receive rate less a step", kBweBalancing, 1100000, 1000000, 0,
       1000000 - 32000, kBweBalancing},
      {"balancing, carried: waits", kBweBalancing, 1100000, 1090000, 0, 1100000, kBweBalancing},
  };
  for (auto& c : cases) {
    Bwe b;
    b.ForceState(c.state, 1000000, 0);
    b.PushStatSample(S(0, 1000000, 1000000, 0));
    b.PushStatSample(S(10000, 1000000, 1000000, 0));
    b.EstimateBandwidth();  // the step up
    ASSERT_EQ(b.estimate(), 1100000) << c.what;
    ASSERT_EQ(b.subStep(), 1) << c.what;
    StatSample w = S(11000, LossCorrectedRate(c.recv, c.loss), c.recv, c.loss);
    w.senderRate = c.announced;
    b.PushStatSample(w);
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), c.want) << c.what;
    EXPECT_EQ(b.state(), c.wantState) << c.what;
  }
}

TEST(UbexBwe, SortDescending) {
  StatSample s[5] = {S(0, 5, 0, 3), S(0, 1, 0, 9), S(0, 7, 0, 1), S(0, 3, 0, 0), S(0, 7, 0, 2)};
  StatSampleSort(s, 5, SSCompareSendrate);
  for (int i = 0; i + 1 < 5; ++i) EXPECT_GE(s[i].sendRate, s[i + 1].sendRate);
  StatSampleSort(s, 5, SSCompareLossratio);
  EXPECT_EQ(s[4].loss, 0);
}

// A ramp step that the path dropped behind a shallow queue, told from a
// link's random loss: the window before, a step lower and carried, shows the
// path's own loss while the estimator has not learnt it yet.
TEST(UbexBwe, StepDroppedIsTheStepsLossNotThePaths) {
  struct Case {
    const char* what;
    uint32_t prevRate;
    int prevLoss;
    uint32_t rate;  // announced in the window
    int64_t recv;
    int loss;
    int pathLoss;
    bool dropped;
  };
  const Case cases[] = {
      {"twice the rate, a fifth dropped", 7800000, 10, 15600000, 11800000, 200, 7, true},
      {"four times, most dropped, nothing learnt yet", 5200000, 0, 21000000, 11800000, 550, 0, true},
      {"a link losing a fifth at random, not learnt yet", 7800000, 200, 15600000, 12480000, 200, 0, false},
      {"5 % at random, learnt", 7800000, 50, 15600000, 14820000, 50, 50, false},
      {"a tenth above: no step", 14000000, 10, 15400000, 11800000, 200, 10, false},
      {"a few per cent over the path's loss, the step carried", 7800000, 10, 15600000, 14900000, 45, 10, false},
      {"nothing announced before", 0, 10, 15600000, 11800000, 200, 10, false},
  };
  for (const Case& c : cases) {
    StatSample prev = Announced(1000, c.prevRate, c.prevRate, c.prevLoss);
    StatSample now = Announced(1300, c.rate, c.recv, c.loss);
    EXPECT_EQ(StepDropped(prev, now, c.pathLoss), c.dropped) << c.what;
  }
}

}  // namespace
}  // namespace tarni::ubex
