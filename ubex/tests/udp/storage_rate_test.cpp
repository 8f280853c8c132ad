// The rate a receiver asks for against what its storage takes: the rule on
// its own (a table of backlogs), the estimator's hold, and the receiver's
// windows and storage rate (EvaluateRateWindows, FollowStorageRate, as a
// put's timer and a get's receive loop call them) against a simulated
// sender, socket queue, write-behind backlog and writer, tick by tick,
// without a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ubex/ratecontroll.h"
#include "ubex/ubex.h"
#include "ubex/v2_impl.h"

namespace tarni::ubex {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr double kG = 1e9 / 8;  // B/s per Gbit/s

TEST(UbexStorageRate, AskFollowsTheStorageAndTheBacklog) {
  struct Case {
    const char* what;
    int64_t storeRate, queued, limit, trend;
    int64_t want;
  } cases[] = {
      {"nothing stored yet: no bound", 0, 0, 64 * kMiB, 0, 0},
      {"empty backlog: the storage's speed", 1000000000, 0, 64 * kMiB, 0, 1000000000},
      {"an eighth queued, not growing: still its speed", 1000000000, 8 * kMiB, 64 * kMiB, 0, 1000000000},
      {"an eighth queued, shrinking: its speed", 1000000000, 8 * kMiB, 64 * kMiB, -500000000, 1000000000},
      // 8 MiB over the eighth, drained over 100 ms: 83.9 MB/s less.
      {"a quarter queued", 1000000000, 16 * kMiB, 64 * kMiB, 0, 1000000000 - 8 * kMiB * 10},
      // Growing at 100 MB/s: 4 MB more 40 ms on.
      {"an eighth queued, growing", 1000000000, 8 * kMiB, 64 * kMiB, 100000000, 1000000000 - 40000000},
      {"full: 56 MiB over the eighth", 1000000000, 64 * kMiB, 64 * kMiB, 0, 1000000000 - 56 * kMiB * 10},
      {"full, slow storage: a quarter of its speed at least", 500000000, 64 * kMiB, 64 * kMiB, 0, 125000000},
      // A write call that took seconds: the ask still lets blocks through,
      // so that the storage is measured again.
      {"a stalled storage: the least ask", 2, 0, 64 * kMiB, 0, kMinStorageAskRate},
      {"full, storage at 3 MB/s: the least ask", 3000000, 64 * kMiB, 64 * kMiB, 0, kMinStorageAskRate},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StorageAskRate(c.storeRate, c.queued, c.limit, c.trend), c.want) << c.what;
}

// The estimate comes down to the storage's rate at once and climbs back
// with it, to where it stood; an estimate within 1/64 above is left alone,
// and so is one below the storage's rate that was never held. The margin is
// the same both ways: a jittering reading is followed, not its lowest.
TEST(UbexStorageRate, EstimateHeldToTheStorageClimbsBack) {
  struct Step {
    int64_t storage;
    int64_t want;
    bool held;
  };
  struct Case {
    const char* what;
    int state;
    int64_t estimate;
    std::vector<Step> steps;
  } cases[] = {
      {"balancing: down, climbs back to the estimate before", kBweBalancing, 2000000000,
       {{1000000000, 1000000000, true},
        {1010000000, 1000000000, true},  // within 1/64: no change
        {1020000000, 1020000000, true},
        {1500000000, 1500000000, true},
        {3000000000, 2000000000, false}}},
      {"within 1/64 above: unchanged", kBweBalancing, 1010000000, {{1000000000, 1010000000, false}}},
      {"below the storage, never held: unchanged", kBweTuning, 500000000, {{1000000000, 500000000, false}}},
      {"no bound known: unchanged", kBweConverging, 500000000, {{0, 500000000, false}}},
      {"readings jittering by 5 %: followed both ways", kBweBalancing, 1000000000,
       {{950000000, 950000000, true},
        {1000000000, 1000000000, false},
        {960000000, 960000000, true},
        {1000000000, 1000000000, false}}},
  };
  for (const Case& c : cases) {
    Bwe b;
    b.ForceState(c.state, c.estimate);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      b.FollowStorage(c.steps[i].storage);
      EXPECT_EQ(b.estimate(), c.steps[i].want) << c.what << ", step " << i;
      EXPECT_EQ(b.storageHeld(), c.steps[i].held) << c.what << ", step " << i;
    }
  }
}

