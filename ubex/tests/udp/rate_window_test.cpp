// Receive rate windows, the rates the acks carry and the sender's use of an
// ack's rate, driven with explicit times (no waiting on the clock).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ubex/message.h"
#include "ubex/ubex.h"
#include "ubex/v2_impl.h"

namespace {

using namespace tarni::ubex;

// A receiving session with one active channel whose window is driven by hand.
struct RateWindow {
  explicit RateWindow(int passive = 1) : s(CreateSession(passive)) {
    s->method = 1;
    s->chanCount.store(1);
    Channel& c = s->channels[0];
    c.status.store(kChanActive);
    c.winLen = 1000;
  }
  ~RateWindow() { _ubex_close(s); }
  // One window of the given bytes ending at end (started 1000 ms before).
  void Window(uint64_t bytes, uint32_t end, const DiskBacklog& disk = DiskBacklog{}) {
    Channel& c = s->channels[0];
    c.winOpen = true;
    c.winStart = end - 1000;
    c.winBytes = bytes;
    c.winPackets = uint32_t(bytes / 1316);
    EvaluateRateWindows(s, end, &disk);
  }
  Session* s;
};

// 10 Gbit/s and more are measured, not saturated at 4.29 Gbit/s.
TEST(UbexRateWindow, RatesAboveFourGigabitsAreKept) {
  RateWindow w;
  w.Window(1250000000ull, 1000);  // 10 Gbit/s
  Channel& c = w.s->channels[0];
  EXPECT_EQ(c.smoothRate, 10000000000ull);
  EXPECT_EQ(c.bwe.sample(0).recvRate, 1250000000);
  EXPECT_EQ(c.askRate, 2500000000u);  // first loss-free sample: twice
  // The estimator converges on the measured rate (not 536870911 B/s).
  uint32_t t = 1000;
  for (int i = 0; i < 20 && c.bwe.state() == kBweConverging; ++i) w.Window(1250000000ull, t += 1000);
  EXPECT_EQ(c.bwe.state(), kBweBalancing);
  EXPECT_EQ(c.bwe.estimate(), 1250000000);
  EXPECT_EQ(c.askRate, 1250000000u);
  // Smoothing works on 64 bits: 2/5 of 10 G + 3/5 of 20 G.
  c.smoothRate = 10000000000ull;
  w.Window(2500000000ull, t += 1000);
  EXPECT_EQ(c.smoothRate, 16000000000ull);
}

// The ack's 32-bit fields are clamped, and a client that receives asks for its
// own starting rate until its estimator has measured a window.
TEST(UbexRateWindow, AckFieldsClampAndClientAsksItsStartingRate) {
  RateWindow w(0);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  w.s->ifCount = 1;
  w.s->interfaces[0].sock = fds[0];  // the session closes it
  w.s->interfaces[0].status.store(4);
  w.s->curRate.store(125000000);  // 1 Gbit/s
  sockaddr_in to{};
  auto readAck = [&](ParsedAck* a) {
    std::vector<uint8_t> buf(2048);
    const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    ASSERT_EQ(ParseAck(buf.data(), int(n), a), 0);
    ASSERT_EQ(a->reportCount, 1);
  };
  static ParsedAck a;
  ASSERT_EQ(SendAckCycleImmediate(w.s, to, false), 0);
  readAck(&a);
  EXPECT_EQ(a.reports[0].rate, 125000000u);
  // A maximum rate still caps what is asked.
  w.s->maxRate.store(100000000);
  ASSERT_EQ(SendAckCycleImmediate(w.s, to, false), 0);
  readAck(&a);
  EXPECT_EQ(a.reports[0].rate, 100000000u);
  w.s->maxRate.store(0);
  // After a window the estimate rules; the bit rate field saturates.
  w.Window(1250000000ull, 1000);
  ASSERT_EQ(SendAckCycleImmediate(w.s, to, false), 0);
  readAck(&a);
  EXPECT_EQ(a.reports[0].rate, 2500000000u);
  EXPECT_EQ(a.reports[0].bitrate, 0xFFFFFFFFu);
  ::close(fds[1]);
}

// Options 0 and 1 take 32-bit bit rates (at most 2.15 Gbit/s) and, with a
// length of 8, 64-bit ones: a client starting at 10 Gbit/s asks for it in
// its acks (the 32-bit byte rate of the ack carries up to 34 Gbit/s).
TEST(UbexRateWindow, RateOptionsTakeSixtyFourBitRates) {
  v2_backend_init();
  const UbexOps* ops = ubex_backend_ops(UBEX_BACKEND_UDP);
  ASSERT_NE(ops, nullptr);
  struct Case {
    const char* what;
    int opt;
    int len;
    int64_t bits;
    int rc;
    int64_t cur, max;  // B/s after the call
  } cases[] = {
      {"start, 32-bit", UBEX_OPT_CUR_RATE, 4, 2147483647, 0, 268435455, 0},
      {"start, 64-bit 10 Gbit/s", UBEX_OPT_CUR_RATE, 8, 10000000000, 0, 1250000000, 0},
      {"start, 64-bit 40 Gbit/s", UBEX_OPT_CUR_RATE, 8, 40000000000, 0, 5000000000, 0},
      {"highest, 64-bit 10 Gbit/s", UBEX_OPT_MAX_RATE, 8, 10000000000, 0, 1250000000, 1250000000},
      {"start, 64-bit negative", UBEX_OPT_CUR_RATE, 8, -8, UBEX_ERR_INVALID, 5242880, 0},
  };
  for (const auto& c : cases) {
    RateWindow w(0);
    int32_t v32 = int32_t(c.bits);
    const void* val = c.len == 8 ? static_cast<const void*>(&c.bits) : static_cast<const void*>(&v32);
    EXPECT_EQ(ops->setOpt(w.s, c.opt, val, c.len), c.rc) << c.what;
    EXPECT_EQ(w.s->curRate.load(), c.cur) << c.what;
    EXPECT_EQ(w.s->maxRate.load(), c.max) << c.what;
  }
  RateWindow w(0);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  w.s->ifCount = 1;
  w.s->interfaces[0].sock = fds[0];  // the session closes it
  w.s->interfaces[0].status.store(4);
  const int64_t bits = 10000000000;
  ASSERT_EQ(ops->setOpt(w.s, UBEX_OPT_CUR_RATE, &bits, 8), 0);
  sockaddr_in to{};
  ASSERT_EQ(SendAckCycleImmediate(w.s, to, false), 0);
  std::vector<uint8_t> buf(2048);
  const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), 0);
  ASSERT_GT(n, 0);
  static ParsedAck a;
  ASSERT_EQ(ParseAck(buf.data(), int(n), &a), 0);
  ASSERT_EQ(a.reportCount, 1);
  EXPECT_EQ(a.reports[0].rate, 1250000000u);
  ::close(fds[1]);
}

