// ubexcp: put or get one file against a passive endpoint.
//   ubexcp put|get HOST PORT NAME [options]
//   -d DIR       local folder of the file (default .)
//   -b BACKEND   0 UDP (default), 1 websocket
//   -r BITS      highest bit rate, bits per second (option 0; above 2147483647
//                its 64-bit form)
//   -s BITS      starting bit rate, bits per second (option 1, likewise)
//   -e TYPE      cipher type 0..5 (option 6)
//   -m MTU       transport unit (option 7)
//   -a           send the authorisation digest of NAME (option 8)
//   -i DEV       add a network interface (repeatable; UDP only)
//   -z SIZE      put from the dummy storage with SIZE bytes (no file)
//   -v LEVEL     library log level 0..4
// Prints one line "ok bytes=.. traffic=.. seconds=.. mbit=.." or "error CODE".
// traffic is the payload bytes the sender put on the wire, repeats included:
// a put counts its own; a get over UDP reads the sender's data packets from
// their numbering (a block each, so the short last block counts whole) and
// adds arrived=.. (the payload bytes that reached it); over websockets a get
// counts what arrived, and says so (traffic_counted=arrived).
// SIGINT and SIGTERM stop the transfer the way the library's stop does: a
// get keeps its resume file for the next run. The line is then "error -490
// signal N" and the exit status 128 + N. A signal that comes before the
// transfer starts ends the run there, without a handshake; a second signal
// ends a run whose stop hangs at once (no resume file is written then).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ubex/storage.h"
#include "ubex/ubex.h"

namespace {

// The handle a signal stops; cleared (under the lock) before it is closed.
std::mutex g_handleMu;
UbexHandle g_handle = nullptr;
std::atomic<int> g_signal{0};
sigset_t g_stopSignals;

// SIGINT and SIGTERM stay blocked in every thread (the library's threads,
// started later, inherit the mask): until the transfer starts they wait as
// pending, afterwards a thread of their own takes them.
void BlockStopSignals() {
  sigemptyset(&g_stopSignals);
  sigaddset(&g_stopSignals, SIGINT);
  sigaddset(&g_stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
}

// A stop signal that came before the transfer starts, or 0.
int TakePendingStopSignal() {
  const timespec zero{0, 0};
  const int sig = sigtimedwait(&g_stopSignals, nullptr, &zero);
  return sig > 0 ? sig : 0;
}

void PrintStopped(int sig) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "error %d signal %d\n", UBEX_ERR_STOPPED, sig);
  if (n > 0) (void)!::write(1, line, size_t(n));
}

