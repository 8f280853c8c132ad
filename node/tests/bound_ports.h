#pragma once
// Two adjacent UDP ports bound on every address, held by the test while it
// needs a port range that is all taken.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarni::node::testing {

class BoundUdpPair {
 public:
  BoundUdpPair() {
    for (int attempt = 0; attempt < 200 && fds_.size() < 2; ++attempt) {
      Close();
      base_ = 20000 + (std::rand() % 12000);
      for (int p = base_; p <= base_ + 1; ++p) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd);
          break;
        }
        fds_.push_back(fd);
      }
    }
  }
  ~BoundUdpPair() { Close(); }
  bool ok() const { return fds_.size() == 2; }
  int base() const { return base_; }
  void Close() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  int base_ = 0;
  std::vector<int> fds_;
};

}  // namespace tarni::node::testing