// A server that receives asks for nothing before its first window, so the
// client's sender keeps its own starting rate.
TEST(UbexRateWindow, ServerAsksNothingBeforeItsFirstWindow) {
  RateWindow w(1);
  auto bound = [](sockaddr_in* a) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof *a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(a), &l), 0);
    return fd;
  };
  sockaddr_in from, to;
  const int a = bound(&from), b = bound(&to);
  // The passive side sends from its listening socket, which it does not own.
  w.s->sock = a;
  ASSERT_EQ(SendAckCycleImmediate(w.s, to, false), 0);
  std::vector<uint8_t> buf(2048);
  const ssize_t n = ::recv(b, buf.data(), buf.size(), 0);
  ASSERT_GT(n, 0);
  static ParsedAck ack;
  ASSERT_EQ(ParseAck(buf.data(), int(n), &ack), 0);
  ASSERT_EQ(ack.reportCount, 1);
  EXPECT_EQ(ack.reports[0].rate, 0u);
  w.s->sock = -1;
  ::close(a);
  ::close(b);
}

struct Notified {
  int event = 0;
  int32_t speed = 0;
  int calls = 0;
};
void OnNotify(void*, int event, void* data, void* user) {
  auto* n = static_cast<Notified*>(user);
  n->event = event;
  n->speed = *static_cast<int32_t*>(data);
  ++n->calls;
}

