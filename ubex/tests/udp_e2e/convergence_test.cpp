// The estimator settles at a path's capacity: transfers through the relay's
// rate limit reach within 10 % of it once the ramp is over, in both
// directions.
#include "ubex/tests/udp_e2e/e2e_util.h"
#include "utils/testing/test_env.h"

namespace {

using namespace e2e;
using tarni::testing::TempDir;

// A modest cap, so that a loaded machine still carries it.
constexpr double kCapBits = kSanitized ? 12e6 : 32e6;
// Datagrams of the default 992-byte block carry 32 header bytes.
constexpr double kPayloadShare = 992.0 / 1024.0;
constexpr double kCapPayload = kCapBits / 8 * kPayloadShare;
// About 26 s at the cap; the first 10 s are the ramp and the first probes,
// and the rate is taken over the last 10 s.
constexpr int64_t kFile = int64_t(kCapPayload * 26) / 992 * 992;
constexpr double kRampSeconds = 10;
constexpr double kSettledSeconds = 10;
// After the process stood still, what the estimator may take to climb back
// to the cap (its rate windows and probes).
constexpr double kStallRecoverySeconds = 1;

struct Sample {
  double t;
  int64_t bytes;    // file bytes held by the receiver
  int64_t arrived;  // data bytes that reached the receiver, repeats included
};

// Samples fn (the receiver's statistics) every 250 ms until stop.
class Sampler {
 public:
  explicit Sampler(std::function<UbexStat()> fn) : fn_(std::move(fn)), t0_(std::chrono::steady_clock::now()) {
    th_ = std::thread([this] {
      while (!stop_) {
        const UbexStat st = fn_();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        if (st.totalPayload > 0) {
          std::lock_guard<std::mutex> g(mu_);
          s_.push_back({t, st.totalPayload, st.totalTraffic});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  ~Sampler() { Stop(); }
  std::chrono::steady_clock::time_point t0() const { return t0_; }
  void Stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  // Rate at which data arrived at the receiver (what the relay let through;
  // repeats count, as they passed the cap too) over the last kSettledSeconds
  // before the end of the file, and at least kRampSeconds after the first
  // byte; 0 when too short. *fresh gets the rate of new file bytes, *from
  // and *to the window (seconds after t0()).
  double SteadyRate(int64_t total, double* fresh, double* from, double* to) {
    std::lock_guard<std::mutex> g(mu_);
    if (s_.empty()) return 0;
    const Sample* b = nullptr;
    for (const Sample& x : s_)
      if (x.bytes < total) b = &x;
    if (!b) return 0;
    const double start = std::max(s_.front().t + kRampSeconds, b->t - kSettledSeconds);
    const Sample* a = nullptr;
    for (const Sample& x : s_)
      if (x.t >= start && !a) a = &x;
    if (!a || b->t - a->t < 5) return 0;
    *fresh = double(b->bytes - a->bytes) / (b->t - a->t);
    *from = a->t;
    *to = b->t;
    return double(b->arrived - a->arrived) / (b->t - a->t);
  }

 private:
  std::function<UbexStat()> fn_;
  const std::chrono::steady_clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<Sample> s_;
};

class UbexConvergence : public ::testing::TestWithParam<bool> {};

TEST_P(UbexConvergence, SettlesAtTheRelaysRateLimit) {
  const bool put = GetParam();
  TempDir srvDir, cliDir;
  const std::string name = "seg-cap";
  WriteRandom((put ? cliDir : srvDir).path() + "/" + name, kFile, 5);
  Server srv(srvDir.path());
  Relay relay(srv.port(), {"-R", std::to_string(int64_t(kCapBits))});
  ASSERT_TRUE(relay.ready());
  // The client starts well above the cap: the estimator must come down to it.
  Client c(cliDir.path(), int32_t(kCapBits * 2));
  StallWatch watch;
  double rate = 0, fresh = 0, from = 0, to = 0;
  StallWatch::Stalls stalls;
  if (put) {
    Sampler s([&] {
      UbexStat st{};
      srv.WithChild([&](UbexHandle h) { st = Stat(h); });
      return st;
    });
    ASSERT_EQ(ubex_putFile(c.h, "127.0.0.1", relay.port(), name.c_str(), 0, 0), 0);
    s.Stop();
    rate = s.SteadyRate(kFile, &fresh, &from, &to);
    stalls = watch.Within(s.t0(), from - kStallRecoverySeconds, to);
    ASSERT_TRUE(srv.WaitEvents(1, 20000));
    EXPECT_EQ(srv.events()[0], EVT_COMPLETE);
  } else {
    Sampler s([&] { return Stat(c.h); });
    ASSERT_EQ(ubex_getFile(c.h, "127.0.0.1", relay.port(), name.c_str()), 0);
    s.Stop();
    rate = s.SteadyRate(kFile, &fresh, &from, &to);
    stalls = watch.Within(s.t0(), from - kStallRecoverySeconds, to);
  }
  EXPECT_EQ(Sha256(srvDir.path() + "/" + name), Sha256(cliDir.path() + "/" + name));
  // Time the process stood still carried nothing, and after each stall the
  // estimator takes up to kStallRecoverySeconds to climb back: that share
  // of the window is taken off the lower bound. Nothing lifts the upper one.
  const double window = to - from;
  const double lost = window > 0 ? std::min(0.9, (stalls.ms / 1000 + stalls.count * kStallRecoverySeconds) / window) : 0;
  std::printf("%s: settled at %.2f Mbit/s of data (%.2f of new file bytes), cap %.2f; %d stalls, %.0f ms\n",
              put ? "put" : "get", rate * 8 / 1e6, fresh * 8 / 1e6, kCapPayload * 8 / 1e6, stalls.count, stalls.ms);
  EXPECT_LE(rate / kCapPayload, 1.10) << (put ? "put" : "get") << ": steady " << rate * 8 / 1e6
                                      << " Mbit/s payload against a cap of " << kCapPayload * 8 / 1e6;
  EXPECT_GE(rate / kCapPayload, 0.90 * (1 - lost))
      << (put ? "put" : "get") << ": steady " << rate * 8 / 1e6 << " Mbit/s payload against a cap of "
      << kCapPayload * 8 / 1e6 << " with " << stalls.count << " stalls of " << stalls.ms << " ms in all";
}

INSTANTIATE_TEST_SUITE_P(Directions, UbexConvergence, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Put" : "Get"; });

// What a sender at rateBits over a path of rttMs may send again after the
// stalls seen: at each repeat (StallWatch::Repeats) what was unacknowledged,
// the data of a round trip, an ack period and the stall itself.
int64_t StallRepeatBytes(const StallWatch::Stalls& st, int64_t rateBits, int rttMs) {
  const int repeats = StallWatch::Repeats(st);
  if (repeats == 0) return 0;
  constexpr int kAckPeriodMs = 300;  // acks leave every 200-300 ms
  const double seconds = (repeats * double(rttMs + kAckPeriodMs) + st.ms) / 1000;
  return int64_t(double(rateBits) / 8 * seconds);
}

// Each block reaches the receiver about once: the end of a transfer no
// longer offers the blocks still waiting for their ack again and again until
// the end flag comes (which added a fifth of a second of data). The count is
// taken where the data arrives (payload bytes received, repeats included):
// on a loaded machine loopback itself drops packets when a receiver is not
// scheduled in time, and the sender's count then also holds the resends that
// those real losses need.
TEST(UbexWireBytes, LossFreePathSendsEachBlockOnce) {
  const int32_t capBits = kSanitized ? 100000000 : 400000000;
  const int64_t file = int64_t(capBits) / 8 * 3 / 992 * 992;  // about 3 s
  for (bool put : {true, false}) {
    TempDir srvDir, cliDir;
    const std::string name = "seg-once";
    WriteRandom((put ? cliDir : srvDir).path() + "/" + name, file, 11);
    Server srv(srvDir.path());
    Client c(cliDir.path(), capBits, capBits);
    StallWatch watch;
    const int64_t drops0 = UdpReceiveDrops();
    int64_t sent = 0, received = 0;
    if (put) {
      ASSERT_EQ(ubex_putFile(c.h, "127.0.0.1", srv.port(), name.c_str(), 0, 0), 0);
      sent = Stat(c.h).totalTraffic;  // what the sender handed to its socket
      ASSERT_TRUE(srv.WaitEvents(1, 20000));
      received = srv.lastStat().totalTraffic;
    } else {
      // The server caps its sending: the client's cap only bounds what it asks.
      ASSERT_EQ(ubex_getFile(c.h, "127.0.0.1", srv.port(), name.c_str()), 0);
      received = Stat(c.h).totalTraffic;
      ASSERT_TRUE(srv.WaitEvents(1, 20000));
      sent = srv.lastStat().totalTraffic;
    }
    EXPECT_EQ(Sha256(srvDir.path() + "/" + name), Sha256(cliDir.path() + "/" + name));
    EXPECT_GE(received, file);
    // Under a sanitizer the receiver runs several times slower, so on a busy
    // machine some acks come late and their blocks are offered once more:
    // the bound there only catches blocks sent again and again.
    const double bound = kSanitized ? 1.05 : 1.02;
    const StallWatch::Stalls st = watch.Seen();
    // Datagrams a receive queue dropped meanwhile are resent (each at most
    // twice: once as lost, once more at the tail).
    const int64_t drops1 = UdpReceiveDrops();
    const int64_t dropped = drops0 >= 0 && drops1 > drops0 ? drops1 - drops0 : 0;
    const double dropRepeats = double(dropped) * kGroRun * 1500 * 2;
    EXPECT_LE(double(received), double(file) * bound + double(StallRepeatBytes(st, capBits, 0)) + dropRepeats)
        << (put ? "put" : "get") << ": " << received << " bytes received for " << file << " (" << sent
        << " sent), " << st.count << " stalls of " << st.ms << " ms in all, " << dropped
        << " receive-queue drops on this machine";
  }
}

// Puts or gets name through port (the server's or a relay's) and returns
// the bytes the sending end handed to its socket, repeats included; -1 when
// this transfer failed (it did not end, or the copies differ).
int64_t SentBytes(bool put, Server& srv, Client& c, uint16_t port, const std::string& name,
                  const TempDir& srvDir, const TempDir& cliDir) {
  int64_t sent = -1;
  int rc = 0;
  bool ended = false;
  if (put) {
    rc = ubex_putFile(c.h, "127.0.0.1", port, name.c_str(), 0, 0);
    sent = Stat(c.h).totalTraffic;
    ended = srv.WaitEvents(1, 20000);
  } else {
    rc = ubex_getFile(c.h, "127.0.0.1", port, name.c_str());
    // The server's count is read once its connection has ended.
    ended = srv.WaitEvents(1, 20000);
    if (ended) sent = srv.lastStat().totalTraffic;
  }
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ended);
  const bool same = Sha256(srvDir.path() + "/" + name) == Sha256(cliDir.path() + "/" + name);
  EXPECT_TRUE(same) << "the copies differ";
  return rc == 0 && ended && same ? sent : -1;
}

// On a long path (here 80 ms round trip through the relay) the end of a
// transfer offers a block again only once an ack that should have shown it
// has come without it: the blocks on their way and those waiting for the
// next ack (acks leave every 200-300 ms) are not repeated. Offering every
// missing block again until the end flag came cost a round trip and an ack
// period of data, a tenth of this file. Counted at the sender, repeats
// included.
TEST(UbexWireBytes, LongPathTailRepeatsNoBlockInFlight) {
  const int32_t capBits = kSanitized ? 16000000 : 40000000;
  const int32_t sendBits = capBits / 4 * 3;  // below the relay's cap: nothing queues there
  const int64_t file = int64_t(sendBits) / 8 * 3 / 992 * 992;  // about 3 s
  for (bool put : {true, false}) {
    TempDir srvDir, cliDir;
    const std::string name = "seg-long";
    WriteRandom((put ? cliDir : srvDir).path() + "/" + name, file, 12);
    Server srv(srvDir.path());
    Relay relay(srv.port(), {"-t", "40", "-R", std::to_string(capBits)});
    ASSERT_TRUE(relay.ready());
    Client c(cliDir.path(), sendBits, sendBits);
    StallWatch watch;
    const int64_t sent = SentBytes(put, srv, c, relay.port(), name, srvDir, cliDir);
    ASSERT_GE(sent, 0) << (put ? "put" : "get");
    const double bound = kSanitized ? 1.05 : 1.02;
    const StallWatch::Stalls st = watch.Seen();
    EXPECT_LE(double(sent), double(file) * bound + double(StallRepeatBytes(st, sendBits, 80)))
        << (put ? "put" : "get") << ": " << sent << " bytes sent for " << file << ", " << st.count
        << " stalls of " << st.ms << " ms in all";
  }
}

// A file sent in less than a round trip and an ack period: its last block
// goes out with the others, and nothing is offered again before the
// receiver's acks could tell. (A last block held back until acks are overdue
// left the receiver waiting and made the sender repeat most of the file.)
TEST(UbexWireBytes, SmallFileGoesOutOnce) {
  struct Case {
    int64_t size;
    bool put;
  };
  for (Case k : {Case{100000, true}, Case{100000, false}, Case{700, true}, Case{700, false}}) {
    TempDir srvDir, cliDir;
    const std::string name = "seg-small";
    WriteRandom((k.put ? cliDir : srvDir).path() + "/" + name, k.size, 13);
    Server srv(srvDir.path());
    Client c(cliDir.path());
    StallWatch watch;
    const int64_t sent = SentBytes(k.put, srv, c, srv.port(), name, srvDir, cliDir);
    EXPECT_GE(sent, 0) << (k.put ? "put " : "get ") << k.size;
    if (sent < 0) continue;
    // Each datagram carries its header beside the block. The whole file is
    // what a stall leaves unacknowledged; without one it goes out once.
    const int64_t blocks = (k.size + 991) / 992;
    const int64_t once = k.size + blocks * 200 + 2 * 992;
    const StallWatch::Stalls st = watch.Seen();
    EXPECT_LE(sent, once * (1 + StallWatch::Repeats(st)))
        << (k.put ? "put " : "get ") << k.size << ": " << st.count << " stalls of " << st.ms << " ms in all";
  }
}

// An ack built while the receiver had not read the sweep's datagrams yet (a
// receiver that was not scheduled for a while) shows blocks missing that are
// only waiting in its socket: the sender repeats nothing for it. An ack that
// reports the last datagram read brings the one block it lacks. Played by a
// crafted client that gets a file from the server; times are the sender's
// own (the data header's send time), so a busy test thread cannot make the
// sender look early.
TEST(UbexWireBytes, AckOfUnreadDatagramsRepeatsNothing) {
  using namespace tarni::ubex;
  constexpr int kBlocksN = 20;
  constexpr uint32_t kId = 0x57A11;
  TempDir srvDir;
  WriteRandom(srvDir.path() + "/seg-unread", int64_t{992} * kBlocksN, 17);
  Server srv(srvDir.path());
  Peer peer("127.0.0.1", srv.port());
  {
    std::vector<uint8_t> req(kHeaderLen + kHsRequestBodyCap);
    BuildHandshakeHeader(req.data(), kId);
    SetHandshakeChannel(req.data(), 0, 1);
    HandshakeFields f;
    f.method = 0;
    f.blockSize = 992;
    f.name = "seg-unread";
    f.nameLen = std::strlen(f.name);
    req.resize(size_t(kHeaderLen + BuildHandshakeBody(req.data() + kHeaderLen, kHsRequestBodyCap, f)));
    peer.Send(req);
  }
  std::vector<bool> got(kBlocksN, false);
  int have = 0;
  uint16_t lastSeq = 0;
  uint32_t lastSend = 0;
  auto data = [](const std::vector<uint8_t>& b, PacketHeader* h) {
    return b.size() > size_t(kHeaderLen) && PacketKind(b.data()) == kPktData && ReadHeader(b.data(), b.size(), h);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (have < kBlocksN && std::chrono::steady_clock::now() < end) {
    PacketHeader h;
    if (!data(peer.Recv(100), &h) || h.blockNo >= uint32_t(kBlocksN)) continue;
    if (!got[h.blockNo]) ++have;
    got[h.blockNo] = true;
    lastSeq = h.chanSeq;
    lastSend = h.sendTime;
  }
  ASSERT_EQ(have, kBlocksN);
  auto ack = [&](uint16_t no, uint16_t highSeq, std::vector<uint8_t> bits, bool endFlag) {
    ChannelReport r;
    r.channel = 0;
    r.rtt = 1;
    r.highSeq = highSeq;
    std::vector<uint8_t> a(kPktBufSize);
    a.resize(size_t(BuildAck(a.data(), kPktBufSize, no, 1, kId, false, &r, 1, endFlag, 0, 0, bits.data(),
                             int(bits.size()))));
    peer.Send(a);
  };
  // What a receiver that has read the first ten datagrams reports, well
  // after the last one left (every block seems lost by the old reading).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ack(1, uint16_t(lastSeq - 10), {0xFF, 0xC0, 0x00}, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Every datagram read: only block 13 is missing.
  ack(2, lastSeq, {0xFF, 0xFB, 0xF0}, false);
  std::vector<uint32_t> early;  // repeats sent within 200 ms of the last block
  bool repaired = false;
  const auto end2 = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!repaired && std::chrono::steady_clock::now() < end2) {
    PacketHeader h;
    if (!data(peer.Recv(100), &h)) continue;
    if (h.sendTime - lastSend < 200 && h.blockNo != 13) early.push_back(h.blockNo);
    repaired = h.blockNo == 13;
  }
  EXPECT_TRUE(repaired) << "block 13 was not sent again";
  EXPECT_TRUE(early.empty()) << early.size() << " blocks repeated on an ack of unread datagrams, first "
                             << (early.empty() ? 0 : early[0]);
  ack(3, lastSeq, {}, true);
  EXPECT_TRUE(srv.WaitEvents(1, 10000));
}

}  // namespace
