// Websocket transfers over loopback between a client handle and a server
// handle of back end 1, with the standard storage on temporary folders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ubex/bitmap.h"
#include "ubex/storage.h"
#include "ubex/ubex.h"
#include "ubex/ws_client.h"
#include "ubex/ws_frame.h"
#include "ubex/ws_session.h"
#include "ubex/tests/ws/ws_test_util.h"
#include "utils/testing/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int FreePort() { return ws_test::FreePort(SOCK_STREAM); }

std::string Sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), buf.size());
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", md[i]);
    hex += b;
  }
  return hex;
}

void WriteRandom(const fs::path& p, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<uint32_t> buf(1 << 16);
  size_t left = size;
  while (left > 0) {
    for (auto& v : buf) v = rng();
    size_t n = std::min(left, buf.size() * 4);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

StorageOps* NewStorage(const fs::path& dir) {
  StdStorageInfo info{};
  std::snprintf(info.path, sizeof(info.path), "%s", dir.c_str());
  return std_storage_new(&info);
}

struct Env {
  tarni::testing::TempDir tmp;
  fs::path client_dir;
  fs::path server_dir;
  StorageOps* client_ops = nullptr;
  StorageOps* server_ops = nullptr;
  UbexHandle server = nullptr;
  int port = 0;
  std::thread acceptor;
  std::atomic<bool> stop{false};
  // Called with every accepted transfer before its wait, and after it.
  std::function<void(UbexHandle)> on_accept;
  std::function<void(UbexHandle)> before_close;
  std::atomic<int> events_complete{0};
  std::atomic<int> events_other{0};

  explicit Env(const std::string& tag, int server_rate = 0) {
    static bool inited = [] {
      ubex_global_init();
      if (const char* lvl = std::getenv("UBEX_WS_LOG")) ubex_setLogLevel(std::atoi(lvl));
      return true;
    }();
    (void)inited;
    client_dir = fs::path(tmp.path()) / (tag + "_client");
    server_dir = fs::path(tmp.path()) / (tag + "_server");
    fs::create_directories(client_dir);
    fs::create_directories(server_dir);
    client_ops = NewStorage(client_dir);
    server_ops = NewStorage(server_dir);
    server = ubex_open(1, UBEX_BACKEND_WS);
    ubex_setCallbacks(server, server_ops);
    if (server_rate != 0) ubex_setOpt(server, UBEX_OPT_MAX_RATE, &server_rate, 4);
    port = FreePort();
    ubex_bind(server, "127.0.0.1", static_cast<uint16_t>(port));
    EXPECT_EQ(ubex_listen(server, 16), 0);
  }

  void StartAcceptor() {
    acceptor = std::thread([this] {
      while (!stop.load()) {
        UbexHandle t = ubex_accept(server, 200000);
        if (t == nullptr) continue;
        std::thread([this, t] {
          if (on_accept) on_accept(t);
          int ev = ubex_wait(t);
          if (before_close) before_close(t);
          (ev == EVT_COMPLETE ? events_complete : events_other)++;
          ubex_close(t);
        }).join();
      }
    });
  }

  ~Env() {
    stop = true;
    if (acceptor.joinable()) acceptor.join();
    ubex_close(server);
    std_storage_free(client_ops);
    std_storage_free(server_ops);
  }

  UbexHandle NewClient(int mtu = 1024) {
    UbexHandle c = ubex_open(0, UBEX_BACKEND_WS);
    ubex_setCallbacks(c, client_ops);
    ubex_setOpt(c, UBEX_OPT_MTU, &mtu, 4);
    return c;
  }
};

UbexStat StatOf(UbexHandle h) {
  UbexStat st{};
  ubex_getOpt(h, UBEX_OPT_STAT, &st, sizeof(st));
  return st;
}

}  // namespace

TEST(WsTransfer, PutAndGetBothWaysKeepTheContent) {
  Env env("putget");
  env.StartAcceptor();
  const size_t size = 24 * 1024 * 1024 + 123;
  WriteRandom(env.client_dir / "f1-1", size, 1);
  UbexHandle c = env.NewClient();
  ASSERT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "f1-1", 0, 0), 0);
  UbexStat st = StatOf(c);
  EXPECT_EQ(st.totalBytes, static_cast<int64_t>(size));
  ubex_close(c);
  EXPECT_EQ(Sha256(env.client_dir / "f1-1"), Sha256(env.server_dir / "f1-1"));

  // The other way, into a local file that is longer than the server's copy:
  // no stale tail may survive.
  WriteRandom(env.server_dir / "f2-1", size, 2);
  WriteRandom(env.client_dir / "f2-1", size + 5000, 3);
  c = env.NewClient();
  ASSERT_EQ(ubex_getFile(c, "127.0.0.1", env.port, "f2-1"), 0);
  ubex_close(c);
  EXPECT_EQ(fs::file_size(env.client_dir / "f2-1"), size);
  EXPECT_EQ(Sha256(env.client_dir / "f2-1"), Sha256(env.server_dir / "f2-1"));
  EXPECT_FALSE(fs::exists(env.client_dir / ".f2-1.rbm"));
}

TEST(WsTransfer, EncryptedPutKeepsTheContent) {
  for (int type : {1, 2, 3, 4, 5}) {
    Env env("enc" + std::to_string(type));
    ubex_setOpt(env.server, UBEX_OPT_ENCRYPT, &type, 4);
    env.StartAcceptor();
    const size_t size = 3 * 1024 * 1024 + 1000;
    WriteRandom(env.client_dir / "e-1", size, 4);
    UbexHandle c = env.NewClient();
    ubex_setOpt(c, UBEX_OPT_ENCRYPT, &type, 4);
    ASSERT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "e-1", 0, 0), 0) << type;
    ubex_close(c);
    EXPECT_EQ(Sha256(env.client_dir / "e-1"), Sha256(env.server_dir / "e-1")) << type;
    // And back the other way, into a file of the client's that is missing.
    fs::remove(env.client_dir / "e-1");
    c = env.NewClient(1052);  // block size 980: 4 bytes of every block stay plain
    ubex_setOpt(c, UBEX_OPT_ENCRYPT, &type, 4);
    ASSERT_EQ(ubex_getFile(c, "127.0.0.1", env.port, "e-1"), 0) << type;
    ubex_close(c);
    EXPECT_EQ(Sha256(env.client_dir / "e-1"), Sha256(env.server_dir / "e-1")) << type;
  }
}

