// Both back ends side by side: the payload ciphers agree across them, the
// options the node uses take on both, the size check of a put, and the
// passive tool's authorisation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ubex/encryption.h"
#include "ubex/storage.h"
#include "ubex/ubex.h"
#include "ubex/tests/ws/ws_test_util.h"
#include "utils/testing/test_env.h"

namespace fs = std::filesystem;

namespace {

struct Init {
  Init() {
    ubex_global_init();
    if (const char* lvl = std::getenv("UBEX_WS_LOG")) ubex_setLogLevel(std::atoi(lvl));
  }
};
const Init g_init;

const char* Name(UBEX_BACKEND_TYPE b) { return b == UBEX_BACKEND_UDP ? "udp" : "ws"; }

using ws_test::FreePort;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

StorageOps* FolderStorage(const fs::path& dir) {
  StdStorageInfo info{};
  std::snprintf(info.path, sizeof(info.path), "%s", dir.c_str());
  return std_storage_new(&info);
}

// A passive endpoint of either back end that serves every connection to its
// end, one after the other, as the node does.
class Endpoint {
 public:
  Endpoint(UBEX_BACKEND_TYPE backend, StorageOps* storage, int encrypt = 0,
           UbexAuthorizeFn authorize = nullptr)
      : backend_(backend) {
    h_ = ubex_open(1, backend);
    EXPECT_NE(h_, nullptr);
    EXPECT_EQ(ubex_setCallbacks(h_, storage), 0);
    if (encrypt != 0) EXPECT_EQ(ubex_setOpt(h_, UBEX_OPT_ENCRYPT, &encrypt, 4), 0);
    if (authorize != nullptr) {
      EXPECT_EQ(ubex_setOpt(h_, UBEX_OPT_AUTHORIZE, reinterpret_cast<const void*>(authorize),
                            static_cast<int>(sizeof(UbexAuthorizeFn))),
                0);
    }
    for (int i = 0; i < 50 && port_ == 0; ++i) {
      uint16_t p = FreePort(backend == UBEX_BACKEND_UDP ? SOCK_DGRAM : SOCK_STREAM);
      if (ubex_bind(h_, "127.0.0.1", p) == 0 && ubex_listen(h_, 5) == 0) port_ = p;
    }
    EXPECT_NE(port_, 0);
    th_ = std::thread([this] {
      while (!stop_.load()) {
        UbexHandle c = ubex_accept(h_, 100000);
        if (c == nullptr) continue;
        int ev = ubex_wait(c);
        ubex_close(c);
        {
          std::lock_guard<std::mutex> lk(mu_);
          events_.push_back(ev);
        }
        cv_.notify_all();
      }
    });
  }
  // Waits until n connections have ended and been closed: a client's put
  // may return before the server has written the last bytes, so the stored
  // file is read only after this. The events of those connections.
  std::vector<int> Served(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return events_.size() >= n; });
    return events_;
  }
  ~Endpoint() {
    stop_ = true;
    th_.join();
    ubex_close(h_);
  }
  uint16_t port() const { return port_; }
  UbexHandle handle() const { return h_; }

 private:
  UBEX_BACKEND_TYPE backend_;
  UbexHandle h_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> events_;
};

// One put or get of a client of the back end; the transfer's result.
int Transfer(UBEX_BACKEND_TYPE backend, bool put, StorageOps* storage, uint16_t port,
             const char* name, int encrypt = 0, const UbexAuthData* auth = nullptr) {
  UbexHandle c = ubex_open(0, backend);
  if (c == nullptr) return -1;
  int rc = ubex_setCallbacks(c, storage);
  if (rc == 0 && encrypt != 0) rc = ubex_setOpt(c, UBEX_OPT_ENCRYPT, &encrypt, 4);
  if (rc == 0 && auth != nullptr) rc = ubex_setOpt(c, UBEX_OPT_AUTH_DATA, auth, sizeof(*auth));
  if (rc == 0) {
    rc = put ? ubex_putFile(c, "127.0.0.1", port, name, 0, 0) : ubex_getFile(c, "127.0.0.1", port, name);
  }
  ubex_close(c);
  return rc;
}