// A full write backlog in balancing caps the asked rate at the disk's speed
// and tells the owner (event 4); without a full backlog the estimate rules.
TEST(UbexRateWindow, SlowDiskCapsTheRateAndNotifies) {
  struct Case {
    const char* what;
    bool full;
    int speed;
    int state;
    uint32_t want;
    int calls;
  } cases[] = {
      {"full, balancing, slow disk", true, 3000000, kBweBalancing, 3000000, 1},
      {"not full", false, 3000000, kBweBalancing, 5000000, 0},
      {"full, disk faster than the estimate: unchanged", true, 6000000, kBweBalancing, 7777, 0},
      // The ramp is capped too: a receiver whose disk falls behind drops at
      // its socket while the ramp asks for more.
      {"full while the ramp runs", true, 3000000, kBweConverging, 3000000, 1},
      {"full, no write speed measured yet: the estimate", true, 0, kBweConverging, 0, 0},
  };
  for (auto& c : cases) {
    RateWindow w;
    Notified n;
    w.s->notifier = OnNotify;
    w.s->notifierData = &n;
    Channel& ch = w.s->channels[0];
    ch.askRate = 7777;
    ch.bwe.ForceState(c.state, 5000000);
    DiskBacklog d;
    d.full = c.full;
    d.writeSpeed = c.speed;
    // A window of 40 Mbit/s: one sample, so balancing keeps its estimate.
    w.Window(5000000, 1000, d);
    if (c.want == 0) {
      EXPECT_EQ(ch.askRate, uint32_t(ch.bwe.estimate())) << c.what;
    } else {
      EXPECT_EQ(ch.askRate, c.want) << c.what;
    }
    EXPECT_EQ(n.calls, c.calls) << c.what;
    if (c.calls) {
      EXPECT_EQ(n.event, EVT_SLOW_DISK) << c.what;
      EXPECT_EQ(n.speed, c.speed) << c.what;
    }
  }
}

// The sender applies an ack's rate, and cuts it to nine tenths when the
// round trip exceeds 2 s and four times the handshake's round trip.
TEST(UbexAckRate, LongRoundTripCutsToNineTenths) {
  struct Case {
    const char* what;
    int baseRtt;
    uint16_t rtt;
    uint32_t want;
  } cases[] = {
      {"2001 ms, base 500", 500, 2001, 900000},
      {"2000 ms, base 500", 500, 2000, 1000000},
      {"3000 ms, base 0 (server)", 0, 3000, 1000000},
      {"2500 ms, base 700 (not 4x)", 700, 2500, 1000000},
  };
  for (auto& c : cases) {
    Session* s = CreateSession(0);
    s->ifCount = 1;
    s->chanCount.store(1);
    s->channels[0].baseRtt = c.baseRtt;
    s->channels[0].sendRate.store(2000000);
    s->channels[0].tokens.store(50);
    ChannelReport r;
    r.channel = 0;
    r.rtt = c.rtt;
    r.rate = 1000000;
    uint8_t pkt[kPktBufSize];
    const int len = BuildAck(pkt, sizeof pkt, 1, 0, s->sessId, false, &r, 1, false, 0, 0, nullptr, 0);
    ASSERT_GT(len, 0);
    EXPECT_EQ(ProcessUbexAck(s, pkt, len), 0) << c.what;
    EXPECT_EQ(s->channels[0].sendRate.load(), c.want) << c.what;
    EXPECT_EQ(s->channels[0].tokens.load(), 0) << c.what;  // a changed rate ends the backlog
    _ubex_close(s);
  }
}

}  // namespace

