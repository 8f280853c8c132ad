#pragma once
// Loopback helpers of the HTTP tests: a started server and raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utils/utils/http/server.h"

namespace tarni::utils::http::testing {

inline std::unique_ptr<Server> StartServer(Router r, ServerOptions o = {}) {
  o.addr = "127.0.0.1:0";
  if (o.workers == 64) o.workers = 4;
  if (o.io_threads == 0) o.io_threads = 2;
  auto s = std::make_unique<Server>(std::move(r), o);
  Status st = s->Start();
  EXPECT_TRUE(st.ok()) << st.error().ToString();
  return s;
}

inline std::string Base(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.Port()); }

inline int StatusOf(const std::string& answer);

// A blocking TCP connection with a receive time-out.
class RawConn {
 public:
  // `source`: the local address to connect from (127.0.0.2 ... stand for
  // other clients on one machine).
  explicit RawConn(int port, int recv_timeout_ms = 15000, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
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
  int fd() const { return fd_; }
  // Sends `total` bytes of `fill` after `head`, stopping early when the peer
  // closes; returns the bytes of fill sent.
  size_t SendStream(const std::string& head, size_t total, char fill) {
    if (!Send(head)) return 0;
    std::string block(64 << 10, fill);
    size_t sent = 0;
    while (sent < total) {
      ssize_t n = ::send(fd_, block.data(), std::min(block.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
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

// A client that announces a large body and sends only its first bytes,
// then waits for an answer; afterwards it tries to send the rest.
struct EarlyAnswer {
  int status = 0;            // of the answer that came before the rest was sent (0: none)
  size_t sent_before = 0;    // body bytes sent when it came
  size_t sent_after = 0;     // body bytes of the rest the server still took
};
inline EarlyAnswer SendAndAwaitEarlyAnswer(int port, const std::string& head_without_length, size_t total,
                                           size_t first = 512, const char* source = nullptr) {
  EarlyAnswer out;
  RawConn c(port, 15000, source);
  std::string head = head_without_length + "Content-Length: " + std::to_string(total) + "\r\n\r\n";
  if (!c.Send(head + std::string(first, 'b'))) return out;
  out.sent_before = first;
  out.status = StatusOf(c.ReadAnswer());
  out.sent_after = c.SendStream("", total - first, 'b');
  return out;
}

// kB of a "VmRSS:" or "VmHWM:" line of /proc/self/status (or of a pid).
inline long ProcStatusKb(const std::string& key, const std::string& pid = "self") {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Requests a hostile or careless client sends, with the answer they must
// get. Bodies go to `post_path` (a path with no route or one without checks),
// and `get_path` answers `get_status` when all is well.
struct HostileCase {
  std::string name;
  std::string request;
  int status;     // status of the (first) answer
  bool closes;    // the server closes the connection after it
};

inline std::vector<HostileCase> HostileRequests(const std::string& get_path, int get_status,
                                                const std::string& post_path) {
  const std::string big(65534, 'v');
  const std::string post = "POST " + post_path + " HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  return {
      {"field value of 65,534 bytes", "GET " + get_path + " HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431,
       true},
      {"field name of 65,534 bytes", "GET " + get_path + " HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", 431, true},
      {"trailer field of 70 KB", chunked + "2\r\nhi\r\n0\r\nX-Trail: " + std::string(70000, 't') + "\r\n\r\n", 431,
       true},
      {"transfer coding not ending in chunked", post + "Transfer-Encoding: gzip\r\n\r\nGET " + get_path +
                                                   " HTTP/1.1\r\nHost: x\r\n\r\n",
       400, true},
      {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 400, true},
      {"content length with chunked", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       400, true},
      {"absolute-form target", "GET http://x" + get_path + " HTTP/1.1\r\nHost: x\r\n\r\n", get_status, false},
      {"HTTP/1.1 without Host", "GET " + get_path + " HTTP/1.1\r\n\r\n", 400, true},
      {"HTTP/1.0 without Host", "GET " + get_path + " HTTP/1.0\r\n\r\n", get_status, true},
      {"chunk lines ending in a bare LF", chunked.substr(0, chunked.size() - 4) + "\r\n\r\n2\nhi\n0\n\n", 400, true},
      {"chunk size line with a bare LF after CR LF data", chunked + "2\r\nhi\r\n0\n\n", 400, true},
      {"bad chunk size", chunked + "zz\r\nhi\r\n0\r\n\r\n", 400, true},
      {"negative content length", post + "Content-Length: -1\r\n\r\n", 400, true},
      {"two content lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, true},
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", 400, true},
      {"declared body past the limit", post + "Content-Length: 999999999999\r\n\r\n", 413, true},
      {"chunk extension past the body limit", chunked + "1;" + std::string(3 << 20, 'e') + "\r\nx\r\n0\r\n\r\n", 413,
       true},
  };
}

// "HTTP/1.1 431 ..." -> 431; 0 when the text is no status line.
inline int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.rfind("HTTP/1.", 0) != 0) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// Sends each case on a connection of its own and checks the answer; after
// each one a plain request on a new connection must be served, so the
// process is still there.
inline void RunHostileRequests(int port, const std::vector<HostileCase>& cases, const std::string& get_path,
                               int get_status) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawConn conn(port);
      ASSERT_TRUE(conn.ok());
      conn.Send(c.request);
      std::string a = conn.ReadAnswer();
      EXPECT_EQ(StatusOf(a), c.status) << a.substr(0, 80);
      if (c.closes) {
        bool closed = false;
        conn.ReadAll(&closed);
        EXPECT_TRUE(closed);
      }
    }
    RawConn next(port);
    ASSERT_TRUE(next.ok()) << "the server is gone";
    next.Send("GET " + get_path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(StatusOf(next.ReadAnswer()), get_status) << "the server is gone";
  }
}

}  // namespace tarni::utils::http::testing
