// What a server holds for many large bodies at once, and what it keeps after
// they ended: N clients send a body of B bytes each at the same moment to a
// route of a running program; the program's VmRSS before, its VmHWM during
// and its VmRSS a few seconds after the last answer are printed, with the
// answers' statuses.
//   tarni_http_body_bench --port P --pid PID --path PATH [--header "K: V"]...
//                         [--clients 1000] [--bytes 1048576] [--settle 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

long StatusKb(const std::string& pid, const std::string& key) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// One client: the head, the body, the status of the answer (0: none).
int Send(int port, const std::string& head, size_t bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::string block(64 << 10, ' ');
  block[0] = '[';
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (size_t sent = 0; ok && sent < bytes;) {
    size_t n = std::min(block.size(), bytes - sent);
    if (sent + n == bytes) block[n - 1] = ']';  // a valid JSON list of nothing
    ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
    block[0] = ' ';
  }
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n < 12) return 0;
  return std::atoi(std::string(buf + 9, 3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> headers;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--header") headers.push_back(argv[i + 1]);
    else opt[argv[i]] = argv[i + 1];
  }
  if (!opt.count("--port") || !opt.count("--pid") || !opt.count("--path")) {
    std::fprintf(stderr, "usage: %s --port P --pid PID --path PATH [--header \"K: V\"]... [--clients N] "
                         "[--bytes B] [--settle S]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(opt["--port"].c_str());
  const std::string pid = opt["--pid"];
  const int clients = opt.count("--clients") ? std::atoi(opt["--clients"].c_str()) : 1000;
  const size_t bytes = opt.count("--bytes") ? std::strtoull(opt["--bytes"].c_str(), nullptr, 10) : (1u << 20);
  const int settle = opt.count("--settle") ? std::atoi(opt["--settle"].c_str()) : 3;
  std::string head = "POST " + opt["--path"] + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  head += "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";

  const long before = StatusKb(pid, "VmRSS");
  std::mutex mu;
  std::map<int, int> statuses;
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      int st = Send(port, head, bytes);
      std::lock_guard<std::mutex> l(mu);
      ++statuses[st];
    });
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = StatusKb(pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long after = StatusKb(pid, "VmRSS");
  std::printf("%d clients x %zu bytes to %s in %.2f s: VmRSS before %ld MiB, VmHWM %ld MiB, VmRSS %d s after %ld MiB;",
              clients, bytes, opt["--path"].c_str(), secs, before >> 10, peak >> 10, settle, after >> 10);
  for (auto [st, n] : statuses) std::printf(" %d x%d", st, n);
  std::printf("\n");
  return 0;
}