struct Dirs {
  tarni::testing::TempDir tmp;
  fs::path Make(const std::string& name) {
    fs::path p = fs::path(tmp.path()) / name;
    fs::create_directories(p);
    return p;
  }
};

}  // namespace

// A server without a cipher keeps the enciphered bytes as they travelled;
// a client of the other back end with the same cipher type deciphers them.
// Both back ends must encipher alike, built-in key and IV included (types
// 3 and 4), or the content comes back garbled.
TEST(Backends, EachCipherTypeEnciphersAlikeOverBothBackEnds) {
  Dirs dirs;
  const fs::path stored = dirs.Make("stored");
  StorageOps* server_ops = FolderStorage(stored);
  Endpoint udp(UBEX_BACKEND_UDP, server_ops);
  Endpoint ws(UBEX_BACKEND_WS, server_ops);
  const size_t size = 300 * 992 + 517;  // a short last block with a plain tail
  size_t served[2] = {0, 0};
  for (int type = 1; type <= 5; ++type) {
    for (UBEX_BACKEND_TYPE putter : {UBEX_BACKEND_UDP, UBEX_BACKEND_WS}) {
      const UBEX_BACKEND_TYPE getter = putter == UBEX_BACKEND_UDP ? UBEX_BACKEND_WS : UBEX_BACKEND_UDP;
      const std::string name = "c" + std::to_string(type) + Name(putter) + "-1";
      SCOPED_TRACE(name);
      // Types 1 and 2 cut a derived key at its first zero byte on the UDP
      // back end only: keep to names whose key has none.
      uint8_t key[64], iv[64];
      ubex_default_key_iv(key, iv);
      ubex_generate_encrypt_key(type, name.c_str(), key, iv);
      if (type == 1 || type == 2) ASSERT_EQ(std::memchr(key, 0, 16), nullptr) << "pick another name";

      const fs::path src = dirs.Make(name + "_src");
      const fs::path dst = dirs.Make(name + "_dst");
      const std::string content = RandomBytes(size, static_cast<uint32_t>(type * 10 + putter));
      WriteFile(src / name, content);
      StorageOps* src_ops = FolderStorage(src);
      StorageOps* dst_ops = FolderStorage(dst);
      const uint16_t put_port = putter == UBEX_BACKEND_UDP ? udp.port() : ws.port();
      const uint16_t get_port = getter == UBEX_BACKEND_UDP ? udp.port() : ws.port();
      ASSERT_EQ(Transfer(putter, true, src_ops, put_port, name.c_str(), type), 0);
      (putter == UBEX_BACKEND_UDP ? udp : ws).Served(++served[putter]);
      ++served[getter];  // the get below
      ASSERT_EQ(fs::file_size(stored / name), size);
      EXPECT_NE(ReadAll(stored / name), content) << "the stored bytes are enciphered";
      ASSERT_EQ(Transfer(getter, false, dst_ops, get_port, name.c_str(), type), 0);
      EXPECT_TRUE(ReadAll(dst / name) == content) << "deciphered over the other back end";
      std_storage_free(src_ops);
      std_storage_free(dst_ops);
    }
  }
  std_storage_free(server_ops);
}

namespace {

// What an authorisation callback saw of the handshake.
std::atomic<int64_t> g_seen_size{-1};
std::atomic<int> g_seen_rc{1};

int RecordSize(UbexHandle h, const void*, int) {
  int64_t v = -1;
  g_seen_rc = ubex_getOpt(h, UBEX_OPT_FILE_SIZE, &v, sizeof(v));
  g_seen_size = v;
  return 0;
}

// A whole file of three segments of 100,000, 100,000 and 50,000 bytes.
StdStorageInfo WholeFile(const fs::path& dir) {
  StdStorageInfo info{};
  std::snprintf(info.path, sizeof(info.path), "%s", dir.c_str());
  info.is_no_slice = 1;
  std::snprintf(info.filename, sizeof(info.filename), "whole.bin");
  info.filesize = 250000;
  info.seg_per_size = 100000;
  info.seg_start_no = 1;
  info.seg_cnt = 3;
  return info;
}

}  // namespace

