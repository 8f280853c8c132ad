// Transfers over an impaired path, interrupted transfers and their resume
// files, several local interfaces, and channel admission on an existing
// connection.
#include "ubex/bitmap.h"
#include "ubex/message.h"
#include "ubex/tests/udp_e2e/e2e_util.h"
#include "ubex/v2_impl.h"
#include "utils/testing/test_env.h"

namespace {

using namespace e2e;
using tarni::testing::TempDir;

constexpr int64_t kLossy = kSanitized ? (3 << 20) : (16 << 20);
// Repeats grow with the time blocks spend in flight, which sanitizers stretch.
constexpr int64_t kMaxTraffic = kSanitized ? kLossy * 4 : kLossy * 2;

std::string Rbm(const std::string& dir, const std::string& name) { return dir + "/." + name + ".rbm"; }

// Blocks held according to the resume file of name (a segment of size bytes
// in 992-byte blocks) in dir; -1 without one.
int64_t HeldBlocks(const std::string& dir, const std::string& name, int64_t size) {
  StorageOps* st = Storage(dir);
  tarni::ubex::BitmapList* bm = tarni::ubex::LoadRBMFile(st, name.c_str(), size, 992);
  int64_t n = bm ? int64_t(tarni::ubex::BitmapListGetCount(bm)) : -1;
  if (bm) tarni::ubex::DestroyBitmapList(bm);
  std_storage_free(st);
  return n;
}

struct LossCase {
  const char* label;
  std::vector<std::string> impair;
  friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.label; }
};

class UbexImpaired : public ::testing::TestWithParam<LossCase> {};

// Put and get through the relay: every byte arrives, and the repairs stay
// below a second copy of the file (blocks still in flight are offered again
// while the window waits for acks, so some repeats are expected).
TEST_P(UbexImpaired, PutAndGetThroughRelay) {
  TempDir srvDir, cliDir, getDir;
  const std::string name = "seg-lossy";
  WriteRandom(cliDir.path() + "/" + name, kLossy, 77);
  Server srv(srvDir.path());
  Relay relay(srv.port(), GetParam().impair);
  ASSERT_TRUE(relay.ready());
  {
    Client c(cliDir.path(), 80000000);
    ASSERT_EQ(ubex_putFile(c.h, "127.0.0.1", relay.port(), name.c_str(), 0, 0), 0);
    EXPECT_LT(Stat(c.h).totalTraffic, kMaxTraffic) << "put repaired too much";
  }
  ASSERT_TRUE(srv.WaitEvents(1, 20000));
  EXPECT_EQ(srv.events()[0], EVT_COMPLETE);
  EXPECT_EQ(Sha256(srvDir.path() + "/" + name), Sha256(cliDir.path() + "/" + name));
  int64_t told = 0;
  {
    Client c(getDir.path(), 80000000);
    ASSERT_EQ(ubex_getFile(c.h, "127.0.0.1", relay.port(), name.c_str()), 0);
    const UbexStat st = Stat(c.h);
    EXPECT_EQ(st.totalPayload, kLossy);
    EXPECT_LT(st.totalTraffic, kMaxTraffic) << "get repaired too much";
    told = st.totalPack * 992;
  }
  // The receiver's count of what the sender sent (from the sender's packet
  // numbers) matches the sender's own, lost and duplicated packets aside:
  // only the last few packets, when lost, and the short last block (counted
  // whole) may differ.
  ASSERT_TRUE(srv.WaitEvents(2, 20000));
  const int64_t sent = srv.lastStat().totalTraffic;
  EXPECT_NEAR(double(told), double(sent), 64.0 * 992) << "the get's count of the sender's bytes";
  EXPECT_EQ(Sha256(getDir.path() + "/" + name), Sha256(cliDir.path() + "/" + name));
  EXPECT_FALSE(Exists(Rbm(getDir.path(), name)));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UbexImpaired,
    ::testing::Values(LossCase{"Loss2Reorder2Dup2", {"-l", "2", "-o", "2", "-u", "2", "-s", "7"}},
                      LossCase{"Delay20Loss1", {"-t", "20", "-l", "1", "-s", "9"}}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.label); });

