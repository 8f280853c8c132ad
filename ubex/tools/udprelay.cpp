// udprelay: a UDP impairment relay for tests on 127.0.0.1.
//   udprelay LISTEN_PORT TARGET_PORT [-l LOSS%] [-o REORDER%] [-u DUP%]
//            [-t DELAY_MS] [-R BITS_PER_S] [-s SEED] [-n SECONDS]
// Datagrams from clients to LISTEN_PORT go to 127.0.0.1:TARGET_PORT from one
// relay socket per client address, and answers come back the same way.
// Each direction drops, duplicates, holds back (reorders) and delays
// datagrams, and a rate limit queues what exceeds it (tail-dropping beyond
// 2 MB of queue). Prints "relay LISTEN_PORT" once ready.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

using Clock = std::chrono::steady_clock;

struct Pending {
  Clock::time_point due;
  int fd;
  sockaddr_in to;
  std::vector<uint8_t> data;
};

static volatile std::sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: udprelay LISTEN TARGET [-l %%] [-o %%] [-u %%] [-t ms] [-R bits] [-s seed] [-n secs]\n");
    return 2;
  }
  const int lport = std::atoi(argv[1]);
  const int tport = std::atoi(argv[2]);
  double loss = 0, reorder = 0, dup = 0;
  int delayMs = 0, seconds = 0;
  double rateBits = 0;
  unsigned seed = 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "-l") loss = std::atof(v) / 100;
    else if (a == "-o") reorder = std::atof(v) / 100;
    else if (a == "-u") dup = std::atof(v) / 100;
    else if (a == "-t") delayMs = std::atoi(v);
    else if (a == "-R") rateBits = std::atof(v);
    else if (a == "-s") seed = unsigned(std::atoi(v));
    else if (a == "-n") seconds = std::atoi(v);
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  int lfd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_port = htons(uint16_t(lport));
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int big = 8 << 20;
  setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0) {
    std::perror("bind");
    return 1;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(uint16_t(tport));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::map<uint64_t, int> upstream;       // client address -> relay socket
  std::map<int, sockaddr_in> clientOf;    // relay socket -> client address
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> U(0, 1);
  std::deque<Pending> queue;              // in due order (delay is constant)
  size_t queued = 0;
  Pending held{};
  bool haveHeld = false;
  double bucket = 0;
  auto lastFill = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::printf("relay %d\n", lport);
  std::fflush(stdout);
  uint8_t buf[65536];
  auto enqueue = [&](int fd, const sockaddr_in& to, const uint8_t* d, size_t n) {
    if (queued + n > (2u << 20)) return;  // tail drop
    Pending p{Clock::now() + std::chrono::milliseconds(delayMs), fd, to, std::vector<uint8_t>(d, d + n)};
    queued += n;
    queue.push_back(std::move(p));
  };
  auto impair = [&](int fd, const sockaddr_in& to, const uint8_t* d, size_t n) {
    if (U(rng) < loss) return;
    if (haveHeld) {
      enqueue(fd, to, d, n);
      enqueue(held.fd, held.to, held.data.data(), held.data.size());
      haveHeld = false;
    } else if (U(rng) < reorder) {
      held = Pending{Clock::now(), fd, to, std::vector<uint8_t>(d, d + n)};
      haveHeld = true;
    } else {
      enqueue(fd, to, d, n);
    }
    if (U(rng) < dup) enqueue(fd, to, d, n);
  };
  while (!g_stop && (seconds == 0 || Clock::now() < end)) {
    std::vector<pollfd> fds;
    fds.push_back({lfd, POLLIN, 0});
    for (auto& [fd, _] : clientOf) fds.push_back({fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 1);
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      for (int burst = 0; burst < 64; ++burst) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        if (p.fd == lfd) {
          const uint64_t key = (uint64_t(from.sin_addr.s_addr) << 16) | from.sin_port;
          auto it = upstream.find(key);
          if (it == upstream.end()) {
            int ufd = socket(AF_INET, SOCK_DGRAM, 0);
            setsockopt(ufd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            it = upstream.emplace(key, ufd).first;
            clientOf[ufd] = from;
          }
          impair(it->second, target, buf, size_t(n));
        } else {
          impair(lfd, clientOf[p.fd], buf, size_t(n));
        }
      }
    }
    // Release due datagrams within the rate limit.
    const auto now = Clock::now();
    if (rateBits > 0) {
      bucket += std::chrono::duration<double>(now - lastFill).count() * rateBits / 8;
      if (bucket > rateBits / 8 / 50) bucket = rateBits / 8 / 50;  // 20 ms of burst
    }
    lastFill = now;
    while (!queue.empty() && queue.front().due <= now) {
      Pending& p = queue.front();
      if (rateBits > 0) {
        if (bucket < double(p.data.size())) break;
        bucket -= double(p.data.size());
      }
      sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to);
      queued -= p.data.size();
      queue.pop_front();
    }
  }
  return 0;
}
