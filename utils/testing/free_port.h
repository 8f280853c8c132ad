#pragma once
// Loopback ports for the programs and listeners of tests. Header-only.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace tarni::testing {

// A loopback port that was free a moment ago. Taken above the kernel's
// ephemeral range when there is room there, so no outgoing connection or
// bind to port 0 (of this test or any other running beside it) can take it
// before the program under test listens; each pick is reserved with an
// flock on a file under /tmp/tarni-test-ports, held until this process ends,
// so two tests running at once never pick the same port. `type` is the
// socket type the port is tested for (SOCK_STREAM or SOCK_DGRAM).
inline int FreePort(int type = SOCK_STREAM) {
  auto bindable = [type](int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int got = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t n = sizeof a;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) got = ntohs(a.sin_port);
    }
    close(fd);
    return got;
  };
  int lo = 32768, hi = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> lo >> hi;
  const int first = hi + 1, count = 65535 - hi;
  if (count >= 1000) {
    static const std::string dir = "/tmp/tarni-test-ports";
    mkdir(dir.c_str(), 01777);
    static unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int tries = 0; tries < 200; ++tries) {
      seed = seed * 1103515245u + 12345u;
      int port = first + static_cast<int>((seed >> 8) % static_cast<unsigned>(count));
      int lock = open((dir + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (lock < 0) break;
      if (flock(lock, LOCK_EX | LOCK_NB) != 0 || bindable(port) != port) {
        close(lock);
        continue;
      }
      return port;  // the lock descriptor stays open: the reservation lasts as long as this process
    }
  }
  return bindable(0);
}

}  // namespace tarni::testing