TEST(WsTransfer, EachEndCiphersOnItsOwn) {
  // A cipher at one end only garbles the content, whichever end has it:
  // neither side's cipher is silently skipped.
  for (int client_side : {0, 1}) {
    Env env("encone" + std::to_string(client_side));
    int type = 2;
    if (!client_side) ubex_setOpt(env.server, UBEX_OPT_ENCRYPT, &type, 4);
    env.StartAcceptor();
    WriteRandom(env.client_dir / "w-1", 200000, 21);
    UbexHandle c = env.NewClient();
    if (client_side) ubex_setOpt(c, UBEX_OPT_ENCRYPT, &type, 4);
    ASSERT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "w-1", 0, 0), 0);
    ubex_close(c);
    EXPECT_NE(Sha256(env.client_dir / "w-1"), Sha256(env.server_dir / "w-1")) << client_side;
  }
}

// A storage whose reads hand back at most a few bytes fewer than a block at a
// time, as a storage over a network or a pipe may: the sender must still cut
// its messages on the file's block bounds.
struct ShortReads {
  static inline StorageOps ops;
  static inline IOUtilRead real_read = nullptr;

  static StorageOps* Wrap(const StorageOps* base) {
    ops = *base;
    real_read = base->Read;
    ops.Read = [](void* f, void* buf, int64_t n, void* p) -> int64_t {
      return real_read(f, buf, std::min<int64_t>(n, 1000), p);
    };
    return &ops;
  }
};

TEST(WsTransfer, CipherLeavesThePartialUnitsOfEachBlockPlain) {
  // The ciphered bytes as they travel, kept by the end without a cipher:
  // whole 16-byte units of every block are ciphered, the bytes past the
  // last whole unit of a block and of the short rest stay plain, whether
  // the client puts or the server sends a get from a storage that reads
  // short.
  auto read_all = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Case {
    int mtu;
    size_t block;
    size_t size;
    bool get;
  };
  for (Case k : {Case{1024, 992, 1000, false}, Case{1052, 980, 2 * 980 + 10, false},
                 Case{1052, 980, 70 * 980 + 10, true}}) {
    const std::string tag = "units" + std::to_string(k.mtu) + (k.get ? "get" : "put");
    Env env(tag);
    int type = 1;
    if (k.get) {
      ubex_setOpt(env.server, UBEX_OPT_ENCRYPT, &type, 4);
      ubex_setCallbacks(env.server, ShortReads::Wrap(env.server_ops));
    }
    env.StartAcceptor();
    const fs::path plain_path = (k.get ? env.server_dir : env.client_dir) / "u-1";
    const fs::path wire_path = (k.get ? env.client_dir : env.server_dir) / "u-1";
    WriteRandom(plain_path, k.size, 22);
    UbexHandle c = env.NewClient(k.mtu);
    if (k.get) {
      ASSERT_EQ(ubex_getFile(c, "127.0.0.1", env.port, "u-1"), 0) << tag;
    } else {
      ubex_setOpt(c, UBEX_OPT_ENCRYPT, &type, 4);
      ASSERT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "u-1", 0, 0), 0) << tag;
    }
    ubex_close(c);
    std::string plain = read_all(plain_path);
    std::string wire = read_all(wire_path);
    ASSERT_EQ(wire.size(), k.size) << tag;
    for (size_t start = 0; start < k.size; start += k.block) {
      size_t unit_len = std::min(k.block, k.size - start);
      size_t ciphered = unit_len / 16 * 16;
      for (size_t u = 0; u < ciphered; u += 16) {
        EXPECT_NE(plain.substr(start + u, 16), wire.substr(start + u, 16)) << tag << " at " << start + u;
      }
      EXPECT_EQ(plain.substr(start + ciphered, unit_len - ciphered),
                wire.substr(start + ciphered, unit_len - ciphered)) << tag << " block at " << start;
    }
  }
}

TEST(WsTransfer, InterruptedPutResumesFromThePrefix) {
  Env env("resume");
  env.StartAcceptor();
  const size_t size = 40 * 1024 * 1024;
  WriteRandom(env.client_dir / "r-1", size, 5);
  UbexHandle c = env.NewClient();
  int rate = 80000000;  // about 10 MB/s, so the stop comes mid-way
  ubex_setOpt(c, UBEX_OPT_MAX_RATE, &rate, 4);
  std::thread stopper([&] {
    for (int i = 0; i < 600; ++i) {
      if (StatOf(c).totalBytes >= 10 * 1024 * 1024) break;
      std::this_thread::sleep_for(50ms);
    }
    ubex_stopPutFile(c);
  });
  EXPECT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "r-1", 0, 0), UBEX_ERR_PEER_RESET);
  stopper.join();
  ubex_close(c);

  // The server saved the received prefix in whole blocks before its wait
  // reported the interrupted transfer.
  fs::path rbm = env.server_dir / ".r-1.rbm";
  for (int i = 0; i < 300 && env.events_other.load() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(env.events_other.load(), 1);
  ASSERT_TRUE(fs::exists(rbm));
  EXPECT_EQ(fs::file_size(rbm), 36u);

  c = env.NewClient();
  ASSERT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "r-1", 0, 0), 0);
  UbexStat st = StatOf(c);
  ubex_close(c);
  // Only the rest travelled the second time.
  EXPECT_GT(st.totalBytes - st.totalPayload, 9 * 1024 * 1024);
  EXPECT_EQ(st.totalBytes, static_cast<int64_t>(size));
  EXPECT_EQ(Sha256(env.client_dir / "r-1"), Sha256(env.server_dir / "r-1"));
  for (int i = 0; i < 100 && fs::exists(rbm); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(rbm));
}

