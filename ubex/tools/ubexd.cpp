// ubexd: a small passive endpoint for tests and benchmarks. Serves every
// connection (put and get) from one folder until SIGTERM or SIGINT.
//   ubexd PORT [-d DIR] [-b BACKEND] [-r BITS] [-z SIZE] [-a] [-n COUNT] [-v LEVEL]
//   -z SIZE  dummy storage of SIZE bytes instead of the folder
//   -a       require the authorisation digest of the transfer name
//   -n COUNT exit after COUNT connections
// Prints "listening PORT" once ready and "done NAME EVENT BYTES" per connection.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ubex/storage.h"
#include "ubex/ubex.h"

static volatile std::sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

// Accepts the 40-character digest of the transfer name, alone or followed
// by one zero byte, as the node does.
static int CheckDigest(UbexHandle h, const void* data, int len) {
  char name[256];
  if (!data || ubex_getName(h, name, sizeof name) != 0) return 1;
  char want[41];
  if (ubex_gen_auth(name, want) != 0) return 1;
  const auto* d = static_cast<const unsigned char*>(data);
  if (len != 40 && !(len == 41 && d[40] == 0)) return 1;
  return std::memcmp(d, want, 40) == 0 ? 0 : 1;
}

// Reports a failed library call; true when it succeeded.
static bool Check(int rc, const char* what) {
  if (rc == 0) return true;
  std::fprintf(stderr, "%s failed: %d\n", what, rc);
  return false;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ubexd PORT [-d DIR] [-b BACKEND] [-r BITS] [-z SIZE] [-a] [-n COUNT] [-v LEVEL]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::string dir = ".";
  int backend = 0, level = 1, count = -1;
  long long maxBits = 0, dummy = -1;
  bool auth = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) std::exit(2);
      return argv[++i];
    };
    if (a == "-d") dir = next();
    else if (a == "-b") backend = std::atoi(next());
    else if (a == "-r") maxBits = std::atoll(next());
    else if (a == "-z") dummy = std::atoll(next());
    else if (a == "-a") auth = true;
    else if (a == "-n") count = std::atoi(next());
    else if (a == "-v") level = std::atoi(next());
    else return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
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
  UbexHandle h = ubex_open(1, static_cast<UBEX_BACKEND_TYPE>(backend));
  if (!h || !st) return 1;
  bool ok = Check(ubex_setCallbacks(h, st), "setting the storage");
  if (ok && maxBits > 0) ok = Check(ubex_setRateOpt(h, UBEX_OPT_MAX_RATE, maxBits), "option 0 (highest bit rate)");
  // The callback travels as the value pointer itself; its length is that
  // of a function pointer.
  if (ok && auth) {
    ok = Check(ubex_setOpt(h, UBEX_OPT_AUTHORIZE, reinterpret_cast<const void*>(&CheckDigest),
                           static_cast<int>(sizeof(UbexAuthorizeFn))),
               "option 9 (authorisation callback)");
  }
  if (!ok) {
    ubex_close(h);
    return 1;
  }
  if (ubex_bind(h, "0.0.0.0", uint16_t(port)) != 0 || ubex_listen(h, 5) != 0) {
    std::fprintf(stderr, "cannot listen on %d\n", port);
    ubex_close(h);
    return 1;
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  while (!g_stop && count != 0) {
    UbexHandle c = ubex_accept(h, 200000);
    if (!c) continue;
    int ev = ubex_wait(c);
    UbexStat s{};
    char name[256] = {};
    if (Check(ubex_getOpt(c, UBEX_OPT_STAT, &s, sizeof s), "reading the statistics") &&
        Check(ubex_getName(c, name, sizeof name), "reading the name")) {
      std::printf("done %s %d %lld\n", name, ev, (long long)s.totalBytes);
    } else {
      std::printf("done ? %d ?\n", ev);
    }
    std::fflush(stdout);
    ubex_close(c);
    if (count > 0) --count;
  }
  ubex_close(h);
  if (dummy >= 0) dummy_storage_free(st);
  else std_storage_free(st);
  return 0;
}
