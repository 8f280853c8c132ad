// How transfers end: a receiver whose storage fails after the last block,
// a silent receiver, a receiver that resets, a slow file creation, the
// receiving side's statistics, a get's own end, a get into a longer local
// file, and connections that outlive or race their listener.
#include <fcntl.h>

#include <condition_variable>
#include <set>

#include "ubex/bitmap.h"
#include "ubex/message.h"
#include "ubex/tests/udp_e2e/e2e_util.h"
#include "ubex/v2_impl.h"
#include "utils/testing/test_env.h"

namespace {

using namespace e2e;
using tarni::testing::TempDir;

std::string Rbm(const std::string& dir, const std::string& name) { return dir + "/." + name + ".rbm"; }

// A server of the wire that answers every put handshake and then either
// stays silent or answers data with reset acks.
class FakeReceiver {
 public:
  explicit FakeReceiver(bool reset) : reset_(reset), fd_(sock_.fd) {
    th_ = std::thread([this] { Run(); });
  }
  ~FakeReceiver() {
    stop_ = true;
    th_.join();
  }
  uint16_t port() const { return sock_.port; }
  int dataSeen() const { return data_.load(); }

 private:
  void Run() {
    std::vector<uint8_t> buf(2048);
    static thread_local tarni::ubex::ParsedHandshake hs;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < tarni::ubex::kHeaderLen) continue;
      const int kind = buf[1] & 0x0F;
      const uint32_t id = tarni::ubex::HeaderSessId(buf.data());
      if (kind == tarni::ubex::kPktHandshake) {
        if (tarni::ubex::ParseHandshake(buf.data() + 32, int(n) - 32, &hs) != 0) continue;
        std::vector<uint8_t> ans(32 + tarni::ubex::kHsAnswerBodyCap);
        std::memcpy(ans.data(), buf.data(), 32);
        tarni::ubex::HandshakeFields f;
        f.method = hs.method;
        f.fileSize = hs.fileSize;
        f.blockSize = hs.blockSize;
        f.name = hs.name;
        f.nameLen = size_t(hs.nameLen);
        const int body = tarni::ubex::BuildHandshakeBody(ans.data() + 32, tarni::ubex::kHsAnswerBodyCap, f);
        sendto(fd_, ans.data(), size_t(32 + body), 0, reinterpret_cast<sockaddr*>(&from), fl);
      } else if (kind == tarni::ubex::kPktData) {
        ++data_;
        if (!reset_) continue;
        uint8_t rst[tarni::ubex::kRstAckLen];
        tarni::ubex::BuildRstAck(rst, 0, 1, id, false);
        sendto(fd_, rst, sizeof rst, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
  SilentPort sock_;  // answered from here
  bool reset_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> data_{0};
  std::thread th_;
};

// The sender's keep-alive: a receiver that accepts the handshake and never
// acks ends the put with a time-out; one that resets ends it with another
// error, at once.
TEST(UbexPeerEnd, SilentReceiverTimesOutAndResettingReceiverEndsThePut) {
  TempDir dir;
  WriteRandom(dir.path() + "/seg-peer", 992 * 1000, 3);
  for (bool reset : {false, true}) {
    FakeReceiver peer(reset);
    Client c(dir.path(), 8000000);
    const int rc = ubex_putFile(c.h, "127.0.0.1", peer.port(), "seg-peer", 0, 0);
    EXPECT_GT(peer.dataSeen(), 0) << "reset " << reset;
    if (reset) {
      EXPECT_NE(rc, 0);
      EXPECT_NE(rc, UBEX_ERR_TIMEOUT) << "the reset was not taken";
    } else {
      EXPECT_EQ(rc, UBEX_ERR_TIMEOUT);
    }
    EXPECT_EQ(ubex_wait(c.h), EVT_INTERRUPT) << "reset " << reset;
  }
}

// A storage that fails or stalls on the data file only (never on resume
// files): its close (the flush of the last data) or every write fails, or
// writes wait while stalled.
struct Faulty {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline std::set<void*> dataFiles;
  static inline StorageOps real{};
  static inline bool failClose = false;
  static inline bool failWrites = false;
  static inline bool stalled = false;
  static StorageOps Wrap(StorageOps* st) {
    real = *st;
    StorageOps o = *st;
    o.Open = Open;
    o.Close = Close;
    o.WriteAt = WriteAt;
    o.Write = Write;
    return o;
  }
  static void Stall(bool on) {
    {
      std::lock_guard<std::mutex> g(mu);
      stalled = on;
    }
    cv.notify_all();
  }
  // False when the write must fail.
  static bool Pass(void* f) {
    std::unique_lock<std::mutex> g(mu);
    if (!dataFiles.count(f)) return true;
    cv.wait(g, [] { return !stalled; });
    return !failWrites;
  }
  static void* Open(const char* name, int flags, void* priv) {
    void* f = real.Open(name, flags, priv);
    if (f && !(flags & UBEX_IO_WHOLE_FILE)) {
      std::lock_guard<std::mutex> g(mu);
      dataFiles.insert(f);
    }
    return f;
  }
  static int Close(void* f, void* priv) {
    bool data;
    {
      std::lock_guard<std::mutex> g(mu);
      data = dataFiles.erase(f) > 0;
    }
    const int r = real.Close(f, priv);
    return data && failClose ? -1 : r;
  }
  static int64_t WriteAt(void* f, int64_t off, const void* d, int64_t n, void* priv) {
    return Pass(f) ? real.WriteAt(f, off, d, n, priv) : -1;
  }
  static int64_t Write(void* f, const void* d, int64_t n, void* priv) {
    return Pass(f) ? real.Write(f, d, n, priv) : -1;
  }
};

// The last data reaches the storage only after every block has arrived:
// when storing it fails, the upload is not complete on either side. The
// sender gets an error, the receiver counts no stored byte it lacks, and
// its resume file stays for the next attempt.
TEST(UbexStoreFailure, FailureAfterTheLastBlockIsNoCompletion) {
  const struct {
    const char* label;
    bool failClose;  // else every write fails
  } cases[] = {{"close fails", true}, {"writes fail", false}};
  for (const auto& k : cases) {
    TempDir srvDir, cliDir;
    const int64_t size = 992 * 300 + 5;
    WriteRandom(cliDir.path() + "/seg-late", size, 11);
    StorageOps* st = Storage(srvDir.path());
    StorageOps faulty = Faulty::Wrap(st);
    Faulty::failClose = k.failClose;
    Faulty::failWrites = !k.failClose;
    {
      Server srv(srvDir.path(), nullptr, 5, "127.0.0.1", &faulty);
      int rc;
      UbexStat cst;
      {
        Client c(cliDir.path(), 80000000);
        rc = ubex_putFile(c.h, "127.0.0.1", srv.port(), "seg-late", 0, 0);
        cst = Stat(c.h);
      }
      EXPECT_NE(rc, 0) << k.label;
      EXPECT_LT(cst.totalBytes, size) << k.label;
      ASSERT_TRUE(srv.WaitEvents(1, 20000)) << k.label;
      EXPECT_EQ(srv.events()[0], EVT_INTERRUPT) << k.label;
      EXPECT_LT(srv.lastStat().totalBytes, size) << k.label;
      EXPECT_TRUE(Exists(Rbm(srvDir.path(), "seg-late"))) << k.label;
    }
    std_storage_free(st);
  }
}

// A file whose creation takes longer than the client waits for a handshake
// answer: the answer does not wait for it, and the put completes.
struct SlowCreate {
  static inline StorageOps real{};
  static int Create(const char* name, int64_t size, int flags, void* priv) {
    if (!(flags & UBEX_IO_WHOLE_FILE)) std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    return real.Create(name, size, flags, priv);
  }
};

TEST(UbexSlowStorage, HandshakeDoesNotWaitForTheFileToBeCreated) {
  TempDir srvDir, cliDir;
  const int64_t size = 992 * 2000;
  WriteRandom(cliDir.path() + "/seg-slow", size, 13);
  StorageOps* st = Storage(srvDir.path());
  SlowCreate::real = *st;
  StorageOps slow = *st;
  slow.Create = SlowCreate::Create;
  {
    Server srv(srvDir.path(), nullptr, 5, "127.0.0.1", &slow);
    {
      Client c(cliDir.path(), 80000000);
      EXPECT_EQ(ubex_putFile(c.h, "127.0.0.1", srv.port(), "seg-slow", 0, 0), 0);
    }
    ASSERT_TRUE(srv.WaitEvents(1, 20000));
    EXPECT_EQ(srv.events()[0], EVT_COMPLETE);
  }
  EXPECT_EQ(Sha256(srvDir.path() + "/seg-slow"), Sha256(cliDir.path() + "/seg-slow"));
  std_storage_free(st);
}

// The receiving side reports the rate it receives at: the server of a put
// and the client of a get.
TEST(UbexStatistics, ReceiverReportsItsRate) {
  TempDir srvDir, cliDir, getDir;
  const int64_t size = 8 << 20;  // about 2 s at 32 Mbit/s
  WriteRandom(cliDir.path() + "/seg-rate", size, 17);
  Server srv(srvDir.path());
  {
    std::atomic<int> rc{1};
    std::thread put([&] {
      Client c(cliDir.path(), 32000000, 32000000);
      rc = ubex_putFile(c.h, "127.0.0.1", srv.port(), "seg-rate", 0, 0);
    });
    int32_t rate = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          srv.WithChild([&](UbexHandle c) { rate = std::max(rate, Stat(c).bitrate); });
          return rate > 0;
        },
        20000))
        << "the server of a put reports no rate";
    put.join();
    EXPECT_EQ(rc.load(), 0);
  }
  ASSERT_TRUE(srv.WaitEvents(1, 20000));
  Client c(getDir.path(), 32000000, 32000000);
  std::atomic<int> rc{1};
  std::thread get([&] { rc = ubex_getFile(c.h, "127.0.0.1", srv.port(), "seg-rate"); });
  EXPECT_TRUE(WaitFor([&] { return Stat(c.h).bitrate > 0 || rc.load() != 1; }, 20000));
  EXPECT_GT(Stat(c.h).bitrate, 0) << "the client of a get reports no rate";
  get.join();
  EXPECT_EQ(rc.load(), 0);
}