TEST(WsTransfer, ResumeFileOfAnotherSizeIsNotUsed) {
  Env env("rbmsize");
  env.StartAcceptor();
  const size_t size = 2 * 1024 * 1024;
  WriteRandom(env.client_dir / "m-1", size, 6);
  // A resume file for a file of another size, with a start offset inside it.
  {
    tarni::ubex::BitmapList* bm = tarni::ubex::CreateBitmapList(size * 2, 992 * 1000, 992, 0);
    ASSERT_NE(bm, nullptr);
    bm->firstBlock = 0;
    bm->firstIncomplete = 0;
    bm->endByte = 0;
    ASSERT_EQ(tarni::ubex::SaveRBMFile(bm, env.server_ops, "m-1"), 0);
    tarni::ubex::DestroyBitmapList(bm);
  }
  WriteRandom(env.server_dir / "m-1", size, 7);  // stale data
  UbexHandle c = env.NewClient();
  ASSERT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "m-1", 0, 0), 0);
  UbexStat st = StatOf(c);
  ubex_close(c);
  EXPECT_EQ(st.totalPayload, static_cast<int64_t>(size));  // started at 0
  EXPECT_EQ(Sha256(env.client_dir / "m-1"), Sha256(env.server_dir / "m-1"));
}

TEST(WsTransfer, BitRateCapPacesThePut) {
  Env env("cap");
  env.StartAcceptor();
  const size_t size = 3 * 1000 * 1000;
  WriteRandom(env.client_dir / "c-1", size, 8);
  UbexHandle c = env.NewClient();
  int rate = 8000000;  // about 1 MB/s
  ubex_setOpt(c, UBEX_OPT_MAX_RATE, &rate, 4);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "c-1", 0, 0), 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ubex_close(c);
  // About 3 s; the range is wide for loaded machines.
  EXPECT_GT(secs, 1.5);
  EXPECT_LT(secs, 30.0);
}

TEST(WsTransfer, AdjustRequestLowersTheServersRate) {
  Env env("adjust", 80000000);
  std::atomic<UbexHandle> accepted{nullptr};
  std::atomic<int32_t> seen_rate{-1};
  std::atomic<bool> adjusted{false};
  env.on_accept = [&](UbexHandle t) { accepted = t; };
  // The accepted handle stays open while the adjuster reads its options.
  env.before_close = [&](UbexHandle) {
    while (!adjusted.load()) std::this_thread::sleep_for(10ms);
  };
  env.StartAcceptor();
  const size_t size = 30 * 1024 * 1024;
  WriteRandom(env.server_dir / "a-1", size, 9);
  UbexHandle c = env.NewClient();
  std::thread adjuster([&] {
    for (int i = 0; i < 600 && StatOf(c).totalBytes < 2 * 1024 * 1024; ++i) std::this_thread::sleep_for(20ms);
    int low = 8000000;
    ubex_setOpt(c, UBEX_OPT_MAX_RATE, &low, 4);
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(50ms);
      UbexHandle t = accepted.load();
      int32_t r = 0;
      if (t != nullptr && ubex_getOpt(t, UBEX_OPT_MAX_RATE, &r, 4) == 0 && r == low) {
        seen_rate = r;
        break;
      }
    }
    // A higher rate is not taken; lift the local limit to end quickly.
    int high = 0;
    ubex_setOpt(c, UBEX_OPT_MAX_RATE, &high, 4);
    std::this_thread::sleep_for(300ms);
    UbexHandle t = accepted.load();
    int32_t r = 0;
    if (t != nullptr && ubex_getOpt(t, UBEX_OPT_MAX_RATE, &r, 4) == 0 && seen_rate.load() == 8000000)
      seen_rate = r;
    adjusted = true;
    ubex_stopGetFile(c);
  });
  int r = ubex_getFile(c, "127.0.0.1", env.port, "a-1");
  adjuster.join();
  ubex_close(c);
  EXPECT_TRUE(r == 0 || r == UBEX_ERR_PEER_RESET) << r;
  EXPECT_EQ(seen_rate.load(), 8000000);
}

TEST(WsTransfer, ErrorCodesWithoutServerAndWithMtuZero) {
  Env env("errors");
  env.StartAcceptor();
  WriteRandom(env.client_dir / "x-1", 1000, 10);
  std::thread no_server([&] {
    UbexHandle c = env.NewClient();
    EXPECT_EQ(ubex_putFile(c, "127.0.0.1", static_cast<uint16_t>(FreePort()), "x-1", 0, 0), UBEX_ERR_TIMEOUT);
    ubex_close(c);
  });
  UbexHandle c = env.NewClient(0);
  EXPECT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "x-1", 0, 0), UBEX_ERR_TIMEOUT);
  ubex_close(c);
  no_server.join();
  c = env.NewClient();
  EXPECT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "missing-1", 0, 0), UBEX_ERR_UNSUPPORTED);
  // A get of a file the server does not have: the server's code.
  EXPECT_EQ(ubex_getFile(c, "127.0.0.1", env.port, "absent-1"), UBEX_ERR_UNSUPPORTED);
  ubex_close(c);
}

