// What a passive endpoint does with datagrams that do not belong where they
// arrive: malformed or misdirected data, forged acks, channels beyond the
// first six, a get whose resume record names an offset outside the file, a
// listener closed with connections waiting, and a storage that
// fails after the last block arrived.
#include "ubex/tests/udp_e2e/e2e_util.h"
#include "utils/testing/test_env.h"

namespace {

using namespace e2e;
using tarni::testing::TempDir;

constexpr int64_t kBlocks = 100;
constexpr int64_t kSize = 992 * kBlocks;

bool IsAck(const std::vector<uint8_t>& p) { return p.size() > 40 && (p[1] & 0x0F) == 2 && !IsResetAck(p); }

// A put connection of kSize bytes opened by a crafted peer and accepted.
struct PutConn {
  PutConn(Server& srv, uint32_t id, int channel = 0) : peer("127.0.0.1", srv.port()), id(id) {
    peer.Send(PutRequest(id, channel, "seg-guard", kSize));
    auto ans = peer.Recv(3000);
    ok = ans.size() >= 35 && ans[34] == 0 && WaitFor([&] { return srv.WithChild([](UbexHandle) {}); }, 5000);
  }
  Peer peer;
  uint32_t id;
  bool ok = false;
};

int64_t Held(Server& srv) {
  int64_t held = -1;
  srv.WithChild([&](UbexHandle c) { held = Stat(c).totalBytes; });
  return held;
}

struct BadData {
  const char* label;
  std::function<std::vector<uint8_t>(uint32_t id)> make;
  bool resetAck;  // answered with a reset ack (else dropped silently)
};

class UbexGuard : public ::testing::TestWithParam<BadData> {};

TEST_P(UbexGuard, DataThatIsNotABlockOfTheFileIsNotHeld) {
  TempDir dir;
  Server srv(dir.path());
  PutConn conn(srv, 0x600D);
  ASSERT_TRUE(conn.ok);
  conn.peer.Send(GetParam().make(conn.id));
  if (GetParam().resetAck) EXPECT_TRUE(Expect(conn.peer, IsResetAck, 3000));
  // The connection still takes a proper block. The listener handles the
  // datagrams in order, so once that block is held the bad one was handled
  // too: exactly one block is held.
  conn.peer.Send(DataPacket(conn.id, 0, 1, 3, 992));
  EXPECT_TRUE(Expect(conn.peer, IsAck, 3000));
  EXPECT_TRUE(WaitFor([&] { return Held(srv) >= 992; }, 3000)) << Held(srv);
  EXPECT_EQ(Held(srv), 992);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UbexGuard,
    ::testing::Values(
        BadData{"ShorterThanAHeader",
                [](uint32_t id) {
                  auto d = DataPacket(id, 0, 0, 0, 992);
                  d.resize(31);
                  return d;
                },
                false},
        BadData{"PayloadShorterThanItsBlock", [](uint32_t id) { return DataPacket(id, 0, 0, 0, 500); }, false},
        BadData{"PayloadLongerThanTheLastBlock",
                [](uint32_t id) { return DataPacket(id, 0, 0, kBlocks - 1, 993); }, false},
        BadData{"BlockBeyondTheFile", [](uint32_t id) { return DataPacket(id, 0, 0, kBlocks, 992); }, false},
        BadData{"ChannelWithoutHandshake", [](uint32_t id) { return DataPacket(id, 7, 0, 0, 992); }, true},
        BadData{"HighestChannelNumber", [](uint32_t id) { return DataPacket(id, 15, 0, 0, 992); }, true}),
    [](const ::testing::TestParamInfo<BadData>& i) { return std::string(i.param.label); });

// A channel is pinned to the address its handshake came from.
TEST(UbexGuardAddress, DataFromAnotherAddressIsRefused) {
  TempDir dir;
  Server srv(dir.path());
  PutConn conn(srv, 0xADD2);
  ASSERT_TRUE(conn.ok);
  Peer other("127.0.0.2", srv.port());
  other.Send(DataPacket(conn.id, 0, 0, 0, 992));
  EXPECT_TRUE(Expect(other, IsResetAck, 3000));
  EXPECT_EQ(Held(srv), 0);
}

// Channels above 5 work like the others: every block sent on channel 9 is
// held, and the acks report a measurement window of that channel with the
// packets it counted. Each block goes once (a repeated block is no longer
// counted as held), spread over more than one measurement window.
TEST(UbexGuardChannels, HighChannelIsMeasuredAndHeld) {
  TempDir dir;
  Server srv(dir.path());
  PutConn conn(srv, 0x9C9, 9);
  ASSERT_TRUE(conn.ok);
  bool reported = false;  // a report for channel 9
  bool counted = false;   // a report for channel 9 of a window with packets
  auto drain = [&](int ms) {
    for (auto p = conn.peer.Recv(ms); !p.empty(); p = conn.peer.Recv(0)) {
      tarni::ubex::ParsedAck a;
      if (IsAck(p) && tarni::ubex::ParseAck(p.data(), int(p.size()), &a) == 0)
        for (int r = 0; r < a.reportCount; ++r)
          if (a.reports[r].channel == 9) {
            reported = true;
            if (a.reports[r].packets > 0) counted = true;
          }
    }
  };
  const auto next = [start = std::chrono::steady_clock::now()](int i) {
    return start + std::chrono::milliseconds(25 * i);
  };
  for (uint16_t i = 0; i < kBlocks; ++i) {
    conn.peer.Send(DataPacket(conn.id, 9, i, i, 992));
    while (std::chrono::steady_clock::now() < next(i + 1)) drain(5);
  }
  // Checked before the connection ends by its receive time-out.
  EXPECT_TRUE(WaitFor([&] { return Held(srv) == kSize; }, 3000)) << Held(srv);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!counted && std::chrono::steady_clock::now() < end) drain(50);
  EXPECT_TRUE(reported) << "no report for channel 9";
  EXPECT_TRUE(counted) << "no window of channel 9 counted its packets";
}