// A ramp window whose doubled rate the path does not carry ends at the
// receive timer's first look (100 ms) instead of a whole second, and the
// ramp stops there, with the cut sent at once in an ack at a put's receiving
// end: what arrives is the link's rate and either the round trip grows (a
// queue fills) or, behind a queue too shallow for the round trip to show it,
// the window loses beyond the path's own loss. A rise that is carried, a random loss of a few per
// cent, a window too young to tell, or a window without a rise run on.
TEST(UbexRateWindow, RampWindowThatIsNotCarriedEndsEarly) {
  struct Case {
    const char* what;
    uint32_t declared;  // B/s the sender announces in the running window
    uint64_t arrived;   // B/s that arrive in it
    int rtt;            // ms, 150 before (the ramp's windows are whole seconds then)
    int loss;           // per mille lost in the running window
    uint32_t age;       // ms of the running window
    bool ends;
  };
  const Case cases[] = {
      {"twice the link, queue growing", 20000000, 12500000, 250, 0, 300, true},
      {"twice the link, queue growing, at the first look", 20000000, 12500000, 250, 0, 100, true},
      {"twice the link behind a shallow queue: a fifth dropped, 20 ms up", 20000000, 12500000, 170, 200, 100,
       true},
      {"neither loss nor a queue: a sender short of CPU", 20000000, 12500000, 150, 0, 400, false},
      {"the rise is carried", 20000000, 20000000, 155, 0, 500, false},
      {"the rise carried, 5 % lost at random", 20000000, 19000000, 150, 50, 300, false},
      {"too young to tell", 20000000, 12500000, 250, 0, 60, false},
      {"no rise", 10000000, 8000000, 250, 0, 500, false},
  };
  // 1: a put's receiving end (the server); 0: a get's (the client), whose
  // sender would repeat what an extra ack shows missing.
  for (const int passive : {1, 0})
  for (const Case& k : cases) {
    RateWindow w(passive);
    Channel& c = w.s->channels[0];
    c.rtt = 150;
    c.declaredRate = 10000000;
    w.Window(10000000, 1000);  // clean, on a 150 ms path: the ramp doubles
    ASSERT_EQ(c.bwe.sampleCount(), 1) << k.what;
    ASSERT_EQ(c.askRate, 20000000u) << k.what;
    c.declaredRate = k.declared;
    c.rtt = k.rtt;
    c.winStart = 1000;
    c.winBytes = k.arrived * k.age / 1000;
    c.winPackets = uint32_t(c.winBytes / 1316);
    c.winLoss = uint32_t(uint64_t(c.winPackets) * k.loss / (1000 - k.loss));
    w.s->nextAckTime = 5000;
    EvaluateRateWindows(w.s, 1000 + k.age, nullptr);
    EXPECT_EQ(c.bwe.sampleCount(), k.ends ? 2 : 1) << k.what;
    if (k.ends) {
      EXPECT_EQ(c.winStart, 1000 + k.age) << k.what;
      // Stopped at what arrived, less the queue it built; no further doubling.
      EXPECT_LE(c.askRate, 12500000u) << k.what;
      EXPECT_GE(c.askRate, 6250000u) << k.what;
      const uint32_t ack = passive ? 1000 + k.age : 5000u;
      EXPECT_EQ(w.s->nextAckTime, ack) << k.what << (passive ? ": the cut goes out at once" : ": a get's waits");
    } else {
      EXPECT_EQ(w.s->nextAckTime, 5000u) << k.what;
    }
  }
}