// The first signal stops the transfer; a second one ends the process at
// once, whatever the stop still waits for.
void WatchStopSignals() {
  std::thread([] {
    for (;;) {
      int sig = 0;
      if (sigwait(&g_stopSignals, &sig) != 0) continue;
      if (g_signal.exchange(sig) != 0) {
        // Nothing else has been printed yet (the result line comes last):
        // no wait for the standard output's lock.
        PrintStopped(sig);
        ::_exit(128 + sig);
      }
      std::lock_guard<std::mutex> g(g_handleMu);
      if (g_handle) ubex_stopGetFile(g_handle);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  BlockStopSignals();
  if (argc < 5) {
    std::fprintf(stderr, "usage: ubexcp put|get HOST PORT NAME [-d DIR] [-b BACKEND] [-r BITS] [-s BITS] [-e TYPE] [-m MTU] [-a] [-i DEV] [-z SIZE] [-v LEVEL]\n");
    return 2;
  }
  const std::string op = argv[1];
  const char* host = argv[2];
  const int port = std::atoi(argv[3]);
  const char* name = argv[4];
  std::string dir = ".";
  int backend = 0, enc = -1, mtu = 0, level = 1;
  long long maxBits = 0, startBits = 0, dummy = -1;
  bool auth = false;
  std::vector<std::string> devs;
  for (int i = 5; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-d") dir = next();
    else if (a == "-b") backend = std::atoi(next());
    else if (a == "-r") maxBits = std::atoll(next());
    else if (a == "-s") startBits = std::atoll(next());
    else if (a == "-e") enc = std::atoi(next());
    else if (a == "-m") mtu = std::atoi(next());
    else if (a == "-a") auth = true;
    else if (a == "-i") devs.push_back(next());
    else if (a == "-z") dummy = std::atoll(next());
    else if (a == "-v") level = std::atoi(next());
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if ((op != "put" && op != "get") || port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  ubex_global_init();
  ubex_setLogLevel(level);
  StorageOps* st;
  if (dummy >= 0) {
    st = dummy_storage_new(dummy);
  } else {
    StdStorageInfo info{};
    std::snprintf(info.path, sizeof info.path, "%s", dir.c_str());
    st = std_storage_new(&info);
  }
  UbexHandle h = ubex_open(0, static_cast<UBEX_BACKEND_TYPE>(backend));
  if (!h || !st) {
    std::printf("error open\n");
    return 1;
  }
  // Every option asked for must take: a transfer that silently ran with
  // another rate, cipher or without its authorisation would mislead.
  std::string failed;
  auto check = [&](int rc, const char* what) {
    if (rc != 0 && failed.empty()) failed = std::string(what) + ": " + std::to_string(rc);
  };
  check(ubex_setCallbacks(h, st), "storage");
  auto setRate = [&](int opt, long long bits, const char* what) {
    if (bits > 0) check(ubex_setRateOpt(h, opt, bits), what);
  };
  setRate(UBEX_OPT_MAX_RATE, maxBits, "option 0");
  setRate(UBEX_OPT_CUR_RATE, startBits, "option 1");
  if (enc >= 0) check(ubex_setOpt(h, UBEX_OPT_ENCRYPT, &enc, 4), "option 6");
  if (mtu > 0) check(ubex_setOpt(h, UBEX_OPT_MTU, &mtu, 4), "option 7");
  if (auth) {
    UbexAuthData ad{};
    char digest[41];
    check(ubex_gen_auth(name, digest), "digest");
    std::memcpy(ad.data, digest, 40);
    ad.len = 40;
    check(ubex_setOpt(h, UBEX_OPT_AUTH_DATA, &ad, sizeof ad), "option 8");
  }
  for (const auto& d : devs) check(ubex_addInterface(h, d.c_str()), ("interface " + d).c_str());
  if (!failed.empty()) {
    ubex_close(h);
    if (dummy >= 0) dummy_storage_free(st);
    else std_storage_free(st);
    std::printf("error %s\n", failed.c_str());
    return 1;
  }
  if (const int sig = TakePendingStopSignal()) {
    ubex_close(h);
    if (dummy >= 0) dummy_storage_free(st);
    else std_storage_free(st);
    std::fflush(stdout);
    PrintStopped(sig);
    return 128 + sig;
  }
  {
    std::lock_guard<std::mutex> g(g_handleMu);
    g_handle = h;
  }
  WatchStopSignals();
  const auto t0 = std::chrono::steady_clock::now();
  int rc = op == "put" ? ubex_putFile(h, host, uint16_t(port), name, 0, dummy > 0 ? dummy : 0)
                       : ubex_getFile(h, host, uint16_t(port), name);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  UbexStat stat{};
  const int statRc = ubex_getOpt(h, UBEX_OPT_STAT, &stat, sizeof stat);
  int32_t blockSize = 0;
  (void)ubex_getOpt(h, UBEX_OPT_BLOCK_SIZE, &blockSize, sizeof blockSize);
  {
    std::lock_guard<std::mutex> g(g_handleMu);
    g_handle = nullptr;
  }
  // A get's library threads end with the transfer, its resume file written.
  ubex_close(h);
  if (dummy >= 0) dummy_storage_free(st);
  else std_storage_free(st);
  if (const int sig = g_signal.load(); sig != 0 && rc != 0) {
    std::printf("error %d signal %d\n", rc, sig);
    std::fflush(stdout);
    return 128 + sig;
  }
  if (rc != 0) {
    std::printf("error %d\n", rc);
    return 1;
  }
  if (statRc != 0) {
    std::printf("error statistics %d\n", statRc);
    return 1;
  }
  char traffic[96];
  if (op == "put") {
    std::snprintf(traffic, sizeof traffic, "traffic=%lld", (long long)stat.totalTraffic);
  } else if (stat.totalPack > 0 && blockSize > 0) {
    std::snprintf(traffic, sizeof traffic, "traffic=%lld arrived=%lld",
                  (long long)(stat.totalPack * blockSize), (long long)stat.totalTraffic);
  } else {
    std::snprintf(traffic, sizeof traffic, "traffic=%lld traffic_counted=arrived", (long long)stat.totalTraffic);
  }
  std::printf("ok bytes=%lld %s seconds=%.3f mbit=%.1f\n", (long long)stat.totalBytes, traffic, secs,
              secs > 0 ? double(stat.totalBytes) * 8 / secs / 1e6 : 0.0);
  return 0;
}