// The authorisation callback of a put reads the announced size with option
// 12, and a whole-file storage refuses a put whose size is not its
// segment's: nothing is written past the segment, on either back end.
TEST(Backends, PutOfAnotherSizeThanItsSegmentIsRefused) {
  struct Case {
    UBEX_BACKEND_TYPE backend;
    int refused;  // the client's result for a refused storage
  };
  for (Case k : {Case{UBEX_BACKEND_UDP, UBEX_ERR_PEER_STORAGE}, Case{UBEX_BACKEND_WS, UBEX_ERR_UNSUPPORTED}}) {
    SCOPED_TRACE(Name(k.backend));
    Dirs dirs;
    const fs::path server_dir = dirs.Make("server");
    const fs::path client_dir = dirs.Make("client");
    const StdStorageInfo info = WholeFile(server_dir);
    StorageOps* server_ops = std_storage_new(&info);
    StorageOps* client_ops = FolderStorage(client_dir);
    {
      Endpoint ep(k.backend, server_ops, 0, RecordSize);
      const std::string seg1 = RandomBytes(100000, 1);
      const std::string seg3 = RandomBytes(50000, 3);
      WriteFile(client_dir / "w-1", seg1);
      WriteFile(client_dir / "w-3", seg3);
      ASSERT_EQ(Transfer(k.backend, true, client_ops, ep.port(), "w-1"), 0);
      EXPECT_EQ(g_seen_rc.load(), 0);
      EXPECT_EQ(g_seen_size.load(), 100000);
      ASSERT_EQ(Transfer(k.backend, true, client_ops, ep.port(), "w-3"), 0);
      EXPECT_EQ(g_seen_size.load(), 50000);
      EXPECT_EQ(ep.Served(2), (std::vector<int>{EVT_COMPLETE, EVT_COMPLETE}));

      // Segment 2 announced one byte too long (into segment 3) and too short:
      // refused into an existing whole file.
      for (size_t wrong : {100001u, 99999u}) {
        WriteFile(client_dir / "w-2", RandomBytes(wrong, 2));
        EXPECT_EQ(Transfer(k.backend, true, client_ops, ep.port(), "w-2"), k.refused) << wrong;
        EXPECT_EQ(g_seen_size.load(), static_cast<int64_t>(wrong));
      }
      std::string whole = ReadAll(server_dir / "whole.bin");
      ASSERT_EQ(whole.size(), 250000u);
      EXPECT_TRUE(whole.compare(0, 100000, seg1) == 0);
      EXPECT_TRUE(whole.compare(200000, 50000, seg3) == 0) << "segment 3 was written over";

      const std::string seg2 = RandomBytes(100000, 22);
      WriteFile(client_dir / "w-2", seg2);
      ASSERT_EQ(Transfer(k.backend, true, client_ops, ep.port(), "w-2"), 0);
      ep.Served(3);
      whole = ReadAll(server_dir / "whole.bin");
      EXPECT_TRUE(whole == seg1 + seg2 + seg3);
    }
    // A first put of the wrong size does not create the whole file either.
    fs::remove(server_dir / "whole.bin");
    {
      Endpoint ep(k.backend, server_ops);
      WriteFile(client_dir / "w-3", RandomBytes(100000, 4));
      EXPECT_EQ(Transfer(k.backend, true, client_ops, ep.port(), "w-3"), k.refused);
      EXPECT_FALSE(fs::exists(server_dir / "whole.bin"));
    }
    std_storage_free(server_ops);
    std_storage_free(client_ops);
  }
}

namespace {
// What the callback saw of the handshake's direction; it refuses puts.
std::atomic<int32_t> g_seen_puts{-1};
std::atomic<int> g_puts_rc{1};

int RefusePuts(UbexHandle h, const void*, int) {
  int32_t v = -1;
  g_puts_rc = ubex_getOpt(h, UBEX_OPT_CLIENT_PUTS, &v, sizeof(v));
  g_seen_puts = v;
  return v == 1 ? -1 : 0;
}
}  // namespace