// An ack sent to a connection that receives (a forged end flag) does not end
// the upload as complete.
TEST(UbexGuardDirection, AckToAReceivingConnectionIsIgnored) {
  TempDir dir;
  Server srv(dir.path());
  PutConn conn(srv, 0xACC);
  ASSERT_TRUE(conn.ok);
  conn.peer.Send(DataPacket(conn.id, 0, 0, 0, 992));
  ASSERT_TRUE(Expect(conn.peer, IsAck, 3000));
  std::vector<uint8_t> ack(tarni::ubex::kPktBufSize);
  const int n = tarni::ubex::BuildAck(ack.data(), int(ack.size()), 1, 1, conn.id, false, nullptr, 0, true,
                                      uint32_t(kBlocks), uint32_t(kBlocks), nullptr, 0);
  ack.resize(size_t(n));
  conn.peer.Send(ack);
  // A block sent after the forged ack is held only once the listener has
  // handled the ack before it.
  conn.peer.Send(DataPacket(conn.id, 0, 1, 1, 992));
  EXPECT_TRUE(WaitFor([&] { return Held(srv) == 2 * 992; }, 3000)) << Held(srv);
  srv.WithChild([](UbexHandle c) { ubex_stopPutFile(c); });
  ASSERT_TRUE(srv.WaitEvents(1, 10000));
  EXPECT_EQ(srv.events()[0], EVT_INTERRUPT);
  EXPECT_TRUE(Exists(dir.path() + "/.seg-guard.rbm"));
}