// The client of a get stages what it receives as the passive receiver
// does: at least 1 MiB per hand-off to the writer.
void ExpectGetStaging(UbexHandle h) {
  auto* s = static_cast<tarni::ubex::Session*>(h->impl);
  tarni::ubex::IOBuffer* io = s->ioBuffer.load();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->size, tarni::ubex::RecvStagingBytes(s));
  EXPECT_GT(io->size, 1 << 20);
}

// A get that holds every block ends by itself: neither the receive time-out
// nor the server's close packet ends it, so it ends without an error.
TEST(UbexGetEnd, GetEndsOnItsOwnCompletion) {
  TempDir srvDir;
  const int64_t size = 992 * 64 * 20 + 3;
  WriteRandom(srvDir.path() + "/seg-end", size, 19);
  Server srv(srvDir.path());
  for (int i = 0; i < 8; ++i) {
    TempDir getDir;
    Client c(getDir.path());
    ASSERT_EQ(ubex_getFile(c.h, "127.0.0.1", srv.port(), "seg-end"), 0) << i;
    EXPECT_EQ(ubex_getLastError(c.h), 0) << i;
    EXPECT_EQ(Stat(c.h).totalBytes, size) << i;
    if (i == 0) ExpectGetStaging(c.h);
  }
}

// A get into a longer local file leaves no stale tail behind it.
TEST(UbexGetEnd, GetIntoALongerLocalFileLeavesNoTail) {
  TempDir srvDir, getDir;
  const int64_t size = 992 * 100 + 7;
  WriteRandom(srvDir.path() + "/seg-tail", size, 23);
  WriteRandom(getDir.path() + "/seg-tail", size * 3, 29);
  Server srv(srvDir.path());
  {
    Client c(getDir.path());
    ASSERT_EQ(ubex_getFile(c.h, "127.0.0.1", srv.port(), "seg-tail"), 0);
    ExpectGetStaging(c.h);
  }
  EXPECT_EQ(Sha256(getDir.path() + "/seg-tail"), Sha256(srvDir.path() + "/seg-tail"));
}