// While held, the sender ran at the storage's rate. A window that carried
// less than announced without loss (the storage's rate moved within it) is
// no verdict of the path: the hold stays and the estimate climbs back once
// the storage takes more. One that lost beyond the path's own is: the cut
// is what the estimate climbs back to.
TEST(UbexStorageRate, EstimatorCutWhileHeldIsThePathsOnlyAfterLoss) {
  struct Case {
    const char* what;
    int loss;  // per mille, of the window after the hold
    bool heldAfterCut;
    int64_t afterRecovery;
  } cases[] = {
      {"not carried, no loss: the hold stays", 0, true, 2000000000},
      {"not carried, 10 % lost: the path's cut", 100, false, 900000000 - 128000},
  };
  for (const Case& c : cases) {
    Bwe b;
    // Balancing after a step up, two windows at 2 GB/s on a 10 ms path.
    b.ForceState(kBweBalancing, 2000000000, 1);
    for (uint32_t t : {1000u, 2000u}) {
      StatSample w;
      w.time = t;
      w.recvRate = w.sendRate = 2000000000;
      w.senderRate = 2000000000;
      w.rtt = 10;
      b.PushStatSample(w);
    }
    b.FollowStorage(1000000000);
    ASSERT_TRUE(b.storageHeld()) << c.what;
    // The storage's window: 90 % of the announced rate arrived, with the
    // round trip grown (so its loss is not taken for the path's own).
    StatSample w;
    w.time = 20000;
    w.recvRate = 900000000;
    w.loss = c.loss;
    w.sendRate = LossCorrectedRate(w.recvRate, c.loss);
    w.senderRate = 1000000000;
    w.rtt = 30;
    b.PushStatSample(w);
    b.EstimateBandwidth();
    EXPECT_EQ(b.estimate(), 900000000 - 128000) << c.what;
    EXPECT_EQ(b.storageHeld(), c.heldAfterCut) << c.what;
    b.FollowStorage(3000000000);  // the storage recovers
    EXPECT_EQ(b.estimate(), c.afterRecovery) << c.what;
  }
}

// A session of the given channels, each with an open window of 1000 ms that
// ended at 1000 and carried bytes[i] (0: the channel is not open), the
// estimator of channel i at estimate[i] in balancing after one window.
struct Channels {
  Session* s = CreateSession(1);
  Channels(std::initializer_list<std::pair<uint64_t, int64_t>> chans) {
    s->method = 1;
    s->chanCount.store(int(chans.size()));
    int i = 0;
    for (const auto& [bytes, estimate] : chans) {
      Channel& c = s->channels[i++];
      c.status.store(kChanActive);
      c.winLen = 1000;
      c.winOpen = true;
      c.winStart = 0;
      c.winBytes = bytes;
      c.winPackets = uint32_t(bytes / 1316);
      c.rtt = 1;
      if (estimate > 0) {
        StatSample w;
        w.time = 0;
        w.recvRate = w.sendRate = estimate;
        c.bwe.PushStatSample(w);
        c.bwe.ForceState(kBweBalancing, estimate);
        c.askRate = uint32_t(estimate);
      }
    }
  }
  ~Channels() { _ubex_close(s); }
};

// The storage's rate is shared among the open channels: one without an
// estimate yet takes an equal share (not none), the others the rest as their
// estimates stand before any of them moves.
TEST(UbexStorageRate, SharesOfTheStorageBoundEveryChannel) {
  DiskBacklog d;
  d.storeRate = 1000000000;
  d.limit = 64 * kMiB;
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, int64_t>> chans;
    std::vector<int64_t> most;  // the estimate of each channel after the windows
  } cases[] = {
      {"one at 2 GB/s, one on its first window at 2 GB/s", {{2000000000, 2000000000}, {2000000000, 0}},
       {500000000, 500000000}},
      {"two at 2 GB/s and 0.5 GB/s: in proportion", {{2000000000, 2000000000}, {500000000, 500000000}},
       {800000000, 200000000}},
  };
  for (const Case& c : cases) {
    Channels ch({c.chans[0], c.chans[1]});
    EvaluateRateWindows(ch.s, 1000, &d);
    for (size_t i = 0; i < c.most.size(); ++i) {
      EXPECT_GT(ch.s->channels[i].bwe.estimate(), 0) << c.what << ", channel " << i;
      EXPECT_LE(ch.s->channels[i].bwe.estimate(), c.most[i] + c.most[i] / 64) << c.what << ", channel " << i;
    }
  }
}