// Option 14 tells the authorisation callback whether the client puts or
// gets, so a server that only serves gets refuses a put before its stored
// file is touched; on both back ends, read-only.
TEST(Backends, AuthorisationCallbackTellsAPutFromAGet) {
  for (UBEX_BACKEND_TYPE backend : {UBEX_BACKEND_UDP, UBEX_BACKEND_WS}) {
    SCOPED_TRACE(Name(backend));
    Dirs dirs;
    const fs::path server_dir = dirs.Make("server");
    const fs::path client_dir = dirs.Make("client");
    const std::string stored = RandomBytes(120000, 7);
    WriteFile(server_dir / "f-1", stored);
    WriteFile(client_dir / "f-1", RandomBytes(120000, 8));
    StorageOps* server_ops = FolderStorage(server_dir);
    StorageOps* client_ops = FolderStorage(client_dir);
    {
      Endpoint ep(backend, server_ops, 0, RefusePuts);
      int32_t v = 1;
      EXPECT_NE(ubex_setOpt(ep.handle(), UBEX_OPT_CLIENT_PUTS, &v, sizeof(v)), 0) << "read only";
      EXPECT_NE(Transfer(backend, true, client_ops, ep.port(), "f-1"), 0);
      EXPECT_EQ(g_puts_rc.load(), 0);
      EXPECT_EQ(g_seen_puts.load(), 1);
      EXPECT_TRUE(ReadAll(server_dir / "f-1") == stored) << "the refused put wrote into the stored file";
      fs::remove(client_dir / "f-1");
      ASSERT_EQ(Transfer(backend, false, client_ops, ep.port(), "f-1"), 0);
      EXPECT_EQ(g_seen_puts.load(), 0);
      EXPECT_TRUE(ReadAll(client_dir / "f-1") == stored);
    }
    std_storage_free(server_ops);
    std_storage_free(client_ops);
  }
}