// A sender killed mid-file: the receiver saves what it holds, and the next
// upload sends about the missing part only.
TEST(UbexResume, KilledSenderResumesFromReceiversFile) {
  TempDir srvDir, cliDir;
  const std::string name = "seg-kill";
  const int64_t size = kSanitized ? (6 << 20) : (32 << 20);
  WriteRandom(cliDir.path() + "/" + name, size, 31);
  Server srv(srvDir.path());
  {
    // About 10 MB/s, so the kill lands well inside the file.
    Proc sender({std::string(UBEX_TOOLS_DIR) + "/ubexcp", "put", "127.0.0.1", std::to_string(srv.port()),
                 name, "-d", cliDir.path(), "-r", kSanitized ? "16000000" : "80000000"});
    int64_t got = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          srv.WithChild([&](UbexHandle c) { got = Stat(c).totalBytes; });
          return got >= size / 4;
        },
        60000))
        << "the upload made no progress";
    sender.Kill(SIGKILL);
    sender.Wait();
  }
  // The receiver times out (5 s without data) and keeps its resume file.
  ASSERT_TRUE(srv.WaitEvents(1, 30000));
  EXPECT_EQ(srv.events()[0], EVT_INTERRUPT);
  const int64_t held = HeldBlocks(srvDir.path(), name, size);
  ASSERT_GT(held, 0);
  const int64_t missing = size - std::min<int64_t>(size, held * 992);
  ASSERT_GT(missing, 0) << "the kill came after the whole file";
  {
    Client c(cliDir.path(), 80000000);
    ASSERT_EQ(ubex_putFile(c.h, "127.0.0.1", srv.port(), name.c_str(), 0, 0), 0);
    const int64_t traffic = Stat(c.h).totalTraffic;
    EXPECT_GE(traffic, missing);
    EXPECT_LE(traffic, missing + missing / 2 + (4 << 20)) << "held " << held << " blocks";
  }
  ASSERT_TRUE(srv.WaitEvents(2, 20000));
  EXPECT_EQ(srv.events()[1], EVT_COMPLETE);
  EXPECT_EQ(Sha256(srvDir.path() + "/" + name), Sha256(cliDir.path() + "/" + name));
  EXPECT_FALSE(Exists(Rbm(srvDir.path(), name)));
}

// A receiver stopped by its owner saves its resume file: the server of a put
// and the client of a get.
TEST(UbexResume, StoppedServerReceiverSavesResumeFile) {
  TempDir srvDir, cliDir;
  const std::string name = "seg-stop";
  const int64_t size = kSanitized ? (4 << 20) : (24 << 20);
  WriteRandom(cliDir.path() + "/" + name, size, 41);
  Server srv(srvDir.path());
  std::atomic<int> rc{1};
  std::thread put([&] {
    Client c(cliDir.path(), 40000000, 40000000);
    rc = ubex_putFile(c.h, "127.0.0.1", srv.port(), name.c_str(), 0, 0);
  });
  int64_t got = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        srv.WithChild([&](UbexHandle c) {
          got = Stat(c).totalBytes;
          if (got >= size / 5) ubex_stopPutFile(c);
        });
        return got >= size / 5;
      },
      60000));
  put.join();
  EXPECT_NE(rc.load(), 0);  // the sender sees the end of the connection
  ASSERT_TRUE(srv.WaitEvents(1, 20000));
  EXPECT_EQ(srv.events()[0], EVT_INTERRUPT);
  const int64_t held = HeldBlocks(srvDir.path(), name, size);
  EXPECT_GT(held, 0);
  EXPECT_LT(held * 992, size);
}

TEST(UbexResume, StoppedClientReceiverSavesResumeFile) {
  TempDir srvDir, cliDir;
  const std::string name = "seg-stop-get";
  const int64_t size = kSanitized ? (4 << 20) : (24 << 20);
  WriteRandom(srvDir.path() + "/" + name, size, 43);
  Server srv(srvDir.path());
  Client c(cliDir.path(), 40000000);
  std::atomic<int> rc{1};
  std::thread get([&] { rc = ubex_getFile(c.h, "127.0.0.1", srv.port(), name.c_str()); });
  EXPECT_TRUE(WaitFor([&] { return Stat(c.h).totalBytes >= size / 5; }, 60000));
  ubex_stopPutFile(c.h);
  get.join();
  EXPECT_EQ(rc.load(), UBEX_ERR_STOPPED);
  EXPECT_EQ(ubex_wait(c.h), EVT_INTERRUPT);
  const int64_t held = HeldBlocks(cliDir.path(), name, size);
  EXPECT_GT(held, 0);
  EXPECT_LT(held * 992, size);
}

