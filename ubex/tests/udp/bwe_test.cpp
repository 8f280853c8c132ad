#include <gtest/gtest.h>

#include "ubex/ratecontroll.h"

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

TEST(UbexPacing, TokenIntervalAndFloor) {
  EXPECT_EQ(TokenInterval(5242880, 992), 189u);
  EXPECT_EQ(TokenInterval(0, 992), 0u);
  // Above 1e6 * blockSize bytes per second the interval floors at 1 us.
  EXPECT_EQ(TokenInterval(0xFFFFFFFFu, 992), 1u);
  EXPECT_EQ(TokenInterval(1000000u * 992u + 1, 992), 1u);
  EXPECT_EQ(TokenInterval(1, 1324), 1324000000u);
}

TEST(UbexPacing, RemainderCarriesFraction) {
  uint32_t rem = 0;
  const uint32_t iv = TokenInterval(5242880, 992);
  uint64_t total = 0;
  for (int ms = 0; ms < 1000; ++ms) total += TokensEarned(1000, &rem, iv);
  // 1 s at 189 us per token: 5291 tokens, none lost to truncation.
  EXPECT_EQ(total, 1000000u / iv);
  rem = 0;
  EXPECT_EQ(TokensEarned(100, &rem, iv), 0u);
  EXPECT_EQ(rem, 0u);  // nothing earned: time keeps accruing at the caller
  EXPECT_EQ(TokensEarned(0, &rem, 0), 0u);
  rem = 0xFFFFFFFFu;
  EXPECT_EQ(TokensEarned(0xFFFFFFFFu, &rem, 1), 0x7FFFFFFFu);  // saturates, no wrap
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
  // with every send rate close to it, moves to tuning.
  Bwe b;
  b.PushStatSample(S(1000, 1000000, 1000000, 700));
  b.EstimateBandwidth();
  b.PushStatSample(S(2000, 1050000, 900000, 100));
  b.EstimateBandwidth();
  EXPECT_EQ(b.state(), kBweTuning);
  EXPECT_EQ(b.estimate(), 1000000 * 1100 / 1000);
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

TEST(UbexBwe, SortDescending) {
  StatSample s[5] = {S(0, 5, 0, 3), S(0, 1, 0, 9), S(0, 7, 0, 1), S(0, 3, 0, 0), S(0, 7, 0, 2)};
  StatSampleSort(s, 5, SSCompareSendrate);
  for (int i = 0; i + 1 < 5; ++i) EXPECT_GE(s[i].sendRate, s[i + 1].sendRate);
  StatSampleSort(s, 5, SSCompareLossratio);
  EXPECT_EQ(s[4].loss, 0);
}

}  // namespace
}  // namespace tarni::ubex
