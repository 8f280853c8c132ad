// Cost of a log line: filtered out, to standard error (/dev/null here), and
// to a UDP syslog receiver, with a plain send of the same datagram for scale.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "utils/utils/log/log.h"

using namespace tarni::utils::log;

namespace {

// A UDP receiver that drains everything it gets on a thread of its own.
struct Sink {
  int fd = -1;
  std::string addr;
  sockaddr_in sa{};
  std::atomic<bool> stop{false};
  std::thread t;
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    t = std::thread([this] {
      char buf[4096];
      while (!stop) ::recv(fd, buf, sizeof buf, 0);
    });
  }
  ~Sink() {
    stop = true;
    t.join();
    ::close(fd);
  }
};

void BM_FilteredStream(benchmark::State& st) {
  SetLevel(kError);
  int n = 0;
  for (auto _ : st) {
    TLOG_DEBUG << "value " << n << " of " << st.iterations();
    ++n;
  }
  SetLevel(kDebug);
}
BENCHMARK(BM_FilteredStream);

void BM_FilteredPrintf(benchmark::State& st) {
  SetLevel(kError);
  int n = 0;
  for (auto _ : st) {
    TLOGF_DEBUG("value %d of %s", n, "x");
    ++n;
  }
  SetLevel(kDebug);
}
BENCHMARK(BM_FilteredPrintf);

void BM_StderrLine(benchmark::State& st) {
  int saved = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  Logger lg(kDebug, {NewLogMux()});
  int n = 0;
  for (auto _ : st) lg.Outputf(kInfo, {__FILE__, __LINE__}, "value %d of %s", n++, "some text of a usual length");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(devnull);
}
BENCHMARK(BM_StderrLine);

void BM_SyslogUdp(benchmark::State& st) {
  Sink sink;
  bool async = st.range(0) != 0;
  auto mux = NewSyslogMux("udp", sink.addr, 19 << 3, "bench", async, 100);
  Logger lg(kDebug, {mux});
  int n = 0;
  for (auto _ : st) lg.Outputf(kInfo, {__FILE__, __LINE__}, "value %d of %s", n++, "some text of a usual length");
  mux->Flush();
}
BENCHMARK(BM_SyslogUdp)->Arg(0)->Arg(1)->UseRealTime();

// The floor of a synchronous syslog line: one send of a datagram of the
// same size on a connected socket.
void BM_RawUdpSend(benchmark::State& st) {
  Sink sink;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sink.sa), sizeof sink.sa);
  std::string msg = "<context>Dec 27 13:47:31 host bench[12345]: bench_log.cpp:99: value 12345 of some text of a usual length\n";
  for (auto _ : st) ::send(fd, msg.data(), msg.size(), 0);
  ::close(fd);
}
BENCHMARK(BM_RawUdpSend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
