// The estimator against simulated paths: a link of a given rate behind a
// queue of a given depth, a round trip and a random loss. Windows follow the
// receiver's rules (ramp windows of a few round trips on the 100 ms timer,
// whole seconds after the ramp; the new rate reaches the sender after half
// a round trip, plus the wait for the ack cycle on a longer path), so the
// rows show how fast the ramp gets to the link from the default start and
// what a transfer sends and delivers, without a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ubex/ratecontroll.h"
#include "ubex/ubex.h"
#include "ubex/v2_impl.h"

namespace tarni::ubex {
namespace {

struct Path {
  const char* what;
  double rate;   // B/s of the link
  uint32_t rtt;  // ms without a queue
  double queue;  // bytes the link's queue holds
  double loss;   // random loss, a fraction of what the link carries
  double size;   // bytes of the transfer
  uint32_t maxRampMs;  // the ramp meets the link within this (from the start)
  double maxWire;      // bytes sent per byte delivered, at most this times 1 / (1 - loss)
  double sharedRate = 0;  // B/s the link carries for this transfer once the ramp is over (0: rate)
  // A receiver that drains slower than the sender for a while: from slowFrom
  // ms on, for slowMs, the link (the receiving thread) takes slowRate B/s.
  uint32_t slowFrom = 0, slowMs = 0;
  double slowRate = 0;
  double senderCap = 0;  // B/s the sender itself can send at most (its CPU; 0: no limit)
};

struct Outcome {
  uint32_t rampMs = 0;      // from the first window to one sent at 90 % of the link or more
  double wirePerFile = 0;   // bytes sent per byte delivered
  double steadyShare = 0;   // after the ramp: delivered per second over rate x (1 - loss)
  double worstLoss = 0;     // the largest loss of a window, beyond the random one
  int pathLoss = 0;         // per mille, the largest path loss the estimator took after the ramp
  int lossyWindows = 0;     // windows that lost more than 5 % beyond the random loss
};

StatSample S(uint32_t t, int64_t recv, int loss) {
  StatSample s;
  s.time = t;
  s.recvRate = recv;
  s.loss = loss;
  s.sendRate = LossCorrectedRate(recv, loss);
  return s;
}

constexpr int64_t kStartRate = 5242880;  // B/s, the library's default (42 Mbit/s)
constexpr uint32_t kTickMs = 100;        // the receive timer's period
constexpr uint32_t kFirstWindowMs = 300; // the round trip is known from the first ack on

Outcome RunPath(const Path& p) {
  Bwe b;
  double q = 0, sent = 0, delivered = 0;
  double steadyDelivered = 0, steadyMs = 0;
  double link = p.rate;
  int64_t rate = kStartRate;
  uint32_t now = 0;
  Outcome o;
  bool reached = false;
  // Sends at r for ms milliseconds; returns what the link passed on and
  // what its queue dropped.
  auto flow = [&](double r, double ms, double* out, double* drop) {
    const double in = r * ms / 1000, cap = link * ms / 1000;
    double nq = q + in - cap;
    *out = cap;
    if (nq < 0) {
      *out = q + in;
      nq = 0;
    }
    *drop = std::max(0.0, nq - p.queue);
    q = std::min(nq, p.queue);
    sent += in;
  };
  for (int w = 0; delivered < p.size && w < 100000; ++w) {
    const bool ramp = b.state() == kBweConverging;
    if (!ramp && p.sharedRate > 0) link = p.sharedRate;
    if (p.slowMs > 0) link = now >= p.slowFrom && now < p.slowFrom + p.slowMs ? p.slowRate : p.rate;
    uint32_t len = 1000;
    if (ramp) {
      len = w == 0 ? kFirstWindowMs : std::max(RampWindowLen(p.rtt), kRampWindowMinMs);
      len = (len + kTickMs - 1) / kTickMs * kTickMs;
      len = std::min<uint32_t>(len, 1000);
    }
    if (!reached && double(rate) >= 0.9 * p.rate) {
      reached = true;
      o.rampMs = now;
    }
    // What the sender puts on the wire: the rate it announces, unless its
    // own CPU holds it below that.
    const double sendAt = p.senderCap > 0 ? std::min(double(rate), p.senderCap) : double(rate);
    double out = 0, drop = 0;
    auto sample = [&](uint32_t ms) {
      const double got = out * (1 - p.loss), lost = drop + out * p.loss;
      StatSample s;
      s.time = now + ms;
      s.recvRate = int64_t(got * 1000 / ms);
      s.loss = got + lost > 0 ? int(lost * 1000 / (got + lost)) : 0;
      s.sendRate = LossCorrectedRate(s.recvRate, s.loss);
      s.senderRate = uint32_t(std::min<int64_t>(rate, 0xFFFFFFFF));
      s.rtt = p.rtt + uint32_t(q * 1000 / link);
      return s;
    };
    // The receiver ends a ramp window early once the step shows it is not
    // carried (the window's first kEarlyWindowMs).
    bool early = false;
    if (ramp && len > kEarlyWindowMs && b.sampleCount() > 0) {
      flow(sendAt, kEarlyWindowMs, &out, &drop);
      early = StepNotCarriedSoFar(b.sample(b.sampleCount() - 1), sample(kEarlyWindowMs), b.minRtt(), b.pathLoss());
      if (early) {
        len = kEarlyWindowMs;
      } else {
        double o2, d2;
        flow(sendAt, len - kEarlyWindowMs, &o2, &d2);
        out += o2;
        drop += d2;
      }
    } else {
      flow(sendAt, len, &out, &drop);
    }
    const StatSample s = sample(len);
    const double got = out * (1 - p.loss), lost = drop + out * p.loss;
    delivered += got;
    now += len;
    if (!ramp) {
      steadyDelivered += got;
      steadyMs += len;
    }
    o.worstLoss = std::max(o.worstLoss, drop / std::max(1.0, got + lost));
    if (drop > 0.05 * std::max(1.0, got + lost)) ++o.lossyWindows;
    b.PushStatSample(s);
    b.EstimateBandwidth();
    if (!ramp) o.pathLoss = std::max(o.pathLoss, b.pathLoss());
    const int64_t next = b.estimate() > 0 ? b.estimate() : rate;
    // The new rate reaches the sender half a round trip later; on a path
    // longer than the ack-at-once limit (or after the ramp) it waits for
    // the next ack of the cycle too (100 ms on average).
    // A cut of the ramp goes out at once on any path (a put's receiver).
    const bool atOnce = ramp && (p.rtt <= kRampAckAtOnceRttMs || next < rate);
    const uint32_t lag = p.rtt / 2 + (atOnce ? 0 : kTickMs);
    if (next != rate && lag > 0) {
      double o2, d2;
      flow(sendAt, lag, &o2, &d2);
      delivered += o2 * (1 - p.loss);
      now += lag;
    }
    rate = next;
  }
  o.wirePerFile = sent / delivered;
  o.steadyShare = steadyMs > 0 ? steadyDelivered * 1000 / steadyMs / (link * (1 - p.loss)) : 0;
  return o;
}

// From the default start the ramp meets the link within well under a
// second on a short path, without sending a window far above a link with a
// full queue (its losses stay a small part of the transfer); on a randomly
// lossy link the rate stays at the link's, not at what the link delivers.
TEST(UbexBwePath, RampAndLossAcrossPaths) {
  constexpr double kG = 1e9 / 8, kM = 1e6 / 8;
  const Path paths[] = {
      // A 10 Gbit/s path is met 500 ms after the first window (300 ms): six
      // windows of 100 ms, by four up to 1 Gbit/s and by two above. The
      // window that meets the socket buffers loses 4 % and ends the ramp;
      // what the transfer sends beyond the file is tuning's one probe of a
      // tenth above.
      {"10 Gbit/s loopback, 4 MB socket buffers", 10 * kG, 1, 4e6, 0, 4294967296.0, 800, 1.03},
      {"2.5 Gbit/s loopback", 2.5 * kG, 1, 4e6, 0, 4294967296.0, 700, 1.02},
      {"100 Mbit/s, 20 ms queue", 100 * kM, 1, 250000, 0, 150e6, 400, 1.02},
      {"100 Mbit/s, 4 MB queue", 100 * kM, 1, 4e6, 0, 150e6, 400, 1.02},
      {"100 Mbit/s, 50 ms, 0.1 %", 100 * kM, 50, 4e6, 0.001, 150e6, 1000, 1.02},
      {"100 Mbit/s, 100 ms, 1 %", 100 * kM, 100, 4e6, 0.01, 150e6, 1500, 1.02},
      {"100 Mbit/s, 200 ms, 1 %", 100 * kM, 200, 4e6, 0.01, 150e6, 2000, 1.02},
      // Random loss above the full-path rule's 3 %: the rate stays at the
      // link's (the losses are the path's own, seen below the ceiling).
      {"100 Mbit/s, 20 ms queue, 5 %", 100 * kM, 1, 250000, 0.05, 150e6, 500, 1.02},
      {"100 Mbit/s, 4 MB queue, 5 %", 100 * kM, 1, 4e6, 0.05, 150e6, 500, 1.02},
      // At 10 % the ramp's one window at twice the link (200 ms) costs a
      // little more than the 2 %.
      {"100 Mbit/s, 50 ms, 20 ms queue, 10 %", 100 * kM, 50, 250000, 0.10, 150e6, 1000, 1.03},
      // A queue of 20 ms on a long path: the round trip grows by less than a
      // quarter when it fills, so the drops of the step that met it are all
      // there is to see.
      {"100 Mbit/s, 50 ms, 20 ms queue, 0.1 %", 100 * kM, 50, 250000, 0.001, 150e6, 1000, 1.02},
      {"100 Mbit/s, 100 ms, 20 ms queue, 1 %", 100 * kM, 100, 250000, 0.01, 150e6, 1500, 1.02},
      {"100 Mbit/s, 200 ms, 20 ms queue, 1 %", 100 * kM, 200, 250000, 0.01, 150e6, 2000, 1.02},
      {"100 Mbit/s, 50 ms, 20 ms queue, 5 %", 100 * kM, 50, 250000, 0.05, 150e6, 1000, 1.02},
  };
  for (const Path& p : paths) {
    const Outcome o = RunPath(p);
    EXPECT_LE(o.rampMs, p.maxRampMs) << p.what;
    EXPECT_LE(o.wirePerFile, p.maxWire / (1 - p.loss)) << p.what;
    EXPECT_GE(o.steadyShare, 0.97) << p.what;
    // No window ever went out at four times the link (three quarters of it
    // lost at the queue).
    EXPECT_LT(o.worstLoss, 0.6) << p.what;
  }
}

// A link that another transfer comes to share after the ramp, behind a
// queue too shallow for the round trip to show it: the windows sent below
// the best rate delivered so far lose what the shared link does not carry.
// That loss grows with the rate sent and is no loss of the path's own, which
// would hide it from the estimator and raise the rate taken as carried.
TEST(UbexBwePath, SharedShallowBottleneckIsNoPathLoss) {
  constexpr double kM = 1e6 / 8;
  const Path paths[] = {
      {"100 Mbit/s, 50 ms, 20 kB queue, then half of it", 100 * kM, 50, 20000, 0, 150e6, 1000, 0, 50 * kM},
      {"100 Mbit/s, 50 ms, 20 kB queue, 1 %, then 60 %", 100 * kM, 50, 20000, 0.01, 150e6, 1000, 0, 60 * kM},
  };
  for (const Path& p : paths) {
    const Outcome o = RunPath(p);
    EXPECT_LE(o.pathLoss, int(p.loss * 1000) + 5) << p.what;
    EXPECT_GE(o.steadyShare, 0.8) << p.what;
  }
}

// After the ramp, a second window in a row that loses beyond the path's own
// loss brings the estimate down to what the path carries now (a receiver
// that took 19 Gbit/s for a window and 9.7 Gbit/s since), not after
// tuning's 3 s, by at most a halving per window; a single lossy window
// leaves it at the best rate delivered, and so does a window at the end of
// a transfer, where the sender offers only the blocks still missing.
TEST(UbexBwePath, SecondLossyWindowTakesWhatThePathCarriesNow) {
  struct Window {
    int64_t recv;
    int loss;
    int64_t wantAtLeast, wantAtMost;
  };
  const Window windows[] = {
      {2400000000, 40, 2500000000, 2500000000},  // one lossy window: max rxr holds
      {1300000000, 80, 1300000000, 1300000000},  // the second: what arrived
      {500000000, 600, 650000000, 650000000},    // a halving at most
      // The end of the transfer: the sender offers little of its rate.
      {4000000, 380, 650000000, 650000000},
  };
  Bwe b;
  b.PushStatSample(S(1000, 2500000000, 0));
  b.ForceState(kBweTuning, 2500000000);
  uint32_t t = 1000;
  for (const Window& w : windows) {
    // The sender announces the estimate; what did not arrive of it was
    // lost or never sent, so the windows do not show the path's own loss.
    StatSample s = S(t += 1000, w.recv, w.loss);
    s.senderRate = uint32_t(b.estimate());
    b.PushStatSample(s);
    b.EstimateBandwidth();
    EXPECT_LE(b.estimate(), w.wantAtMost) << t;
    EXPECT_GE(b.estimate(), w.wantAtLeast) << t;
  }
}

// A receiving thread that falls behind the sender for a while (a host
// short of cores): its socket queue fills, the round trip grows with it and
// the queue drops what it cannot hold. The first window that loses beyond
// the path's own loss with the round trip grown brings the rate down to what
// arrived, in the ramp (less the queue to drain; the sender held by its CPU
// below a ramp that asked for the ack's saturated 32-bit rate) as after it.
// Holding the ramp's rate or the best one delivered lost half to two thirds
// of three or four windows in a row (1.117 x the file on the wire). The one
// window that meets the slowdown is lost in part whatever the estimator
// does: it is a whole second after the ramp.
TEST(UbexBwePath, ReceiverDrainingSlowerThanTheSender) {
  constexpr double kG = 1e9 / 8;
  struct Row {
    Path p;
    int maxLossyWindows;
  } rows[] = {
      // A sender held at 15 Gbit/s by its CPU, a receiver that takes as much
      // behind its 64 MiB socket queue, then 5 Gbit/s for 3 s: in the ramp
      // (which asks for 34 Gbit/s, the most the ack carries, and waits for
      // the sender there) and after it.
      {{"15 Gbit/s, receiver at 5 Gbit/s for 3 s in the ramp's hold", 15 * kG, 1, 64 << 20, 0, 16e9, 1000, 1.02,
        0, 1200, 3000, 5 * kG, 15 * kG},
       1},
      {{"15 Gbit/s, receiver at 5 Gbit/s for 3 s after the ramp", 15 * kG, 1, 64 << 20, 0, 24e9, 1000, 1.06, 0,
        4000, 3000, 5 * kG, 15 * kG},
       1},
      // A sender that keeps up with the ramp: its window above the link
      // counts too.
      {{"10 Gbit/s, receiver at 2 Gbit/s for 4 s after the ramp", 10 * kG, 1, 64 << 20, 0, 16e9, 1000, 1.08, 0,
        3000, 4000, 2 * kG, 0},
       2},
  };
  for (const Row& r : rows) {
    const Outcome o = RunPath(r.p);
    EXPECT_LE(o.wirePerFile, r.p.maxWire) << r.p.what;
    EXPECT_LE(o.lossyWindows, r.maxLossyWindows) << r.p.what;
  }
}

// The ramp ends on a window that loses beyond the path's own loss only when
// the round trip grew by more than its jitter: 2 ms on a short path, a
// quarter of the round trip on a longer one.
TEST(UbexBwePath, FullQueueLossNeedsTheRoundTripToGrow) {
  struct Case {
    const char* what;
    int loss, pathLoss;
    uint32_t rtt, minRtt;
    bool full;
  } cases[] = {
      {"loopback, 4 % lost, 3 ms up", 40, 0, 4, 1, true},
      {"loopback, 4 % lost, 1 ms up", 40, 0, 2, 1, false},
      {"loopback, 3 % lost, 3 ms up", 30, 0, 4, 1, false},
      {"50 ms, 8.4 % lost on a 4.6 % path, 7 ms up", 84, 46, 59, 52, false},
      {"50 ms, 8.4 % lost on a 4.6 % path, 13 ms up", 84, 46, 65, 52, true},
      {"50 ms, 5 % lost on a 4.6 % path, 20 ms up", 50, 46, 72, 52, false},
      {"no round trip known", 100, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    StatSample s;
    s.loss = c.loss;
    s.rtt = c.rtt;
    EXPECT_EQ(FullQueueLoss(s, c.minRtt, c.pathLoss), c.full) << c.what;
  }
}

// The one-way delay's rise is that of the lowest delay of the last 20-40 ms
// over the lowest one seen: a standing queue, not one late burst.
TEST(UbexBwePath, OneWayDelayShowsAStandingQueue) {
  struct Arrival {
    uint32_t now, sent;
  };
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    uint32_t rise;
  } cases[] = {
      {"nothing seen", {}, 0},
      {"a steady path (the clocks 5000 ms apart)", {{5001, 0}, {5011, 10}, {5031, 30}, {5051, 50}}, 0},
      {"a queue of 30 ms built up", {{5001, 0}, {5021, 20}, {5061, 30}, {5081, 50}, {5101, 70}}, 30},
      {"one burst read 15 ms late, then on time", {{5001, 0}, {5021, 20}, {5036, 20}, {5026, 25}, {5046, 45}},
       0},
      {"the queue drained again", {{5001, 0}, {5061, 30}, {5081, 50}, {5092, 90}, {5112, 110}, {5132, 130}},
       1},
      {"a gap of several slots: only the newest counts", {{5001, 0}, {5051, 20}, {5141, 100}}, 40},
  };
  for (const Case& c : cases) {
    OneWayDelay d;
    for (const Arrival& a : c.arrivals) d.Note(a.now, a.sent);
    EXPECT_EQ(d.Rise(), c.rise) << c.what;
  }
  // A receiver's clock 50 ppm fast: three minutes of a steady path add 9 ms
  // to every delay, which the aged base follows; a queue built at the end
  // still shows whole.
  for (const uint32_t queue : {0u, 30u}) {
    OneWayDelay d;
    uint32_t t = 0;
    for (; t <= 180000; t += 10) d.Note(5000 + t + t / 20000, t);
    for (int k = 0; k < 6; ++k, t += 10) d.Note(5000 + t + t / 20000 + queue, t);
    EXPECT_LE(d.Rise(), queue + 1) << queue;
    EXPECT_GE(d.Rise(), queue) << queue;
  }
  // The window's round trip takes the rise onto the shortest round trip
  // when that is more than the last measured one.
  EXPECT_EQ(WindowRtt(0, 0, 30), 0u);    // no round trip known
  EXPECT_EQ(WindowRtt(15, 0, 30), 45u);  // the first window: its own
  EXPECT_EQ(WindowRtt(15, 12, 30), 42u);
  EXPECT_EQ(WindowRtt(60, 12, 30), 60u);
  EXPECT_EQ(WindowRtt(15, 12, 0), 15u);
}

// At the receiver: a ramp window whose packets queue (their one-way delay
// rises) ends the ramp although the round trip last measured by an ack's
// echo, from before the queue, is as short as ever; without the rise the
// ramp goes on.
TEST(UbexBwePath, RampWindowSeesItsQueueInTheOneWayDelay) {
  for (const uint32_t rise : {0u, 60u}) {
    Session* s = CreateSession(1);
    s->method = 1;
    s->chanCount.store(1);
    Channel& c = s->channels[0];
    c.status.store(kChanActive);
    c.winLen = 1000;
    c.rtt = 2;
    // A clean first window of 40 Mbit/s: the ramp steps by four.
    c.declaredRate = 5000000;
    c.winOpen = true;
    c.winStart = 0;
    c.winBytes = 1500000;
    c.winPackets = 1140;
    c.owd.Note(5000, 0);
    EvaluateRateWindows(s, 300, nullptr);
    ASSERT_EQ(c.askRate, 20000000u);
    // The next window: 100 ms at four times, half of it arrives; the last
    // packets of the window come rise ms later than the first ones did.
    c.declaredRate = 20000000;
    c.winStart = 300;
    c.winBytes = 1000000;
    c.winPackets = 760;
    c.owd.Note(5330, 330);
    c.owd.Note(5399 + rise, 399);
    EvaluateRateWindows(s, 400, nullptr);
    ASSERT_EQ(c.bwe.sampleCount(), 2) << rise;
    if (rise == 0) {
      EXPECT_GT(c.askRate, 20000000u) << "no queue: the ramp goes on";
    } else {
      EXPECT_LE(c.askRate, 10000000u) << "the queue ends the ramp at what arrived";
    }
    _ubex_close(s);
  }
}

// One call sets a bit rate option in whichever form carries it: the int32
// option up to 2147483647 bit/s, the int64 one above.
TEST(UbexRateOption, SetRateOptTakesTheFormThatCarriesTheRate) {
  struct Case {
    const char* what;
    int opt;
    int64_t bits;
    int rc;
    int64_t cur, max;  // B/s after the call
  } cases[] = {
      {"highest, 100 Mbit/s", UBEX_OPT_MAX_RATE, 100000000, 0, 12500000, 12500000},
      {"highest, 2147483647", UBEX_OPT_MAX_RATE, 2147483647, 0, 268435455, 268435455},
      {"highest, 10 Gbit/s", UBEX_OPT_MAX_RATE, 10000000000, 0, 1250000000, 1250000000},
      {"start, 2147483648", UBEX_OPT_CUR_RATE, 2147483648, 0, 268435456, 0},
      {"start, 40 Gbit/s", UBEX_OPT_CUR_RATE, 40000000000, 0, 5000000000, 0},
      {"start, negative", UBEX_OPT_CUR_RATE, -8, UBEX_ERR_INVALID, 5242880, 0},
      {"start, below the int32 range", UBEX_OPT_CUR_RATE, -40000000000, UBEX_ERR_INVALID, 5242880, 0},
  };
  for (const Case& c : cases) {
    v2_backend_init();
    UbexHandle h = ubex_open(0, UBEX_BACKEND_UDP);
    ASSERT_NE(h, nullptr) << c.what;
    EXPECT_EQ(ubex_setRateOpt(h, c.opt, c.bits), c.rc) << c.what;
    auto* s = static_cast<Session*>(h->impl);
    EXPECT_EQ(s->curRate.load(), c.cur) << c.what;
    EXPECT_EQ(s->maxRate.load(), c.max) << c.what;
    ubex_close(h);
  }
}

}  // namespace
}  // namespace tarni::ubex
