// Helpers of the UDP end-to-end tests: ports, file contents, storages, a
// passive endpoint on a thread, a client handle and child processes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ubex/message.h"
#include "ubex/storage.h"
#include "ubex/tail_offers.h"
#include "ubex/ubex.h"

namespace e2e {

// A file's whole content ("" when it cannot be read).
inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Init {
  Init() { ubex_global_init(); }
};
inline Init g_init;

inline uint16_t FreePort(const char* addr = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// Binds h to a free port of addr and returns it; 0 when no bind succeeded.
// Another process may take a port between FreePort and the bind (ctest runs
// many tests at once), so a failed bind tries another port.
inline uint16_t BindFreePort(UbexHandle h, const char* addr = "127.0.0.1") {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t port = FreePort(addr);
    if (ubex_bind(h, addr, port) == 0) return port;
  }
  return 0;
}

// A listening handle on a free loopback port with the given storage; null
// when it could not be made. *port receives the port.
inline UbexHandle OpenListener(StorageOps* st, int backlog, uint16_t* port) {
  UbexHandle h = ubex_open(1, UBEX_BACKEND_UDP);
  if (!h) return nullptr;
  ubex_setCallbacks(h, st);
  *port = BindFreePort(h);
  if (*port == 0 || ubex_listen(h, backlog) != 0) {
    ubex_close(h);
    return nullptr;
  }
  return h;
}

// A bound UDP socket that never answers: handshakes sent to its port go
// unanswered, and no other test can start listening there meanwhile.
struct SilentPort {
  SilentPort() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd); }
  int fd;
  uint16_t port = 0;
};

inline std::string Sha256(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "missing " + path;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), std::streamsize(buf.size()));
    if (f.gcount() > 0) EVP_DigestUpdate(c, buf.data(), size_t(f.gcount()));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  EVP_MD_CTX_free(c);
  std::string out;
  char h[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(h, sizeof h, "%02x", md[i]);
    out += h;
  }
  return out;
}

inline void WriteRandom(const std::string& path, int64_t size, uint32_t seed) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  int64_t left = size;
  while (left > 0) {
    for (auto& v : buf) v = rng();
    const int64_t n = std::min<int64_t>(left, int64_t(buf.size() * 8));
    f.write(reinterpret_cast<const char*>(buf.data()), n);
    left -= n;
  }
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline StorageOps* Storage(const std::string& dir) {
  StdStorageInfo info{};
  snprintf(info.path, sizeof info.path, "%s", dir.c_str());
  return std_storage_new(&info);
}

inline UbexStat Stat(UbexHandle h) {
  UbexStat st{};
  ubex_getOpt(h, UBEX_OPT_STAT, &st, sizeof st);
  return st;
}