// After the ramp, the window of a probe a tenth above the estimate ends at
// 300 ms once it loses beyond the path's own loss (a shallow queue drops the
// probe's excess), and the estimate steps back at once; the probe's window
// without such loss, a window that is no probe, or one too young runs on.
TEST(UbexRateWindow, ProbeWindowThatLosesEndsEarly) {
  struct Case {
    const char* what;
    int state;
    int subStep;  // 1: a probe up was sent
    int loss;     // per mille lost in the running window
    uint32_t age;  // ms of the running window
    bool ends;
  };
  const Case cases[] = {
      {"tuning's probe, a tenth dropped", kBweTuning, 1, 90, 300, true},
      {"balancing's probe, a tenth dropped", kBweBalancing, 1, 90, 400, true},
      {"tuning's probe, 3 % lost", kBweTuning, 1, 30, 300, false},
      {"tuning's probe, too young to tell", kBweTuning, 1, 90, 200, false},
      {"no probe: a lossy window runs its length", kBweBalancing, 0, 200, 500, false},
  };
  for (const Case& k : cases) {
    RateWindow w;
    Channel& c = w.s->channels[0];
    c.rtt = 60;
    c.declaredRate = 12000000;
    w.Window(12000000, 1000);
    ASSERT_EQ(c.bwe.sampleCount(), 1) << k.what;
    c.bwe.ForceState(k.state, 13200000, k.subStep);
    c.askRate = 13200000;
    c.declaredRate = 13200000;
    c.winStart = 1000;
    c.winBytes = uint64_t(12000000) * k.age / 1000;
    c.winPackets = uint32_t(c.winBytes / 1316);
    c.winLoss = uint32_t(uint64_t(c.winPackets) * k.loss / (1000 - k.loss));
    EvaluateRateWindows(w.s, 1000 + k.age, nullptr);
    EXPECT_EQ(c.bwe.sampleCount(), k.ends ? 2 : 1) << k.what;
    if (k.ends) {
      EXPECT_EQ(c.winStart, 1000 + k.age) << k.what;
      EXPECT_LT(c.askRate, 13200000u) << k.what << ": the probe is taken back";
      EXPECT_EQ(c.bwe.subStep(), 0) << k.what;
    }
  }
}

// The ramp's windows on a short path end after four round trips (at least
// 80 ms) once they hold enough packets to show a loss; on a long path, or
// with too few packets, they last the whole second. On a path of at most
// 20 ms the new rate goes out with an ack at once; on a longer one a step up
// waits for the next ack of the cycle, not an extra one: each extra ack shows
// the blocks in flight as missing, and on a long path the sender then sends
// them again (a cut goes at once: RampWindowThatIsNotCarriedEndsEarly).
TEST(UbexRateWindow, RampWindowsAreShortOnAShortPath) {
  struct Case {
    const char* what;
    uint32_t rtt;  // ms
    uint32_t age;  // ms of the running window
    uint32_t packets;
    bool ends;
    bool ackAtOnce;
  } cases[] = {
      {"loopback, 100 ms", 1, 100, 20000, true, true},
      {"loopback, 80 ms", 1, 80, 20000, true, true},
      {"loopback, 70 ms: too young", 1, 70, 20000, false, false},
      {"loopback, too few packets", 1, 300, 100, false, false},
      {"20 ms round trip: 80 ms", 20, 80, 20000, true, true},
      {"50 ms round trip: 200 ms, the ack of the cycle", 50, 200, 20000, true, false},
      {"50 ms round trip, 150 ms: too young", 50, 150, 20000, false, false},
      {"300 ms round trip: the whole second", 300, 900, 20000, false, false},
  };
  for (const Case& k : cases) {
    RateWindow w;
    Channel& c = w.s->channels[0];
    c.rtt = k.rtt;
    c.declaredRate = 100000000;
    w.Window(100000000, 1000);  // loss-free, 0.8 Gbit/s: the ramp doubles
    ASSERT_EQ(c.bwe.sampleCount(), 1) << k.what;
    ASSERT_EQ(c.askRate, 200000000u) << k.what;
    c.declaredRate = 200000000;
    c.winStart = 1000;
    c.winBytes = uint64_t(k.packets) * 1316;
    c.winPackets = k.packets;
    w.s->nextAckTime = 5000;
    EvaluateRateWindows(w.s, 1000 + k.age, nullptr);
    EXPECT_EQ(c.bwe.sampleCount(), k.ends ? 2 : 1) << k.what;
    EXPECT_EQ(w.s->nextAckTime, k.ackAtOnce ? 1000 + k.age : 5000u) << k.what;
  }
}
