#pragma once
// Loopback stand-ins for the services the administration layer calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarni::admin::testing {

// A loopback HTTP server standing in for a peer: answers each request with
// the reply its responder builds (by default one canned reply) and keeps
// every request it received, in order.
class Recorder {
 public:
  // The raw reply to one raw request.
  using Responder = std::function<std::string(const std::string& request)>;
  static std::string Reply(int status, const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  Recorder(int status, std::string body, std::string type = "application/json")
      : Recorder([reply = Reply(status, body, type)](const std::string&) { return reply; }) {}
  explicit Recorder(Responder responder) : responder_(std::move(responder)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Recorder() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last() {
    std::lock_guard<std::mutex> g(mu_);
    return all_.empty() ? "" : all_.back();
  }
  // The request lines ("DELETE /path HTTP/1.1") of every request so far.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& r : all_) out.push_back(r.substr(0, r.find("\r\n")));
    return out;
  }
  // The request head (request line and headers) and body of the last request.
  std::string line() {
    auto t = last();
    return t.substr(0, t.find("\r\n"));
  }
  std::string body() {
    auto t = last();
    auto p = t.find("\r\n\r\n");
    return p == std::string::npos ? "" : t.substr(p + 4);
  }
  bool has_header(const std::string& h) {
    auto t = last();
    auto head = t.substr(0, t.find("\r\n\r\n"));
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string want;
    for (char c : h) want += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\n" + want + "\r\n") != std::string::npos;
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[8192];
      for (;;) {
        auto head_end = req.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          size_t want = 0;
          std::string lower;
          for (char ch : req.substr(0, head_end)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (auto p = lower.find("content-length: "); p != std::string::npos) want = std::stoul(lower.substr(p + 16));
          if (req.size() >= head_end + 4 + want) break;
        }
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        all_.push_back(req);
      }
      const std::string reply = responder_(req);
      (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  Responder responder_;
  std::mutex mu_;
  std::vector<std::string> all_;
  std::thread thread_;
};

}  // namespace tarni::admin::testing