// Opens a put connection from a crafted peer and takes it with accept.
UbexHandle AcceptPut(UbexHandle listener, Peer& peer, uint32_t id, const std::string& name, int64_t size) {
  peer.Send(PutRequest(id, 0, name, size));
  auto ans = peer.Recv(3000);
  if (ans.size() < 35 || ans[34] != 0) return nullptr;
  for (int i = 0; i < 50; ++i)
    if (UbexHandle c = ubex_accept(listener, 100000)) return c;
  return nullptr;
}

// A connection closed after its listener closes only what it owns: a file
// opened in between (which may get the listener's old descriptor number)
// stays open.
TEST(UbexCloseOrder, ConnectionClosedAfterItsListenerLeavesOtherFilesOpen) {
  TempDir dir;
  StorageOps* st = Storage(dir.path());
  uint16_t port = 0;
  UbexHandle h = OpenListener(st, 5, &port);
  ASSERT_NE(h, nullptr);
  Peer peer("127.0.0.1", port);
  UbexHandle c = AcceptPut(h, peer, 0xF0D, "seg-fd", 992 * 10);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(ubex_close(h), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ubex_stopPutFile(c);
  EXPECT_EQ(ubex_wait(c), EVT_INTERRUPT);
  ASSERT_EQ(ubex_close(c), 0);
  EXPECT_NE(fcntl(p[0], F_GETFD), -1) << "the pipe's read end was closed";
  EXPECT_NE(fcntl(p[1], F_GETFD), -1) << "the pipe's write end was closed";
  close(p[0]);
  close(p[1]);
  std_storage_free(st);
}

// The write backlog limit is an option of the listener that its
// connections take; values below one byte are refused.
TEST(UbexOptions, WriteBacklogReachesTheConnection) {
  TempDir dir;
  StorageOps* st = Storage(dir.path());
  uint16_t port = 0;
  UbexHandle h = ubex_open(1, UBEX_BACKEND_UDP);
  for (int32_t bad : {0, -1}) EXPECT_EQ(ubex_setOpt(h, UBEX_OPT_WRITE_BACKLOG, &bad, 4), UBEX_ERR_INVALID);
  const int32_t limit = 1 << 20;
  ASSERT_EQ(ubex_setOpt(h, UBEX_OPT_WRITE_BACKLOG, &limit, 4), 0);
  ubex_setCallbacks(h, st);
  port = BindFreePort(h);
  ASSERT_EQ(ubex_listen(h, 5), 0);
  Peer peer("127.0.0.1", port);
  UbexHandle c = AcceptPut(h, peer, 0xB10C, "seg-backlog", 992 * 10);
  ASSERT_NE(c, nullptr);
  auto* s = static_cast<tarni::ubex::Session*>(c->impl);
  ASSERT_TRUE(WaitFor([&] { return s->ioBuffer.load() != nullptr; }, 5000));
  {
    std::lock_guard<std::mutex> g(s->ioBuffer.load()->listLock);
    EXPECT_EQ(s->ioBuffer.load()->backlogLimit.load(), limit);
  }
  ubex_stopPutFile(c);
  ubex_wait(c);
  ubex_close(c);
  ubex_close(h);
  std_storage_free(st);
}

// The listener waits for room in a connection's write backlog (the disk
// stalls) when the owner stops the connection from one thread and the disk
// comes back on another: the connection ends, and the buffer the listener
// waits on stays valid until the connection is closed.
TEST(UbexCloseOrder, StopWhileTheListenerWaitsForTheDisk) {
  TempDir dir;
  StorageOps* st = Storage(dir.path());
  StorageOps stalling = Faulty::Wrap(st);
  Faulty::failClose = false;
  Faulty::failWrites = false;
  Faulty::Stall(true);
  uint16_t port = 0;
  UbexHandle h = OpenListener(&stalling, 5, &port);
  ASSERT_NE(h, nullptr);
  const int32_t limit = 256 << 10;
  ASSERT_EQ(ubex_setOpt(h, UBEX_OPT_WRITE_BACKLOG, &limit, 4), 0);
  Peer peer("127.0.0.1", port);
  UbexHandle c = AcceptPut(h, peer, 0x57A11, "seg-stall", 992 * 10000);
  ASSERT_NE(c, nullptr);
  auto* s = static_cast<tarni::ubex::Session*>(c->impl);
  ASSERT_TRUE(WaitFor([&] { return s->ioBuffer.load() != nullptr; }, 5000));
  tarni::ubex::IOBuffer* io = s->ioBuffer.load();
  // Every second block: each one a piece of its own on the write list.
  for (uint32_t i = 0; i < 1000 && io->queuedBytes.load() + 992 <= limit; ++i) {
    peer.Send(DataPacket(0x57A11, 0, uint16_t(i), 2 * i, 992));
    if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WaitFor([&] { return io->queuedBytes.load() + 992 > limit; }, 5000)) << "the backlog never filled";
  // One more block makes the listener wait for room.
  peer.Send(DataPacket(0x57A11, 0, 1000, 3001, 992));
  std::thread stopper([&] {
    ubex_stopPutFile(c);
    EXPECT_EQ(ubex_wait(c), EVT_INTERRUPT);
    ubex_close(c);
  });
  std::thread disk([] { Faulty::Stall(false); });
  stopper.join();
  disk.join();
  EXPECT_EQ(ubex_close(h), 0);
  std_storage_free(st);
}

// Connections receiving data while their owner stops one and closes another
// from two threads: the listener keeps delivering packets meanwhile, and
// nothing it uses is freed under it (the sanitizer builds check).
TEST(UbexCloseOrder, StopAndCloseFromTwoThreadsWhileDataArrives) {
  TempDir dir;
  StorageOps* st = Storage(dir.path());
  const int rounds = kSanitized ? 6 : 12;
  for (int r = 0; r < rounds; ++r) {
    uint16_t port = 0;
    UbexHandle h = OpenListener(st, 5, &port);
    ASSERT_NE(h, nullptr);
    Peer pa("127.0.0.1", port), pb("127.0.0.1", port);
    const int64_t size = 992 * 5000;
    const uint32_t ida = 0x1000 + uint32_t(r) * 2, idb = ida + 1;
    UbexHandle a = AcceptPut(h, pa, ida, "seg-a" + std::to_string(r), size);
    UbexHandle b = AcceptPut(h, pb, idb, "seg-b" + std::to_string(r), size);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
      for (uint16_t i = 0; !stop; ++i) {
        pa.Send(DataPacket(ida, 0, i, i % 5000, 992));
        pb.Send(DataPacket(idb, 0, i, i % 5000, 992));
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Both connections hold data before they end.
    EXPECT_TRUE(WaitFor([&] { return Stat(a).totalTraffic > 0 && Stat(b).totalTraffic > 0; }, 5000));
    std::thread stopper([&] {
      ubex_stopPutFile(a);
      ubex_wait(a);
      ubex_close(a);
    });
    std::thread closer([&] { ubex_close(b); });
    stopper.join();
    closer.join();
    stop = true;
    noise.join();
    EXPECT_EQ(ubex_close(h), 0);
  }
  std_storage_free(st);
}

}  // namespace
