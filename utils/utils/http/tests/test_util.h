#pragma once
// Loopback helpers of the HTTP tests: a started server and raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "utils/utils/http/server.h"

namespace tarni::utils::http::testing {

inline std::unique_ptr<Server> StartServer(Router r, ServerOptions o = {}) {
  o.addr = "127.0.0.1:0";
  if (o.workers == 64) o.workers = 4;
  if (o.io_threads == 0) o.io_threads = 2;
  auto s = std::make_unique<Server>(std::move(r), o);
  std::string err = s->Start();
  EXPECT_EQ(err, "");
  return s;
}

inline std::string Base(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.Port()); }

// A blocking TCP connection with a receive time-out.
class RawConn {
 public:
  explicit RawConn(int port, int recv_timeout_ms = 15000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the peer closes (or the receive time-out); returns the bytes.
  // `closed` tells whether the peer closed (EOF or reset) before the time-out.
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
      return out;
    }
  }
  // Reads one answer whose body length is given by Content-Length.
  // Bytes of a following answer stay for the next call.
  std::string ReadAnswer() {
    std::string& out = pending_;
    char buf[8192];
    for (;;) {
      size_t he = out.find("\r\n\r\n");
      if (he != std::string::npos) {
        size_t cl = 0;
        auto p = out.find("Content-Length: ");
        if (p != std::string::npos && p < he) cl = std::stoul(out.substr(p + 16, 24));
        if (out.size() >= he + 4 + cl) {
          std::string one = out.substr(0, he + 4 + cl);
          out.erase(0, he + 4 + cl);
          return one;
        }
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(out, std::string());
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

}  // namespace tarni::utils::http::testing