TEST(WsTransfer, AuthorisationRefusalReachesTheClient) {
  Env env("auth");
  static std::atomic<int> seen_len{-1};
  UbexAuthorizeFn fn = [](UbexHandle, const void*, int len) {
    seen_len = len;
    return len == 3 ? 0 : 1;
  };
  ASSERT_EQ(ubex_setOpt(env.server, UBEX_OPT_AUTHORIZE, reinterpret_cast<const void*>(fn), 8), 0);
  env.StartAcceptor();
  WriteRandom(env.client_dir / "z-1", 5000, 11);
  UbexHandle c = env.NewClient();
  EXPECT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "z-1", 0, 0), UBEX_ERR_AUTH);
  EXPECT_EQ(seen_len.load(), 0);
  ubex_close(c);
  c = env.NewClient();
  UbexAuthData a{};
  std::memcpy(a.data, "abc", 3);
  a.len = 3;
  ASSERT_EQ(ubex_setOpt(c, UBEX_OPT_AUTH_DATA, &a, sizeof(a)), 0);
  EXPECT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "z-1", 0, 0), 0);
  ubex_close(c);
}

TEST(WsTransfer, SlowStorageKeepsQueuesBounded) {
  // The receiving side's writes are held, then slow: the server's on a put,
  // the client's (its own frame reader and the raw socket's flow control)
  // on a get.
  for (bool put : {true, false}) {
    SCOPED_TRACE(put ? "put" : "get");
    Env env(put ? "slowput" : "slowget");
    static std::atomic<bool> hold;
    static IOUtilWrite real_write = nullptr;
    static StorageOps slow;
    hold = true;
    StorageOps* receiving = put ? env.server_ops : env.client_ops;
    real_write = receiving->Write;
    slow = *receiving;
    slow.Write = [](void* f, const void* d, int64_t n, void* p) -> int64_t {
      while (hold.load()) std::this_thread::sleep_for(5ms);
      return real_write(f, d, n, p);
    };
    if (put) ubex_setCallbacks(env.server, &slow);
    std::atomic<UbexHandle> accepted{nullptr};
    env.on_accept = [&](UbexHandle t) { accepted = t; };
    env.StartAcceptor();
    const size_t size = 160 * 1024 * 1024;
    WriteRandom((put ? env.client_dir : env.server_dir) / "s-1", size, 12);
    UbexHandle c = env.NewClient();
    if (!put) ubex_setCallbacks(c, &slow);
    std::atomic<int64_t> max_recv{0};
    std::atomic<int64_t> max_send{0};
    std::thread watcher([&] {
      auto until = std::chrono::steady_clock::now() + 6s;
      while (std::chrono::steady_clock::now() < until) {
        UbexHandle t = accepted.load();
        UbexHandle recv_h = put ? t : c;
        UbexHandle send_h = put ? c : t;
        if (recv_h != nullptr) {
          auto* tr = tarni::ubex::ws::handle_to_client(recv_h->impl);
          std::lock_guard<std::mutex> lk(tr->list_mu);
          for (auto* s = tr->sessions; s; s = s->next) {
            std::lock_guard<std::mutex> rl(s->recv_mu);
            max_recv = std::max<int64_t>(max_recv.load(), s->recv_q->total);
          }
        }
        if (send_h != nullptr) {
          auto* tr = tarni::ubex::ws::handle_to_client(send_h->impl);
          std::lock_guard<std::mutex> lk(tr->list_mu);
          for (auto* s = tr->sessions; s; s = s->next) {
            std::lock_guard<std::mutex> sl(s->send_mu);
            max_send = std::max<int64_t>(max_send.load(), s->send_q->total);
          }
        }
        std::this_thread::sleep_for(10ms);
      }
      hold = false;
    });
    ASSERT_EQ(put ? ubex_putFile(c, "127.0.0.1", env.port, "s-1", 0, 0)
                  : ubex_getFile(c, "127.0.0.1", env.port, "s-1"),
              0);
    watcher.join();
    ubex_close(c);
    // Each queue stays within its high mark and what arrives or is made
    // while the mark is seen (the library's read block, one message).
    const int64_t slack = 2 * 1024 * 1024;
    EXPECT_GT(max_recv.load(), tarni::ubex::ws::kRecvQueueLow);  // the queue did fill
    EXPECT_LE(max_recv.load(), tarni::ubex::ws::kRecvQueueHigh + slack);
    EXPECT_LE(max_send.load(), tarni::ubex::ws::kSendQueueHigh + slack);
    EXPECT_EQ(Sha256(env.client_dir / "s-1"), Sha256(env.server_dir / "s-1"));
  }
}