// A listener closed while connections wait for accept releases each once.
TEST(UbexGuardClose, ListenerClosedWithWaitingConnections) {
  TempDir dir;
  StorageOps* st = Storage(dir.path());
  UbexHandle h = ubex_open(1, UBEX_BACKEND_UDP);
  ubex_setCallbacks(h, st);
  const uint16_t port = BindFreePort(h);
  ASSERT_NE(port, 0);
  ASSERT_EQ(ubex_listen(h, 5), 0);
  Peer a("127.0.0.1", port), b("127.0.0.1", port);
  a.Send(PutRequest(0xC1, 0, "seg-w1", kSize));
  b.Send(PutRequest(0xC2, 0, "seg-w2", kSize));
  auto ra = a.Recv(3000), rb = b.Recv(3000);
  ASSERT_GE(ra.size(), 35u);
  ASSERT_GE(rb.size(), 35u);
  EXPECT_EQ(ra[34], 0);
  EXPECT_EQ(rb[34], 0);
  // Data keeps arriving for them while the listener closes.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread noise([&] {
    for (uint16_t i = 0; !stop; ++i) {
      a.Send(DataPacket(0xC1, 0, i, i % kBlocks, 992));
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(WaitFor([&] { return sent.load() >= 50; }, 10000));
  EXPECT_EQ(ubex_close(h), 0);
  stop = true;
  noise.join();
  std_storage_free(st);
}

// A connection still waiting for accept when its listener closes ends like
// any closing connection: its peer gets a reset ack, sent on the listening
// socket before that socket is closed.
TEST(UbexGuardClose, WaitingConnectionSendsItsResetBeforeTheSocketCloses) {
  TempDir dir;
  StorageOps* st = Storage(dir.path());
  UbexHandle h = ubex_open(1, UBEX_BACKEND_UDP);
  ubex_setCallbacks(h, st);
  const uint16_t port = BindFreePort(h);
  ASSERT_NE(port, 0);
  ASSERT_EQ(ubex_listen(h, 5), 0);
  Peer a("127.0.0.1", port);
  a.Send(PutRequest(0xC3, 0, "seg-w3", kSize));
  auto ra = a.Recv(3000);
  ASSERT_GE(ra.size(), 35u);
  ASSERT_EQ(ra[34], 0);
  EXPECT_EQ(ubex_close(h), 0);
  EXPECT_TRUE(Expect(a, IsResetAck, 3000));
  std_storage_free(st);
}

// A storage whose writes fail behind the write-behind buffer: every block
// arrives, but the connection ends as interrupted, not complete.
struct FailingWrites {
  static int64_t WriteAt(void*, int64_t, const void*, int64_t, void*) { return -1; }
  static int64_t Write(void*, const void*, int64_t, void*) { return -1; }
};

TEST(UbexGuardStorage, LateWriteFailureIsNotACompletion) {
  TempDir srvDir, cliDir;
  StorageOps* st = Storage(srvDir.path());
  StorageOps failing = *st;
  failing.WriteAt = FailingWrites::WriteAt;
  failing.Write = FailingWrites::Write;
  WriteRandom(cliDir.path() + "/seg-late", kSize, 3);
  {
    Server srv(srvDir.path(), nullptr, 5, "127.0.0.1", &failing);
    {
      Client c(cliDir.path());
      (void)ubex_putFile(c.h, "127.0.0.1", srv.port(), "seg-late", 0, 0);
    }
    ASSERT_TRUE(srv.WaitEvents(1, 20000));
    EXPECT_EQ(srv.events()[0], EVT_INTERRUPT);
  }
  std_storage_free(st);
}

}  // namespace

namespace {

// A get whose resume record names an offset that is no block of the file:
// its bits describe nothing of this file, so every block is still sent,
// block 0 among them.
std::vector<uint8_t> GetRequestWithResume(uint32_t id, const std::string& name, int64_t offset) {
  std::vector<uint8_t> d(tarni::ubex::kHeaderLen + tarni::ubex::kHsRequestBodyCap);
  tarni::ubex::BuildHandshakeHeader(d.data(), id);
  tarni::ubex::SetHandshakeChannel(d.data(), 0, 1);
  const uint8_t held[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  tarni::ubex::HandshakeFields f;
  f.method = 0;
  f.blockSize = 992;
  f.name = name.data();
  f.nameLen = name.size();
  f.hasResume = true;
  f.resumeOffset = offset;
  f.resumeBits = held;
  f.resumeLen = sizeof held;
  const int n = tarni::ubex::BuildHandshakeBody(d.data() + 32, tarni::ubex::kHsRequestBodyCap, f);
  d.resize(size_t(32 + n));
  return d;
}

bool IsDataOfBlock0(const std::vector<uint8_t>& p) {
  return p.size() == 32 + 992 && (p[1] & 0x0F) == 0 && tarni::ubex::Get32(p.data() + 20) == 0;
}

class UbexGuardResumeOffset : public ::testing::TestWithParam<int64_t> {};

TEST_P(UbexGuardResumeOffset, BitsOfAnOffsetOutsideTheFileAreNotTaken) {
  TempDir dir;
  WriteRandom(dir.path() + "/seg-get", kSize, 7);
  Server srv(dir.path());
  Peer peer("127.0.0.1", srv.port());
  peer.Send(GetRequestWithResume(0x6E7, "seg-get", GetParam()));
  auto ans = peer.Recv(3000);
  ASSERT_GE(ans.size(), 35u);
  ASSERT_EQ(ans[34], 0);
  EXPECT_TRUE(Expect(peer, IsDataOfBlock0, 10000)) << "block 0 never sent";
}

INSTANTIATE_TEST_SUITE_P(Paths, UbexGuardResumeOffset,
                         ::testing::Values(int64_t(992 * 3 + 1), int64_t(kSize), int64_t(kSize + 992 * 8)),
                         [](const ::testing::TestParamInfo<int64_t>& i) {
                           return i.index == 0 ? std::string("NotABlockBoundary")
                                  : i.index == 1 ? std::string("AtTheEnd")
                                                 : std::string("BeyondTheEnd");
                         });

}  // namespace
