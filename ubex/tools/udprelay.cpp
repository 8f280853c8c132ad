// udprelay: a UDP impairment relay for tests on 127.0.0.1.
//   udprelay LISTEN_PORT TARGET_PORT [-l LOSS%] [-o REORDER%] [-u DUP%]
//            [-t DELAY_MS] [-R BITS_PER_S] [-s SEED] [-n SECONDS]
// Datagrams from clients to LISTEN_PORT go to 127.0.0.1:TARGET_PORT from one
// relay socket per client address, and answers come back the same way.
// Each direction, on its own, drops, duplicates, holds back (reorders) and
// delays datagrams, and a rate limit of its own queues what exceeds it
// (tail-dropping beyond 2 MB of queue; up to 200 ms of unused rate may be
// spent at once). Prints "relay LISTEN_PORT" once ready.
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
  // Each direction is a link of its own (queue, held datagram, rate bucket),
  // so answers never wait behind the data going the other way.
  struct Direction {
    std::deque<Pending> queue;  // in due order (delay is constant)
    size_t queued = 0;
    Pending held{};
    bool haveHeld = false;
    double bucket = 0;
  };
  Direction dirs[2];  // 0: client to target, 1: target to client
  auto lastFill = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::printf("relay %d\n", lport);
  std::fflush(stdout);
  uint8_t buf[65536];
  auto enqueue = [&](Direction& d, int fd, const sockaddr_in& to, const uint8_t* data, size_t n) {
    if (d.queued + n > (2u << 20)) return;  // tail drop
    Pending p{Clock::now() + std::chrono::milliseconds(delayMs), fd, to, std::vector<uint8_t>(data, data + n)};
    d.queued += n;
    d.queue.push_back(std::move(p));
  };
  auto impair = [&](Direction& d, int fd, const sockaddr_in& to, const uint8_t* data, size_t n) {
    if (U(rng) < loss) return;
    if (d.haveHeld) {
      enqueue(d, fd, to, data, n);
      enqueue(d, d.held.fd, d.held.to, d.held.data.data(), d.held.data.size());
      d.haveHeld = false;
    } else if (U(rng) < reorder) {
      d.held = Pending{Clock::now(), fd, to, std::vector<uint8_t>(data, data + n)};
      d.haveHeld = true;
    } else {
      enqueue(d, fd, to, data, n);
    }
    if (U(rng) < dup) enqueue(d, fd, to, data, n);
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
          impair(dirs[0], it->second, target, buf, size_t(n));
        } else {
          impair(dirs[1], lfd, clientOf[p.fd], buf, size_t(n));
        }
      }
    }
    // Release due datagrams within each direction's rate limit.
    const auto now = Clock::now();
    const double earned = std::chrono::duration<double>(now - lastFill).count() * rateBits / 8;
    lastFill = now;
    for (Direction& d : dirs) {
      if (rateBits > 0) {
        d.bucket += earned;
        // 200 ms of credit: a relay that the scheduler held up for a while
        // catches up, so a loaded machine does not lower the cap's average.
        if (d.bucket > rateBits / 8 / 5) d.bucket = rateBits / 8 / 5;
      }
      while (!d.queue.empty() && d.queue.front().due <= now) {
        Pending& p = d.queue.front();
        if (rateBits > 0) {
          if (d.bucket < double(p.data.size())) break;
          d.bucket -= double(p.data.size());
        }
        sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to);
        d.queued -= p.data.size();
        d.queue.pop_front();
      }
    }
  }
  return 0;
}
