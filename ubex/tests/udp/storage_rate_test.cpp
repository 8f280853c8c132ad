// The rate a receiver asks for against what its storage takes: the rule on
// its own (a table of backlogs), the estimator's hold, and the receiver's
// windows and storage rate (EvaluateRateWindows, FollowStorageRate, as a
// put's timer and a get's receive loop call them) against a simulated
// sender, socket queue, write-behind backlog and writer, tick by tick,
// without a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
  };
  for (const Case& c : cases)
    EXPECT_EQ(StorageAskRate(c.storeRate, c.queued, c.limit, c.trend), c.want) << c.what;
}

// The estimate comes down to the storage's rate at once and climbs back
// with it, to where it stood; an estimate within 1/64 above is left alone,
// and so is one below the storage's rate that was never held.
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
        {1020000000, 1000000000, true},  // within 1/16: no change
        {1500000000, 1500000000, true},
        {3000000000, 2000000000, false}}},
      {"within 1/64 above: unchanged", kBweBalancing, 1010000000, {{1000000000, 1010000000, false}}},
      {"below the storage, never held: unchanged", kBweTuning, 500000000, {{1000000000, 500000000, false}}},
      {"no bound known: unchanged", kBweConverging, 500000000, {{0, 500000000, false}}},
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
};
struct Outcome {
  double sent = 0, dropped = 0, stored = 0;
  double maxQueued = 0;
  // Over the last second of the run: what the sender sent and the writer
  // stored, and the rate asked on average, in B/s.
  double lastSent = 0, lastStored = 0, lastAsk = 0;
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
    const uint32_t hdr = uint32_t(std::min(rate, 4294967295.0));
    if (!c.winOpen || c.declaredRate != hdr) {
      c.winOpen = true;
      c.winStart = now - kTick;
      c.declaredRate = hdr;
      c.winBytes = 0;
      c.winPackets = 0;
      c.winLoss = 0;
    }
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
  _ubex_close(s);
  return o;
}

// A writer slower than the sender: from the first staged block on the rate
// asked follows what is stored, so the backlog never fills, the socket queue
// never overflows (nothing is sent twice) and, once the ramp has met the
// writer, what is sent and what is asked stay within a few per cent of what
// is stored. A writer that speeds up: the rate climbs back to it.
TEST(UbexStorageRate, SenderFasterThanTheWriterSendsWhatIsStored) {
  const Row rows[] = {
      {"sender 30 Gbit/s, writer 10 Gbit/s", 30 * kG, {{0, 10 * kG}}, 4000},
      {"sender 30 Gbit/s, writer 5 Gbit/s", 30 * kG, {{0, 5 * kG}}, 4000},
      {"writer 10 Gbit/s, then 3 Gbit/s", 30 * kG, {{0, 10 * kG}, {1500, 3 * kG}}, 4000},
      {"writer 5 Gbit/s, then 15 Gbit/s: the rate climbs back", 20 * kG, {{0, 5 * kG}, {1500, 15 * kG}}, 4000},
      {"writer faster than the sender", 8 * kG, {{0, 20 * kG}}, 4000},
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
      EXPECT_LE(o.sent, (o.sent - o.dropped) * 1.02) << what;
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