// A client resume file for another file: the client drops it, shakes hands
// again and receives the whole file.
TEST(UbexResume, StaleClientResumeFileForGet) {
  TempDir srvDir, cliDir;
  const std::string name = "seg-stale";
  const int64_t size = 3 << 20;
  WriteRandom(srvDir.path() + "/" + name, size, 51);
  {
    StorageOps* st = Storage(cliDir.path());
    tarni::ubex::BitmapList* bm = tarni::ubex::CreateBitmapList(size * 2, 0, 992, 0);
    ASSERT_NE(bm, nullptr);
    for (uint32_t b = 0; b < 3000; ++b) tarni::ubex::BitmapListSetBit(bm, b);
    ASSERT_EQ(tarni::ubex::SaveRBMFile(bm, st, name.c_str()), 0);
    tarni::ubex::DestroyBitmapList(bm);
    std_storage_free(st);
  }
  ASSERT_TRUE(Exists(Rbm(cliDir.path(), name)));
  Server srv(srvDir.path());
  {
    Client c(cliDir.path());
    ASSERT_EQ(ubex_getFile(c.h, "127.0.0.1", srv.port(), name.c_str()), 0);
    EXPECT_EQ(Stat(c.h).totalPayload, size);
  }
  EXPECT_EQ(Sha256(cliDir.path() + "/" + name), Sha256(srvDir.path() + "/" + name));
  EXPECT_FALSE(Exists(Rbm(cliDir.path(), name)));
}

// One connection over two local addresses: both channels carry data.
TEST(UbexInterfaces, PutOverTwoLocalAddresses) {
  TempDir srvDir, cliDir;
  const std::string name = "seg-two";
  const int64_t size = kSanitized ? (4 << 20) : (16 << 20);
  WriteRandom(cliDir.path() + "/" + name, size, 61);
  Server srv(srvDir.path(), nullptr, 5, "0.0.0.0");
  {
    // Each channel capped well below what the sender manages: the lowest
    // channel with a token goes first, so a sender that cannot keep up
    // would leave the second channel idle.
    Client c(cliDir.path(), 40000000, 40000000);
    ASSERT_EQ(ubex_bind(c.h, "127.0.0.1", 0), 0);
    ASSERT_EQ(ubex_bind(c.h, "127.0.0.2", 0), 0);
    ASSERT_EQ(ubex_putFile(c.h, "127.0.0.1", srv.port(), name.c_str(), 0, 0), 0);
    auto* s = static_cast<tarni::ubex::Session*>(c.h->impl);
    ASSERT_EQ(s->ifCount, 2);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(s->interfaces[i].status.load(), 4) << "interface " << i;
      EXPECT_GT(s->interfaces[i].bytesSent, uint64_t(size) / 10) << "interface " << i;
    }
  }
  ASSERT_TRUE(srv.WaitEvents(1, 20000));
  EXPECT_EQ(srv.events()[0], EVT_COMPLETE);
  EXPECT_EQ(Sha256(srvDir.path() + "/" + name), Sha256(cliDir.path() + "/" + name));
}

// Crafted peer on an existing connection ----------------------------------

std::atomic<int> g_authCalls{0};
int AcceptFirstOnly(UbexHandle, const void*, int) { return g_authCalls.fetch_add(1) == 0 ? 0 : 1; }

TEST(UbexChannels, RefusedHandshakeOnNewChannelLeavesItInactive) {
  TempDir dir;
  g_authCalls = 0;
  Server srv(dir.path(), AcceptFirstOnly);
  const uint32_t id = 0x5157;
  const std::string name = "seg-ch";
  const int64_t size = 992 * 100;
  Peer a("127.0.0.1", srv.port()), b("127.0.0.2", srv.port());
  a.Send(PutRequest(id, 0, name, size));
  auto ans = a.Recv(3000);
  ASSERT_GE(ans.size(), 35u);
  EXPECT_EQ(ans[34], 0);
  // Wait until accept took the connection: data on channel 0 is then acked.
  ASSERT_TRUE(WaitFor([&] { return srv.WithChild([](UbexHandle) {}); }, 5000));
  b.Send(PutRequest(id, 1, name, size));
  ans = b.Recv(3000);
  ASSERT_GE(ans.size(), 35u);
  EXPECT_EQ(ans[34], 5);  // authorisation refused for the new channel
  // Data on the refused channel is answered with a reset ack and not held.
  b.Send(DataPacket(id, 1, 0, 0, 992));
  EXPECT_TRUE(Expect(b, IsResetAck, 3000));
  // The accepted channel still works: its data is held and acknowledged.
  a.Send(DataPacket(id, 0, 0, 1, 992));
  EXPECT_TRUE(Expect(a, [](const std::vector<uint8_t>& p) { return p.size() > 40 && (p[1] & 0x0F) == 2; },
                     3000));
  // The ack may leave before the block's write to storage is counted: wait
  // for the count rather than read it once.
  int64_t held = -1;
  EXPECT_TRUE(WaitFor(
      [&] {
        srv.WithChild([&](UbexHandle c) { held = Stat(c).totalBytes; });
        return held == 992;
      },
      5000))
      << "held " << held;
  // Channel 1 never became active: the handshake is refused again.
  b.Send(PutRequest(id, 1, name, size));
  ans = b.Recv(3000);
  ASSERT_GE(ans.size(), 35u);
  EXPECT_EQ(ans[34], 5);
}

}  // namespace