// The server switches protocols only for a Sec-WebSocket-Key that is a
// 16-byte nonce in base64; any other upgrade is a bad request.
TEST(WsServer, UpgradeNeedsASixteenByteKey) {
  Env env("key");
  auto b64 = [](size_t n) {
    std::string raw(n, '\x5A'), out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(raw.data()),
                                                   static_cast<int>(n))));
    return out;
  };
  struct {
    const char* what;
    std::string keyLine;  // empty: no Sec-WebSocket-Key header
    const char* status;
  } cases[] = {
      {"missing", "", "400"},
      {"empty", "Sec-WebSocket-Key: \r\n", "400"},
      {"not base64", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n", "400"},
      {"24 characters without padding", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZSEh\r\n", "400"},
      {"base64 of 15 bytes", "Sec-WebSocket-Key: " + b64(15) + "\r\n", "400"},
      {"base64 of 17 bytes", "Sec-WebSocket-Key: " + b64(17) + "\r\n", "400"},
      {"base64 of 16 bytes", "Sec-WebSocket-Key: " + b64(16) + "\r\n", "101"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(env.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                            c.keyLine + "Sec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string head;
    char buf[512];
    while (head.find("\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (head.size() < 13) {
      ADD_FAILURE() << "no status line: \"" << head << "\"";
      continue;
    }
    EXPECT_EQ(head.substr(0, 7), "HTTP/1.") << head.substr(0, 80);
    EXPECT_EQ(head.substr(9, 4), std::string(c.status) + " ") << head.substr(0, 80);
  }
}

TEST(WsTransfer, IndependentPeerDrivesTheServer) {
  // The peer comes from Debian (python3-websockets, installed by scripts/deps.sh).
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "/usr/bin/python3 is missing: run scripts/deps.sh";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null"), 0)
      << "python3-websockets is missing: run scripts/deps.sh";
  Env env("peer");
  std::atomic<int> accepted{0};
  env.on_accept = [&](UbexHandle) { accepted++; };
  env.StartAcceptor();
  WriteRandom(env.server_dir / "g-1", 100000, 13);
  std::string script = std::string(UBEX_WS_TEST_DIR) + "/ws_peer.py";
  std::string cmd = "/usr/bin/python3 " + script + " " + std::to_string(env.port) + " " +
                    (env.server_dir / "g-1").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 0; i < 100 && env.events_complete.load() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(env.events_complete.load(), 2);  // the peer's put and get
  ASSERT_TRUE(fs::exists(env.server_dir / "p-1"));
  std::ifstream in(env.server_dir / "p-1", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string want;
  for (int i = 0; i < 70000; ++i) want += static_cast<char>('a' + i % 26);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(env.server_dir / "early-1"));  // data before handshake queued nothing
}

// The client against an independent server: pings before and during the
// transfer, a fragmented handshake response and data message, and a close
// frame with status 1000 from the client at the end.
TEST(WsTransfer, ClientGetsFromAnIndependentServer) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null"), 0)
      << "python3-websockets is missing: run scripts/deps.sh";
  const size_t size = 150000;
  std::string cmd = "/usr/bin/python3 " + std::string(UBEX_WS_TEST_DIR) + "/ws_server_peer.py " +
                    std::to_string(size);
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[64] = {};
  int port = 0;
  ASSERT_NE(std::fgets(line, sizeof(line), peer), nullptr);
  ASSERT_EQ(std::sscanf(line, "port %d", &port), 1) << line;
  tarni::testing::TempDir tmp;
  StorageOps* ops = NewStorage(tmp.path());
  Env env("indep");  // initialises the library
  UbexHandle c = ubex_open(0, UBEX_BACKEND_WS);
  ubex_setCallbacks(c, ops);
  EXPECT_EQ(ubex_getFile(c, "127.0.0.1", static_cast<uint16_t>(port), "s-1"), 0);
  ubex_close(c);
  std::string want;
  for (size_t i = 0; i < size; ++i) want += static_cast<char>((i * 7) % 251);
  std::ifstream in(fs::path(tmp.path()) / "s-1", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == want);
  ASSERT_NE(std::fgets(line, sizeof(line), peer), nullptr);
  EXPECT_STREQ(line, "closed 1000\n");
  EXPECT_EQ(pclose(peer), 0);
  std_storage_free(ops);
}

namespace {

// A storage whose reads fail once a given number of bytes has been read, to
// break a send pump in the middle of a file.
struct FailingReads {
  static inline StorageOps ops;
  static inline IOUtilRead real_read = nullptr;
  static inline std::atomic<int64_t> budget{0};

  static StorageOps* Wrap(const StorageOps* base, int64_t fail_after) {
    ops = *base;
    real_read = base->Read;
    budget = fail_after;
    ops.Read = [](void* f, void* buf, int64_t n, void* p) -> int64_t {
      if (budget.fetch_sub(n) <= 0) return -1;
      return real_read(f, buf, n, p);
    };
    return &ops;
  }
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST(WsTransfer, FailingClientReadEndsBothEnds) {
  Env env("failput");
  std::atomic<int> server_error{0};
  env.before_close = [&](UbexHandle t) { server_error = ubex_getLastError(t); };
  env.StartAcceptor();
  const size_t size = 20 * 1024 * 1024;
  WriteRandom(env.client_dir / "fp-1", size, 14);
  UbexHandle c = env.NewClient();
  ubex_setCallbacks(c, FailingReads::Wrap(env.client_ops, 3 * 1024 * 1024));
  // Without the fix neither end ever returns; the test time-out catches it.
  EXPECT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "fp-1", 0, 0), UBEX_ERR_STORAGE);
  EXPECT_EQ(ubex_getLastError(c), UBEX_ERR_STORAGE);
  ubex_close(c);
  ASSERT_TRUE(WaitFor([&] { return env.events_other.load() == 1; }, 30s));
  EXPECT_EQ(env.events_complete.load(), 0);
  EXPECT_EQ(server_error.load(), UBEX_ERR_PEER_RESET);
  // The server kept the prefix it had for a resume.
  EXPECT_TRUE(fs::exists(env.server_dir / ".fp-1.rbm"));
}

TEST(WsTransfer, FailingServerReadEndsBothEnds) {
  Env env("failget");
  std::atomic<int> server_error{0};
  env.before_close = [&](UbexHandle t) { server_error = ubex_getLastError(t); };
  const size_t size = 20 * 1024 * 1024;
  WriteRandom(env.server_dir / "fg-1", size, 15);
  ubex_setCallbacks(env.server, FailingReads::Wrap(env.server_ops, 3 * 1024 * 1024));
  env.StartAcceptor();
  UbexHandle c = env.NewClient();
  EXPECT_EQ(ubex_getFile(c, "127.0.0.1", env.port, "fg-1"), UBEX_ERR_PEER_RESET);
  ubex_close(c);
  ASSERT_TRUE(WaitFor([&] { return env.events_other.load() == 1; }, 30s));
  EXPECT_EQ(server_error.load(), UBEX_ERR_STORAGE);
  EXPECT_TRUE(fs::exists(env.client_dir / ".fg-1.rbm"));
}

TEST(WsTransfer, ServerStopDuringGetLeavesAResumableFile) {
  Env env("srvstop", 80000000);  // about 10 MB/s, so the stop comes mid-way
  std::atomic<bool> stopped{false};
  env.on_accept = [&](UbexHandle t) {
    if (stopped.load()) return;
    std::thread([&, t] {
      for (int i = 0; i < 600 && StatOf(t).totalBytes < 5 * 1024 * 1024; ++i) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(ubex_stopPutFile(t), 0);
      stopped = true;
    }).detach();
  };
  // The stopping thread uses the handle: close it only after the stop.
  env.before_close = [&](UbexHandle) {
    while (!stopped.load()) std::this_thread::sleep_for(10ms);
  };
  env.StartAcceptor();
  const size_t size = 24 * 1024 * 1024;
  WriteRandom(env.server_dir / "ss-1", size, 16);
  UbexHandle c = env.NewClient();
  EXPECT_EQ(ubex_getFile(c, "127.0.0.1", env.port, "ss-1"), UBEX_ERR_PEER_RESET);
  ubex_close(c);
  ASSERT_TRUE(fs::exists(env.client_dir / ".ss-1.rbm"));

  // The next get resumes from the received prefix and completes.
  c = env.NewClient();
  ASSERT_EQ(ubex_getFile(c, "127.0.0.1", env.port, "ss-1"), 0);
  UbexStat st = StatOf(c);
  ubex_close(c);
  EXPECT_GT(st.totalBytes - st.totalPayload, 4 * 1024 * 1024);
  EXPECT_EQ(st.totalBytes, static_cast<int64_t>(size));
  EXPECT_EQ(fs::file_size(env.client_dir / "ss-1"), size);
  EXPECT_EQ(Sha256(env.client_dir / "ss-1"), Sha256(env.server_dir / "ss-1"));
  EXPECT_FALSE(fs::exists(env.client_dir / ".ss-1.rbm"));
}

TEST(WsTransfer, EmptyFileMovesBothWays) {
  Env env("empty");
  env.StartAcceptor();
  { std::ofstream(env.client_dir / "e0-1"); }
  { std::ofstream(env.server_dir / "e1-1"); }
  UbexHandle c = env.NewClient();
  EXPECT_EQ(ubex_putFile(c, "127.0.0.1", env.port, "e0-1", 0, 0), 0);
  ubex_close(c);
  EXPECT_TRUE(WaitFor([&] { return env.events_complete.load() == 1; }, 30s));
  EXPECT_EQ(fs::file_size(env.server_dir / "e0-1"), 0u);
  c = env.NewClient();
  EXPECT_EQ(ubex_getFile(c, "127.0.0.1", env.port, "e1-1"), 0);
  ubex_close(c);
  EXPECT_EQ(fs::file_size(env.client_dir / "e1-1"), 0u);
}

TEST(WsTransfer, TwoConnectionsForOneFileJoinOneTransfer) {
  // About 2 MB/s for the transfer as a whole: one connection alone would
  // take 2 s, so the second one joins while the first still runs.
  Env env("two", 16000000);
  const size_t size = 4 * 1000 * 1000;
  WriteRandom(env.server_dir / "t-1", size, 17);
  std::atomic<int> accepts{0};
  UbexStat server_stat{};
  env.on_accept = [&](UbexHandle) { accepts++; };
  env.before_close = [&](UbexHandle t) { server_stat = StatOf(t); };
  env.StartAcceptor();
  fs::create_directories(env.client_dir / "second");
  StorageOps* second_ops = NewStorage(env.client_dir / "second");
  int r1 = -1, r2 = -1;
  std::thread other([&] {
    UbexHandle c = ubex_open(0, UBEX_BACKEND_WS);
    ubex_setCallbacks(c, second_ops);
    r2 = ubex_getFile(c, "127.0.0.1", env.port, "t-1");
    ubex_close(c);
  });
  UbexHandle c = env.NewClient();
  r1 = ubex_getFile(c, "127.0.0.1", env.port, "t-1");
  ubex_close(c);
  other.join();
  std_storage_free(second_ops);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  ASSERT_TRUE(WaitFor([&] { return env.events_complete.load() == 1; }, 30s));
  EXPECT_EQ(accepts.load(), 1);
  // One transfer carried both connections: its statistics are the sums.
  EXPECT_EQ(server_stat.totalBytes, static_cast<int64_t>(2 * size));
  EXPECT_EQ(Sha256(env.client_dir / "t-1"), Sha256(env.server_dir / "t-1"));
  EXPECT_EQ(Sha256(env.client_dir / "second" / "t-1"), Sha256(env.server_dir / "t-1"));
}

TEST(WsTransfer, AcceptedHandleOutlivesItsServer) {
  Env env("outlive");
  const size_t size = 40 * 1024 * 1024;
  WriteRandom(env.client_dir / "o-1", size, 18);
  std::atomic<int> put_result{1};
  std::thread client([&] {
    UbexHandle c = env.NewClient();
    int rate = 80000000;  // long enough for the server to close mid-way
    ubex_setOpt(c, UBEX_OPT_MAX_RATE, &rate, 4);
    put_result = ubex_putFile(c, "127.0.0.1", env.port, "o-1", 0, 0);
    ubex_close(c);
  });
  UbexHandle t = ubex_accept(env.server, 20000000);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitFor([&] { return StatOf(t).totalBytes > 1024 * 1024; }, 60s));
  ASSERT_EQ(ubex_close(env.server), 0);
  env.server = nullptr;
  client.join();
  EXPECT_EQ(put_result.load(), UBEX_ERR_PEER_RESET);
  // The transfer was ended and detached, and its handle still works.
  EXPECT_EQ(ubex_wait(t), EVT_INTERRUPT);
  EXPECT_GT(StatOf(t).totalBytes, 1024 * 1024);
  EXPECT_EQ(ubex_stopGetFile(t), 0);
  int rate = 1000000;
  EXPECT_EQ(ubex_setOpt(t, UBEX_OPT_MAX_RATE, &rate, 4), 0);
  char name[64];
  EXPECT_EQ(ubex_getName(t, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "o-1");
  EXPECT_EQ(ubex_close(t), 0);
}

TEST(WsTransfer, HandleAndServerClosedAtOnce) {
  for (int round = 0; round < 3; ++round) {
    Env env("atonce" + std::to_string(round));
    WriteRandom(env.client_dir / "k-1", 8 * 1024 * 1024, 19);
    std::thread client([&] {
      UbexHandle c = env.NewClient();
      int rate = 40000000;
      ubex_setOpt(c, UBEX_OPT_MAX_RATE, &rate, 4);
      ubex_putFile(c, "127.0.0.1", env.port, "k-1", 0, 0);
      ubex_close(c);
    });
    UbexHandle t = ubex_accept(env.server, 20000000);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitFor([&] { return StatOf(t).totalBytes > 0; }, 60s));
    std::thread closer([&] { EXPECT_EQ(ubex_close(t), 0); });
    EXPECT_EQ(ubex_close(env.server), 0);
    env.server = nullptr;
    closer.join();
    client.join();
  }
}

TEST(WsTransfer, ServerCloseEndsTransfersNeverAccepted) {
  Env env("pending");
  WriteRandom(env.client_dir / "n-1", 8 * 1024 * 1024, 20);
  UbexHandle c = env.NewClient();
  int rate = 16000000;  // about 4 s for the file, so the close comes first
  ubex_setOpt(c, UBEX_OPT_MAX_RATE, &rate, 4);
  std::atomic<int> put_result{1};
  std::thread client([&] { put_result = ubex_putFile(c, "127.0.0.1", env.port, "n-1", 0, 0); });
  // Nobody accepts: the transfer waits in the server's pending list while
  // its data is received.
  ASSERT_TRUE(WaitFor([&] { return StatOf(c).totalBytes > 1024 * 1024; }, 60s));
  ASSERT_EQ(ubex_close(env.server), 0);
  env.server = nullptr;
  client.join();
  ubex_close(c);
  EXPECT_EQ(put_result.load(), UBEX_ERR_PEER_RESET);
  // The server's receive pump ended and kept the prefix for a resume.
  EXPECT_TRUE(fs::exists(env.server_dir / ".n-1.rbm"));
}

namespace {

// What a client has sent, well above its handshake, once its socket's
// buffer has filled (a send buffer of loopback holds a few MiB).
constexpr int64_t kHeldBackAfter = 1 << 20;

// A websocket server that answers the upgrade and the client's handshake,
// then reads nothing more until told to: the client's socket fills while
// a frame is partly written. Its receive buffer is small, so that the
// client is held back soon.
struct StalledServer {
  int listen_fd = -1;
  int fd = -1;
  int port = 0;

  StalledServer() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 16384;
    setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd, 1);
    socklen_t len = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~StalledServer() {
    if (fd >= 0) close(fd);
    close(listen_fd);
  }

  bool ReadExactly(std::string* out, size_t n) {
    char buf[4096];
    while (out->size() < n) {
      const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // Accepts, answers the upgrade and the handshake request (no TLVs: the
  // client keeps its own offset and size).
  void Handshake() {
    fd = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    const size_t k = head.find("Sec-WebSocket-Key: ");
    ASSERT_NE(k, std::string::npos);
    const std::string key = head.substr(k + 19, 24) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(key.data(), key.size(), md, &md_len, EVP_sha1(), nullptr);
    std::string accept(32, '\0');
    accept.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept.data()), md,
                                                      static_cast<int>(md_len))));
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    ASSERT_EQ(send(fd, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    // The handshake request: one masked binary frame.
    std::string f;
    ASSERT_TRUE(ReadExactly(&f, 2));
    size_t len = static_cast<uint8_t>(f[1]) & 0x7F;
    if (len == 126) {
      ASSERT_TRUE(ReadExactly(&f, 4));
      len = (static_cast<size_t>(static_cast<uint8_t>(f[2])) << 8) | static_cast<uint8_t>(f[3]);
    }
    const size_t at = f.size() + 4;
    ASSERT_TRUE(ReadExactly(&f, at + len));
    std::string msg = f.substr(at);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(msg[i] ^ f[at - 4 + (i & 3)]);
    ASSERT_GE(msg.size(), 8u);
    ASSERT_EQ(msg.substr(0, 5), std::string("Z\x01\x01\x00\x01", 5));
    // Response: header, kind 1, the request's id, code 0.
    std::string rsp = std::string("Z\x01\x02\x00\x01\x00", 6) + msg.substr(6, 2) + std::string(2, '\0');
    std::string frame = std::string("\x82", 1) + static_cast<char>(rsp.size()) + rsp;
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }

  // Everything the client sent after its handshake, until it closed; with
  // a pause, read in small pieces with that pause after each (a peer that
  // reads, but slower than the client sends).
  std::string Drain(std::chrono::microseconds pause = 0us) {
    std::string all;
    char buf[65536];
    const size_t piece = pause.count() > 0 ? 16384 : sizeof buf;
    for (ssize_t n; (n = recv(fd, buf, piece, 0)) > 0;) {
      all.append(buf, static_cast<size_t>(n));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return all;
  }
};

// What a server reads of a client's masked frames.
struct ClientFrames {
  std::vector<uint8_t> ops;
  std::string close_payload;  // unmasked, of a close frame
  size_t cut = 0;             // bytes of a last frame cut off
  bool after_close = false;   // bytes followed a close frame
};

void ParseClientFrames(const std::string& got, ClientFrames* out) {
  size_t pos = 0;
  while (pos < got.size()) {
    if (!out->ops.empty() && out->ops.back() == tarni::ubex::ws::kWsClose) {
      out->after_close = true;
      return;
    }
    const size_t left = got.size() - pos;
    out->cut = left;
    if (left < 2) return;
    const uint8_t b0 = static_cast<uint8_t>(got[pos]), b1 = static_cast<uint8_t>(got[pos + 1]);
    ASSERT_EQ(b0 & 0x70, 0) << "at " << pos;
    ASSERT_NE(b1 & 0x80, 0) << "a client frame is masked, at " << pos;
    const uint8_t op = b0 & 0x0F;
    ASSERT_TRUE(op == tarni::ubex::ws::kWsBinary || op == tarni::ubex::ws::kWsClose) << int(op) << " at " << pos;
    uint64_t len = b1 & 0x7F;
    size_t head = 2;
    if (len >= 126) {
      const size_t n = len == 126 ? 2 : 8;
      if (left < 2 + n) return;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(got[pos + 2 + i]);
      head += n;
    }
    if (left < head + 4 || left - head - 4 < len) return;  // cut off
    out->cut = 0;
    out->ops.push_back(op);
    if (op == tarni::ubex::ws::kWsClose) {
      out->close_payload = got.substr(pos + head + 4, static_cast<size_t>(len));
      for (size_t i = 0; i < out->close_payload.size(); ++i) {
        out->close_payload[i] = static_cast<char>(out->close_payload[i] ^ got[pos + head + (i & 3)]);
      }
    }
    pos += head + 4 + static_cast<size_t>(len);
  }
}

// Waits until the client is held back by a server that reads nothing: it
// has sent far more than its handshake (its socket's buffer filled) and its
// count stands still over several samples.
void WaitHeldBack(UbexHandle c) {
  int64_t last = -1;
  int still = 0;
  for (int i = 0; i < 300 && still < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    const int64_t now = StatOf(c).totalTraffic;
    still = now >= kHeldBackAfter && now == last ? still + 1 : 0;
    last = now;
  }
  ASSERT_EQ(still, 5) << "the client was not held back; it sent " << last;
}

// A put of `size` random bytes from a new client of `env` to `peer`, which
// answers the handshake and then reads nothing: started, and held back.
struct HeldPut {
  UbexHandle c = nullptr;
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
  std::thread th;

  void Start(Env& env, StalledServer& peer, const char* name, uint32_t size, int seed) {
    WriteRandom(env.client_dir / name, size, seed);
    c = env.NewClient();
    std::thread server([&] { peer.Handshake(); });
    th = std::thread([this, &peer, name, size] {
      result = ubex_putFile(c, "127.0.0.1", static_cast<uint16_t>(peer.port), name, 0, size);
      done = true;
    });
    server.join();
    ASSERT_NO_FATAL_FAILURE(WaitHeldBack(c));
  }
  // A test that failed before joining stops the put first (its server
  // reads nothing, so it would not end by itself).
  ~HeldPut() {
    if (!th.joinable()) return;
    if (!done.load()) (void)ubex_stopPutFile(c);
    th.join();
  }
};

}  // namespace

// A stop while the server reads nothing (the client's socket full, a frame
// partly written) ends the put at once: it does not wait for a writable
// socket that may never come. What the server then reads is whole data
// frames, then either a close frame on a frame bound or the rest cut off.
TEST(WsTransfer, StopWithAFrameHeldEndsAtOnce) {
  Env env("stall");  // initialises the library
  StalledServer peer;
  HeldPut p;
  ASSERT_NO_FATAL_FAILURE(p.Start(env, peer, "s-1", 32u << 20, 11));
  UbexHandle c = p.c;
  ASSERT_FALSE(p.done.load());
  EXPECT_EQ(ubex_stopPutFile(c), 0);
  // Generous for a loaded machine under a sanitizer; without the mend the
  // put waits for as long as the server reads nothing.
  for (int i = 0; i < 300 && !p.done.load(); ++i) std::this_thread::sleep_for(100ms);
  const bool ended = p.done.load();
  EXPECT_TRUE(ended) << "the stop waited for the stalled server";
  const std::string got = peer.Drain();  // the server reads again: unblocks a waiting client too
  p.th.join();
  EXPECT_NE(p.result.load(), 0);
  ubex_close(c);
  // Data frames, at most one close frame and only last, or a cut-off tail.
  ClientFrames frames;
  ParseClientFrames(got, &frames);
  EXPECT_FALSE(frames.after_close) << "bytes after the close frame";
  EXPECT_GT(frames.ops.size(), 1u);
}

// A stop while the client's socket is full (a frame partly written, frames
// held) on a server that goes on reading, slower than the client sends, is
// no stall: the frames held are finished and a close frame 1000 follows,
// after whole data frames only.
TEST(WsTransfer, StopOnAFullSocketOfAReadingPeerEndsWithAWholeClose) {
  Env env("busy");  // initialises the library
  StalledServer peer;
  HeldPut p;
  ASSERT_NO_FATAL_FAILURE(p.Start(env, peer, "b-1", 64u << 20, 12));
  UbexHandle c = p.c;
  EXPECT_FALSE(p.done.load());
  EXPECT_EQ(ubex_stopPutFile(c), 0);
  // The server reads again soon (well within the time a stop gives a socket
  // that takes nothing), about 8 MB/s at most, until the client closed.
  std::this_thread::sleep_for(100ms);
  const std::string got = peer.Drain(2ms);
  p.th.join();
  EXPECT_NE(p.result.load(), 0);
  ubex_close(c);
  ClientFrames frames;
  ParseClientFrames(got, &frames);
  EXPECT_EQ(frames.cut, 0u) << "a frame cut off";
  EXPECT_FALSE(frames.after_close);
  ASSERT_GT(frames.ops.size(), 1u);
  EXPECT_EQ(frames.ops.back(), tarni::ubex::ws::kWsClose);
  EXPECT_EQ(frames.close_payload, std::string("\x03\xe8", 2));
  for (size_t i = 0; i + 1 < frames.ops.size(); ++i) {
    ASSERT_EQ(frames.ops[i], tarni::ubex::ws::kWsBinary) << "frame " << i;
  }
}