// A backlog at half its limit caps the ask at the disk's write speed; the
// storage's rate between two windows never asks above that cap.
TEST(UbexStorageRate, SlowDiskCapHoldsBetweenWindows) {
  struct Case {
    const char* what;
    bool full;
    uint32_t want;
  } cases[] = {
      {"still full: the disk's speed", true, 300000000},
      {"no longer full: the storage's rate", false, 1500000000 - 24 * kMiB * 10},
  };
  for (const Case& c : cases) {
    Channels ch({{2000000000, 2000000000}});
    Channel& k = ch.s->channels[0];
    DiskBacklog d;
    d.full = true;
    d.writeSpeed = 300000000;
    d.storeRate = 1000000000;
    d.limit = 64 * kMiB;
    d.queued = 32 * kMiB;
    EvaluateRateWindows(ch.s, 1000, &d);
    ASSERT_EQ(k.askRate, 300000000u) << c.what;
    // 20 ms on the storage takes more: the estimate climbs back.
    d.full = c.full;
    d.storeRate = 1500000000;
    FollowStorageRate(ch.s, 1020, &d);
    EXPECT_EQ(k.bwe.estimate(), 1500000000 - 24 * kMiB * 10) << c.what;
    EXPECT_EQ(k.askRate, c.want) << c.what;
  }
}

// A receiver's session against a sender that sends at the rate its acks
// ask for (up to what its CPU allows), a socket queue of 8 MiB in front of
// the receiving thread, which moves what arrives into the 64 MiB backlog
// while there is room, and a writer that stores at its speed of the moment.
struct Phase {
  uint32_t fromMs;
  double writer;  // B/s
};
struct Row {
  const char* what;
  double senderCap;  // B/s
  std::vector<Phase> writer;
  uint32_t ms;  // length of the run
  double jitter = 0;  // the writer's speed is this much above and below it, 40 ms each
};
struct Outcome {
  double sent = 0, dropped = 0, stored = 0;
  double maxQueued = 0;
  // Over the last second of the run: what the sender sent and the writer
  // stored, and the rate asked on average, in B/s.
  double lastSent = 0, lastStored = 0, lastAsk = 0;
  int lastWindows = 0;  // the rate windows that ended in the last two seconds
};

// put: the windows every kRecvTimerMs and the storage every tick between
// (a put's timer); otherwise both every tick (a get's receive loop).
Outcome Simulate(const Row& r, bool put) {
  constexpr double kSocketQueue = 8 << 20;
  constexpr double kLimit = 64 << 20;
  constexpr uint32_t kTick = kRecvStorageTickMs;
  constexpr double kPacket = 1316;
  Session* s = CreateSession(1);
  s->method = 1;
  s->chanCount.store(1);
  Channel& c = s->channels[0];
  c.status.store(kChanActive);
  c.winLen = 1000;
  c.rtt = 1;
  Outcome o;
  double rate = 5242880;  // the sender's default start
  double pending = -1;    // a rate on its way to the sender (one tick)
  double sock = 0, backlog = 0;
  double seenStore = 0;
  std::vector<double> queuedAt;  // backlog by tick, for the trend
  uint32_t lastAck = 0;
  for (uint32_t now = kTick; now <= r.ms; now += kTick) {
    if (pending >= 0) rate = pending;
    pending = -1;
    const double sendAt = std::min(rate, r.senderCap);
    // A new rate in the headers restarts the window, as the receiving
    // thread does.
    NoteDeclaredRate(c, uint32_t(std::min(rate, 4294967295.0)), now - kTick);
    // In one tick: the receiving thread moves what arrived into the room
    // left in the backlog, the socket queue holds the rest up to its size
    // and drops what is beyond, and the writer stores from the backlog.
    const double in = sendAt * kTick / 1000;
    o.sent += in;
    sock += in;
    const double moved = std::min(sock, kLimit - backlog);
    sock -= moved;
    backlog += moved;
    const double drop = std::max(0.0, sock - kSocketQueue);
    sock -= drop;
    o.dropped += drop;
    double writer = 0;
    for (const Phase& p : r.writer)
      if (now >= p.fromMs) writer = p.writer;
    writer *= (now / 40) % 2 ? 1 + r.jitter : 1 - r.jitter;
    const double stored = std::min(backlog, writer * kTick / 1000);
    backlog -= stored;
    o.stored += stored;
    if (stored > 0) seenStore = writer;  // measured inside the write calls
    c.winBytes += uint64_t(moved);
    c.winPackets += uint32_t(moved / kPacket);
    c.winLoss += uint32_t(drop / kPacket);
    o.maxQueued = std::max(o.maxQueued, backlog);
    queuedAt.push_back(backlog);
    DiskBacklog d;
    d.storeRate = int64_t(seenStore);
    d.queued = int64_t(backlog);
    d.limit = int64_t(kLimit);
    const size_t back = std::min<size_t>(queuedAt.size() - 1, 2);
    d.trend = int64_t((backlog - queuedAt[queuedAt.size() - 1 - back]) * 1000 / (kTick * std::max<size_t>(back, 1)));
    d.full = backlog >= kLimit / 2;
    if (d.full) d.writeSpeed = int(std::min(seenStore, 2147483647.0));
    if (now + kTick == r.ms - 2000) o.lastWindows = -c.bwe.sampleCount();
    if (!put || now % kRecvTimerMs == 0) EvaluateRateWindows(s, now, &d);
    else FollowStorageRate(s, now, &d);
    // The ack cycle (200 ms, or at once when the rate rule asks for it):
    // the rate reaches the sender by the next tick.
    if (int32_t(s->nextAckTime - now) <= 0 || now - lastAck >= 200) {
      if (c.askRate != 0) pending = c.askRate;
      lastAck = now;
      s->nextAckTime = now + 200;
    }
    if (now + 1000 > r.ms) {
      o.lastSent += in;
      o.lastStored += stored;
      o.lastAsk += double(c.askRate) * kTick / 1000;
    }
  }
  o.lastWindows += c.bwe.sampleCount();
  _ubex_close(s);
  return o;
}