// The options the node sets and reads, on a server handle, on an accepted
// connection and on a client handle of each back end; and a second listen.
TEST(Backends, OptionsTheNodeUsesTakeOnBothBackEnds) {
  for (UBEX_BACKEND_TYPE backend : {UBEX_BACKEND_UDP, UBEX_BACKEND_WS}) {
    SCOPED_TRACE(Name(backend));
    Dirs dirs;
    const fs::path server_dir = dirs.Make("server");
    const fs::path client_dir = dirs.Make("client");
    StorageOps* server_ops = FolderStorage(server_dir);
    StorageOps* client_ops = FolderStorage(client_dir);

    UbexHandle srv = ubex_open(1, backend);
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(ubex_setCallbacks(srv, server_ops), 0);
    // Option 9 as the node sets it: the callback itself, with its length.
    EXPECT_EQ(ubex_setOpt(srv, UBEX_OPT_AUTHORIZE, reinterpret_cast<const void*>(&RecordSize),
                          static_cast<int>(sizeof(UbexAuthorizeFn))),
              0);
    int enc = 2, mtu = 1052, bad_enc = 6;
    EXPECT_EQ(ubex_setOpt(srv, UBEX_OPT_ENCRYPT, &enc, 4), 0);
    EXPECT_EQ(ubex_setOpt(srv, UBEX_OPT_ENCRYPT, &bad_enc, 4), UBEX_ERR_NO_HANDLE);
    EXPECT_EQ(ubex_setOpt(srv, UBEX_OPT_MTU, &mtu, 4), 0);
    // The highest rate above 2.15 Gbit/s in its 64-bit form, as the node
    // sets it for a fast task: taken by both (a refusal left a task
    // without any cap).
    const int64_t fast = 10000000000;
    EXPECT_EQ(ubex_setOpt(srv, UBEX_OPT_MAX_RATE, &fast, 8), 0);
    int32_t block = 0;
    EXPECT_EQ(ubex_getOpt(srv, UBEX_OPT_BLOCK_SIZE, &block, 4), 0);
    EXPECT_EQ(block, 980);
    uint16_t port = 0;
    for (int i = 0; i < 50 && port == 0; ++i) {
      uint16_t p = FreePort(backend == UBEX_BACKEND_UDP ? SOCK_DGRAM : SOCK_STREAM);
      if (ubex_bind(srv, "127.0.0.1", p) == 0) port = p;
    }
    ASSERT_NE(port, 0);
    ASSERT_EQ(ubex_listen(srv, 5), 0);
    EXPECT_EQ(ubex_listen(srv, 5), UBEX_ERR_STATE) << "a second listen";

    const std::string content = RandomBytes(500000, 7);
    WriteFile(client_dir / "o-1", content);
    std::atomic<int> client_rc{1};
    std::thread client([&] {
      UbexHandle c = ubex_open(0, backend);
      ubex_setCallbacks(c, client_ops);
      int cenc = 2, cmtu = 1052, rate = 400000000;
      int rc = ubex_setOpt(c, UBEX_OPT_ENCRYPT, &cenc, 4);
      if (rc == 0) rc = ubex_setOpt(c, UBEX_OPT_MTU, &cmtu, 4);
      if (rc == 0) rc = ubex_setOpt(c, UBEX_OPT_MAX_RATE, &rate, 4);
      if (rc == 0) rc = ubex_putFile(c, "127.0.0.1", port, "o-1", 0, 0);
      int64_t size = 0;
      if (rc == 0) rc = ubex_getOpt(c, UBEX_OPT_FILE_SIZE, &size, sizeof(size));
      if (rc == 0 && size != static_cast<int64_t>(content.size())) rc = -1;
      client_rc = rc;
      ubex_close(c);
    });
    UbexHandle conn = nullptr;
    for (int i = 0; i < 50 && conn == nullptr; ++i) conn = ubex_accept(srv, 200000);
    ASSERT_NE(conn, nullptr);
    char name[256] = {};
    EXPECT_EQ(ubex_getName(conn, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "o-1");
    // The node's rate on the accepted connection, and the statistics it
    // samples while the connection runs.
    int32_t rate = 800000000;
    EXPECT_EQ(ubex_setOpt(conn, UBEX_OPT_MAX_RATE, &rate, 4), 0);
    UbexStat st{};
    EXPECT_EQ(ubex_getOpt(conn, UBEX_OPT_STAT, &st, sizeof(st)), 0);
    int64_t size = 0;
    EXPECT_EQ(ubex_getOpt(conn, UBEX_OPT_FILE_SIZE, &size, sizeof(size)), 0);
    EXPECT_EQ(size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(ubex_wait(conn), EVT_COMPLETE);
    EXPECT_EQ(ubex_getOpt(conn, UBEX_OPT_STAT, &st, sizeof(st)), 0);
    EXPECT_EQ(st.totalBytes, static_cast<int64_t>(content.size()));
    EXPECT_EQ(ubex_close(conn), 0);
    client.join();
    EXPECT_EQ(client_rc.load(), 0);
    EXPECT_EQ(g_seen_size.load(), static_cast<int64_t>(content.size()));
    EXPECT_TRUE(ReadAll(server_dir / "o-1") == content);
    // A get learns the size from the server.
    fs::remove(client_dir / "o-1");
    std::thread getter([&] {
      UbexHandle c = ubex_open(0, backend);
      ubex_setCallbacks(c, client_ops);
      int cenc = 2, cmtu = 1052;
      int rc = ubex_setOpt(c, UBEX_OPT_ENCRYPT, &cenc, 4);
      if (rc == 0) rc = ubex_setOpt(c, UBEX_OPT_MTU, &cmtu, 4);
      if (rc == 0) rc = ubex_getFile(c, "127.0.0.1", port, "o-1");
      int64_t size = 0;
      if (rc == 0) rc = ubex_getOpt(c, UBEX_OPT_FILE_SIZE, &size, sizeof(size));
      if (rc == 0 && size != static_cast<int64_t>(content.size())) rc = -1;
      client_rc = rc;
      ubex_close(c);
    });
    conn = nullptr;
    for (int i = 0; i < 50 && conn == nullptr; ++i) conn = ubex_accept(srv, 200000);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(ubex_wait(conn), EVT_COMPLETE);
    EXPECT_EQ(ubex_getOpt(conn, UBEX_OPT_FILE_SIZE, &size, sizeof(size)), 0);
    EXPECT_EQ(size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(ubex_close(conn), 0);
    getter.join();
    EXPECT_EQ(client_rc.load(), 0);
    EXPECT_TRUE(ReadAll(client_dir / "o-1") == content);
    EXPECT_EQ(ubex_close(srv), 0);
    std_storage_free(server_ops);
    std_storage_free(client_ops);
  }
}

#ifdef UBEX_TOOLS_DIR
// The child-process helper of the UDP end-to-end tests.
#include "ubex/tests/udp_e2e/e2e_util.h"

namespace {

using Child = e2e::Proc;

UbexAuthData Digest(const char* name, int extra_len, char extra) {
  UbexAuthData a{};
  char d[41];
  ubex_gen_auth(name, d);
  std::memcpy(a.data, d, 40);
  a.len = 40 + extra_len;
  if (extra_len > 0) a.data[40] = static_cast<uint8_t>(extra);
  return a;
}

// Runs ubexd on a free port of the back end with extra arguments; port 0
// when it never said it listens.
uint16_t StartUbexd(UBEX_BACKEND_TYPE backend, const fs::path& dir, const std::vector<std::string>& extra,
                    std::unique_ptr<Child>* d) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t p = FreePort(backend == UBEX_BACKEND_UDP ? SOCK_DGRAM : SOCK_STREAM);
    std::vector<std::string> args{std::string(UBEX_TOOLS_DIR) + "/ubexd", std::to_string(p), "-d", dir.string(),
                                  "-b", std::to_string(backend), "-v", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    *d = std::make_unique<Child>(args);
    if ((*d)->Line(10000) == "listening " + std::to_string(p)) return p;
  }
  return 0;
}

std::vector<std::string> UbexcpGet(UBEX_BACKEND_TYPE backend, uint16_t port, const std::string& name,
                                   const fs::path& dir, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a{std::string(UBEX_TOOLS_DIR) + "/ubexcp", "get", "127.0.0.1", std::to_string(port),
                             name, "-d", dir.string(), "-b", std::to_string(backend), "-v", "0"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace

// ubexcp stopped by SIGINT or SIGTERM in the middle of a get stops the
// transfer as the library's stop does: it says so, exits with 128 + the
// signal, and its resume file is there; the next get finishes the file and
// removes it.
TEST(Backends, UbexcpGetStoppedBySignalKeepsItsResumeFile) {
  const size_t size = size_t(e2e::kSanitized ? 4 : 12) << 20;
  for (UBEX_BACKEND_TYPE backend : {UBEX_BACKEND_UDP, UBEX_BACKEND_WS}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(Name(backend)) + " signal " + std::to_string(sig));
      Dirs dirs;
      const fs::path server_dir = dirs.Make("server");
      const fs::path client_dir = dirs.Make("client");
      const std::string name = "g-" + std::to_string(sig);
      const std::string data = RandomBytes(size, uint32_t(sig));
      WriteFile(server_dir / name, data);
      std::unique_ptr<Child> d;
      // The server sends at about 2 MB/s: the signal lands inside the file.
      const uint16_t port = StartUbexd(backend, server_dir, {"-r", "16000000"}, &d);
      ASSERT_NE(port, 0);
      {
        Child get(UbexcpGet(backend, port, name, client_dir, {"-r", "16000000"}));
        // Data has reached the local file: its first bytes are the file's.
        ASSERT_TRUE(e2e::WaitFor(
            [&] {
              const std::string got = ReadAll(client_dir / name);
              return got.size() >= 4096 && got.compare(0, 4096, data, 0, 4096) == 0;
            },
            60000))
            << "the get made no progress";
        get.Kill(sig);
        const std::string line = get.Line(30000);
        EXPECT_EQ(line.rfind("error ", 0), 0u) << line;
        EXPECT_NE(line.find(" signal " + std::to_string(sig)), std::string::npos) << line;
        const int status = get.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
      }
      EXPECT_TRUE(fs::exists(client_dir / ("." + name + ".rbm")));
      Child again(UbexcpGet(backend, port, name, client_dir));
      const std::string line = again.Line(60000);
      EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
      again.Wait();
      EXPECT_TRUE(ReadAll(client_dir / name) == data) << "the resumed get differs";
      EXPECT_FALSE(fs::exists(client_dir / ("." + name + ".rbm")));
    }
  }
}

// A get the server refuses (no digest where one is required, a file it does
// not have) leaves no local file and no resume file behind.
TEST(Backends, RefusedGetLeavesNoLocalFile) {
  for (UBEX_BACKEND_TYPE backend : {UBEX_BACKEND_UDP, UBEX_BACKEND_WS}) {
    SCOPED_TRACE(Name(backend));
    Dirs dirs;
    const fs::path server_dir = dirs.Make("server");
    const fs::path client_dir = dirs.Make("client");
    WriteFile(server_dir / "r-1", RandomBytes(5000, 3));
    std::unique_ptr<Child> d;
    const uint16_t port = StartUbexd(backend, server_dir, {"-a"}, &d);
    ASSERT_NE(port, 0);
    struct Case {
      const char* what;
      const char* name;
      std::vector<std::string> extra;
    };
    for (const Case& c : {Case{"no digest", "r-1", {}}, Case{"no such file", "r-2", {"-a"}}}) {
      SCOPED_TRACE(c.what);
      Child get(UbexcpGet(backend, port, c.name, client_dir, c.extra));
      const std::string line = get.Line(60000);
      EXPECT_EQ(line.rfind("error ", 0), 0u) << line;
      get.Wait();
      EXPECT_FALSE(fs::exists(client_dir / c.name));
      EXPECT_FALSE(fs::exists(client_dir / (std::string(".") + c.name + ".rbm")));
    }
    // The digest given, the same get goes through.
    Child get(UbexcpGet(backend, port, "r-1", client_dir, {"-a"}));
    const std::string line = get.Line(60000);
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
  }
}

// ubexd -a lets through only the digest of the transfer name, alone or with
// one zero byte behind it, on both back ends.
TEST(Backends, UbexdChecksTheDigestOnBothBackEnds) {
  for (UBEX_BACKEND_TYPE backend : {UBEX_BACKEND_UDP, UBEX_BACKEND_WS}) {
    SCOPED_TRACE(Name(backend));
    Dirs dirs;
    const fs::path server_dir = dirs.Make("server");
    const fs::path client_dir = dirs.Make("client");
    StorageOps* client_ops = FolderStorage(client_dir);
    WriteFile(client_dir / "a-1", RandomBytes(20000, 9));
    std::unique_ptr<Child> d;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      uint16_t p = FreePort(backend == UBEX_BACKEND_UDP ? SOCK_DGRAM : SOCK_STREAM);
      d = std::make_unique<Child>(std::vector<std::string>{
          std::string(UBEX_TOOLS_DIR) + "/ubexd", std::to_string(p), "-d", server_dir.string(), "-b",
          std::to_string(backend), "-a", "-v", "0"});
      if (d->Line(10000) == "listening " + std::to_string(p)) port = p;
    }
    ASSERT_NE(port, 0);
    struct Case {
      const char* what;
      bool send;
      int extra_len;
      char extra;
      bool ok;
    };
    for (Case c : {Case{"no digest", false, 0, 0, false}, Case{"digest", true, 0, 0, true},
                   Case{"digest and a zero byte", true, 1, 0, true},
                   Case{"digest and another byte", true, 1, 'x', false}}) {
      SCOPED_TRACE(c.what);
      UbexAuthData a = Digest("a-1", c.extra_len, c.extra);
      int rc = Transfer(backend, true, client_ops, port, "a-1", 0, c.send ? &a : nullptr);
      if (c.ok) {
        EXPECT_EQ(rc, 0);
        // Only accepted connections reach accept and print a line.
        std::string line = d->Line(10000);
        EXPECT_EQ(line.rfind("done a-1 1 ", 0), 0u) << line;
      } else {
        EXPECT_EQ(rc, backend == UBEX_BACKEND_UDP ? UBEX_ERR_PEER_AUTH : UBEX_ERR_AUTH);
      }
    }
    std_storage_free(client_ops);
  }
}

// ubexcp stops at an option the back end does not take instead of running
// the transfer without it.
TEST(Backends, UbexcpReportsAnOptionThatDidNotTake) {
  Dirs dirs;
  const fs::path dir = dirs.Make("client");
  WriteFile(dir / "b-1", "x");
  // Option 1 (starting rate) does not exist on the websocket back end.
  Child c({std::string(UBEX_TOOLS_DIR) + "/ubexcp", "put", "127.0.0.1", "9", "b-1", "-d", dir.string(),
           "-b", "1", "-s", "1000000", "-v", "0"});
  EXPECT_EQ(c.Line(10000), "error option 1: " + std::to_string(UBEX_ERR_NO_HANDLE));
  const int status = c.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}
#endif