// Waits up to `ms` for pred; true when it held.
inline bool WaitFor(const std::function<bool()>& pred, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A passive endpoint serving connections on a thread until destroyed.
class Server {
 public:
  explicit Server(const std::string& dir, UbexAuthorizeFn auth = nullptr, int backlog = 5,
                  const char* addr = "127.0.0.1", const StorageOps* ops = nullptr)
      : storage_(Storage(dir)) {
    if (ops) custom_ = *ops;
    h_ = ubex_open(1, UBEX_BACKEND_UDP);
    ubex_setCallbacks(h_, ops ? &custom_ : storage_);
    if (auth) ubex_setOpt(h_, UBEX_OPT_AUTHORIZE, reinterpret_cast<const void*>(auth), 0);
    port_ = BindFreePort(h_, addr);
    EXPECT_NE(port_, 0) << "no free port to bind";
    EXPECT_EQ(ubex_listen(h_, backlog), 0);
    // Every accepted connection is served on a thread of its own, as a node
    // serves its connections.
    th_ = std::thread([this] {
      while (!stop_) {
        UbexHandle c = ubex_accept(h_, 100000);
        if (!c) continue;
        std::lock_guard<std::mutex> g(mu_);
        running_.push_back(c);
        waiters_.emplace_back([this, c] {
          const int ev = ubex_wait(c);
          std::lock_guard<std::mutex> g2(mu_);
          running_.erase(std::find(running_.begin(), running_.end(), c));
          lastStat_ = Stat(c);
          events_.push_back(ev);
          ubex_close(c);
        });
      }
    });
  }
  ~Server() {
    stop_ = true;
    th_.join();
    for (;;) {
      // Connections still running end by their own time-outs.
      std::vector<std::thread> ws;
      {
        std::lock_guard<std::mutex> g(mu_);
        ws.swap(waiters_);
      }
      if (ws.empty()) break;
      for (auto& w : ws) w.join();
    }
    ubex_close(h_);
    std_storage_free(storage_);
  }
  uint16_t port() const { return port_; }
  std::vector<int> events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  // Statistics of the connection that ended last.
  UbexStat lastStat() {
    std::lock_guard<std::mutex> g(mu_);
    return lastStat_;
  }
  // Runs fn on the newest connection being served, if any; false when none.
  bool WithChild(const std::function<void(UbexHandle)>& fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (running_.empty()) return false;
    fn(running_.back());
    return true;
  }
  bool WaitEvents(size_t n, int ms) {
    return WaitFor([&] { return events().size() >= n; }, ms);
  }

 private:
  uint16_t port_ = 0;
  StorageOps* storage_;
  StorageOps custom_{};
  UbexHandle h_;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<UbexHandle> running_;
  std::vector<std::thread> waiters_;
  UbexStat lastStat_{};
  std::vector<int> events_;
};

struct Client {
  explicit Client(const std::string& dir, int32_t startBits = 800000000, int32_t maxBits = 0)
      : storage(Storage(dir)) {
    h = ubex_open(0, UBEX_BACKEND_UDP);
    ubex_setCallbacks(h, storage);
    if (maxBits > 0) ubex_setOpt(h, UBEX_OPT_MAX_RATE, &maxBits, 4);
    if (startBits > 0) ubex_setOpt(h, UBEX_OPT_CUR_RATE, &startBits, 4);
  }
  ~Client() {
    ubex_close(h);
    std_storage_free(storage);
  }
  StorageOps* storage;
  UbexHandle h;
};

// A child process with its standard output on a pipe; the signals in
// pending wait blocked for it when it starts.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv, const std::vector<int>& pending = {}) {
    int p[2];
    if (pipe(p) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The child dies with the test: a crashed or aborted test must not
      // leave a child holding its output open (ctest would wait for it).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      if (!pending.empty()) {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : pending) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        for (int sig : pending) raise(sig);
      }
      execv(a[0], a.data());
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
  }
  ~Proc() {
    Kill(SIGKILL);
    Wait();
    if (out_ >= 0) close(out_);
  }
  // Reads one line of output within ms; empty on time-out or end.
  std::string Line(int ms) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd pf{out_, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      char ch;
      if (read(out_, &ch, 1) != 1) break;
      if (ch == '\n') return line;
      line += ch;
    }
    return line;
  }
  void Kill(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
  }
  int Wait() {
    if (pid_ <= 0 || reaped_) return status_;
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// The relay between 127.0.0.1:listen and 127.0.0.1:target, ready when made.
class Relay {
 public:
  // A relay that could not bind its port (taken meanwhile by another
  // process) exits without its ready line; another port is tried then.
  Relay(uint16_t target, const std::vector<std::string>& impairments) {
    for (int attempt = 0; attempt < 10 && !ready_; ++attempt) {
      port_ = FreePort();
      proc_ = std::make_unique<Proc>(Args(port_, target, impairments));
      ready_ = proc_->Line(10000) == "relay " + std::to_string(port_);
    }
  }
  uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  static std::vector<std::string> Args(uint16_t port, uint16_t target, const std::vector<std::string>& imp) {
    std::vector<std::string> a{std::string(UBEX_TOOLS_DIR) + "/udprelay", std::to_string(port),
                               std::to_string(target), "-n", "600"};
    a.insert(a.end(), imp.begin(), imp.end());
    return a;
  }
  uint16_t port_ = 0;
  std::unique_ptr<Proc> proc_;
  bool ready_ = false;
};

// Crafted UDP peers -----------------------------------------------------

struct Peer {
  Peer(const char* local, uint16_t server) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, local, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(server);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Peer() { close(fd); }
  void Send(const std::vector<uint8_t>& d) const { send(fd, d.data(), d.size(), 0); }
  // Next datagram within ms; empty on time-out.
  std::vector<uint8_t> Recv(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    std::vector<uint8_t> b(1500);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  int fd;
};

inline std::vector<uint8_t> PutRequest(uint32_t id, int channel, const std::string& name, int64_t size) {
  std::vector<uint8_t> d(tarni::ubex::kHeaderLen + tarni::ubex::kHsRequestBodyCap);
  tarni::ubex::BuildHandshakeHeader(d.data(), id);
  tarni::ubex::SetHandshakeChannel(d.data(), channel, 1);
  tarni::ubex::HandshakeFields f;
  f.method = 1;
  f.fileSize = size;
  f.blockSize = 992;
  f.name = name.data();
  f.nameLen = name.size();
  const int n = tarni::ubex::BuildHandshakeBody(d.data() + 32, tarni::ubex::kHsRequestBodyCap, f);
  d.resize(size_t(32 + n));
  return d;
}

inline std::vector<uint8_t> DataPacket(uint32_t id, int channel, uint16_t seq, uint32_t block, int len) {
  std::vector<uint8_t> d(size_t(32 + len), 0x5A);
  tarni::ubex::BuildDataHeader(d.data(), channel, seq, seq, 0, 1, 0x80000000u, id, block, uint16_t(len),
                               1000000, false);
  return d;
}

inline bool IsResetAck(const std::vector<uint8_t>& b) {
  return b.size() == size_t(tarni::ubex::kRstAckLen) && (b[1] & 0x0F) == 2 && (b[32 + 6] & 0x40) != 0;
}

// Waits for a datagram that pred accepts, skipping the others.
inline bool Expect(const Peer& p, const std::function<bool(const std::vector<uint8_t>&)>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    auto b = p.Recv(100);
    if (!b.empty() && pred(b)) return true;
  }
  return false;
}

// Datagrams that this machine's UDP receive queues dropped so far (the
// RcvbufErrors of /proc/net/snmp, every program's together); -1 when it
// cannot be read. A loaded machine drops at a receiver that is not
// scheduled or whose storage stalls, and those are real losses that the
// sender must repair. With receive offload one count may stand for a run of
// up to kGroRun datagrams.
constexpr int64_t kGroRun = 64;
inline int64_t UdpReceiveDrops() {
  std::ifstream in("/proc/net/snmp");
  std::string line, head;
  while (std::getline(in, line)) {
    if (line.rfind("Udp:", 0) != 0) continue;
    if (head.empty()) {
      head = line;
      continue;
    }
    std::istringstream k(head), v(line);
    std::string key, val;
    while (k >> key && v >> val)
      if (key == "RcvbufErrors") return std::atoll(val.c_str());
    return -1;
  }
  return -1;
}

// How long this process went unscheduled while a test ran: a thread sleeps
// kTickMs at a time and records every wake-up later than asked by more than
// kStallMs. On a loaded machine, under a sanitizer above all, a receiver can
// be starved for longer than the sender's retransmit timeout: its acks come
// late or describe datagrams it has not read yet, and the sender repeats
// the blocks they would have shown, as it must (a starved receiver and a
// lost burst look alike to it). Byte and rate bounds add what the stalls
// seen allow, and nothing when none was seen.
class StallWatch {
 public:
  static constexpr int kTickMs = 5;
  static constexpr int kStallMs = 20;
  struct Stalls {
    int count = 0;
    double ms = 0;  // summed
  };

  StallWatch() : t0_(std::chrono::steady_clock::now()) {
    th_ = std::thread([this] {
      while (!stop_) {
        const auto before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        const auto after = std::chrono::steady_clock::now();
        const double late = std::chrono::duration<double, std::milli>(after - before).count() - kTickMs;
        if (late > kStallMs) {
          std::lock_guard<std::mutex> g(mu_);
          seen_.push_back({std::chrono::duration<double>(before - t0_).count(), late});
        }
      }
    });
  }
  ~StallWatch() {
    stop_ = true;
    th_.join();
  }
  // The stalls so far; with a window, those that began within [from, to]
  // seconds after base.
  Stalls Seen() { return Within(t0_, -1e9, 1e9); }
  Stalls Within(std::chrono::steady_clock::time_point base, double from, double to) {
    const double shift = std::chrono::duration<double>(t0_ - base).count();
    std::lock_guard<std::mutex> g(mu_);
    Stalls r;
    for (const auto& x : seen_) {
      const double t = x.first + shift;
      if (t < from || t > to) continue;
      ++r.count;
      r.ms += x.second;
    }
    return r;
  }
  // Copies of the unacknowledged data the sender may send again after the
  // stalls: one for the first ack after a stall (built before the datagrams
  // were read), and one for each retransmit timeout the stalls spanned.
  static int Repeats(const Stalls& st) {
    if (st.count == 0) return 0;
    return st.count + int(st.ms / tarni::ubex::TailOffers::kFallbackMs);
  }

 private:
  const std::chrono::steady_clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<double, double>> seen_;  // start (s after t0_), ms late
  std::thread th_;
};

}  // namespace e2e