// A writer slower than the sender: from the first staged block on the rate
// asked follows what is stored, so the backlog never fills, the socket queue
// never overflows (nothing is sent twice) and, once the ramp has met the
// writer, what is sent and what is asked stay within a few per cent of what
// is stored, and the rate windows keep ending (the storage's rate moves
// the rate at every look, which does not restart them). A writer that
// speeds up: the rate climbs back to it; one whose speed jitters is
// followed, not its slowest.
TEST(UbexStorageRate, SenderFasterThanTheWriterSendsWhatIsStored) {
  const Row rows[] = {
      {"sender 30 Gbit/s, writer 10 Gbit/s", 30 * kG, {{0, 10 * kG}}, 4000},
      {"sender 30 Gbit/s, writer 5 Gbit/s", 30 * kG, {{0, 5 * kG}}, 4000},
      {"writer 10 Gbit/s, then 3 Gbit/s", 30 * kG, {{0, 10 * kG}, {1500, 3 * kG}}, 4000},
      {"writer 5 Gbit/s, then 15 Gbit/s: the rate climbs back", 20 * kG, {{0, 5 * kG}, {1500, 15 * kG}}, 4000},
      {"writer faster than the sender", 8 * kG, {{0, 20 * kG}}, 4000},
      {"writer 10 Gbit/s jittering by 8 %", 30 * kG, {{0, 10 * kG}}, 4000, 0.08},
  };
  for (const Row& r : rows) {
    for (const bool put : {true, false}) {
      const std::string what = std::string(r.what) + (put ? ", put" : ", get");
      const Outcome o = Simulate(r, put);
      double last = 0;
      for (const Phase& p : r.writer) last = p.writer;
      const double target = std::min(last, r.senderCap);
      EXPECT_EQ(o.dropped, 0) << what;
      EXPECT_LT(o.maxQueued, 32 << 20) << what;
      EXPECT_GE(o.lastWindows, 1) << what;
      // The last second: stored at 95 % of what the writer (or the sender)
      // allows, sent and asked within 5 % of what was stored.
      EXPECT_GE(o.lastStored, 0.95 * target) << what;
      EXPECT_LE(o.lastSent, o.lastStored * 1.05) << what;
      if (last < r.senderCap) {
        EXPECT_LE(o.lastAsk, o.lastStored * 1.05) << what;
        EXPECT_GE(o.lastAsk, o.lastStored * 0.95) << what;
      }
    }
  }
}

}  // namespace
}  // namespace tarni::ubex
