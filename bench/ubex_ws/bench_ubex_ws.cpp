// One end of a websocket transfer of Ubex for the loopback benchmark.
//   bench_ubex_ws server PORT SIZE [COUNT]   serves COUNT transfers (default 1)
//   bench_ubex_ws put|get PORT SIZE          one transfer against 127.0.0.1
// Both ends use a storage that keeps nothing: reads hand back the buffer as
// it is and writes are dropped, so the figures are those of the protocol,
// the websocket library and the sockets. A client prints one line:
//   op=put bytes=N secs=S mbit=M
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ubex/ubex.h"

namespace {

int64_t g_size = 0;

// A null storage: every data object exists with the benchmark's size; the
// resume files (names starting with '.') never exist.
bool IsResumeFile(const char* name) {
  const char* base = std::strrchr(name, '/');
  base = base != nullptr ? base + 1 : name;
  return base[0] == '.';
}
int NCreate(const char*, int64_t, int, void*) { return 0; }
int NDelete(const char*, int, void*) { return 0; }
int NStat(const char* name, int, int64_t* size, void*) {
  if (IsResumeFile(name)) return -1;
  *size = g_size;
  return 0;
}
char g_handle[] = "null";
void* NOpen(const char* name, int, void*) { return IsResumeFile(name) ? nullptr : g_handle; }
int NClose(void*, void*) { return 0; }
int64_t NRead(void*, void*, int64_t len, void*) { return len; }
int64_t NWrite(void*, const void*, int64_t len, void*) { return len; }
int NSeek(void*, int64_t, int, void*) { return 0; }
int64_t NReadAt(void*, int64_t, void*, int64_t len, void*) { return len; }
int64_t NWriteAt(void*, int64_t, const void*, int64_t len, void*) { return len; }

StorageOps NullStorage() {
  StorageOps ops{};
  ops.Create = NCreate;
  ops.Delete = NDelete;
  ops.Stat = NStat;
  ops.Open = NOpen;
  ops.Close = NClose;
  ops.Read = NRead;
  ops.Write = NWrite;
  ops.Seek = NSeek;
  ops.ReadAt = NReadAt;
  ops.WriteAt = NWriteAt;
  return ops;
}

int Usage() {
  std::fprintf(stderr, "usage: bench_ubex_ws server PORT SIZE [COUNT] | put|get PORT SIZE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  g_size = std::strtoll(argv[3], nullptr, 10);
  if (port <= 0 || port > 65535 || g_size <= 0) return Usage();
  ubex_global_init();
  StorageOps ops = NullStorage();
  if (mode == "server") {
    int count = argc > 4 ? std::atoi(argv[4]) : 1;
    UbexHandle srv = ubex_open(1, UBEX_BACKEND_WS);
    ubex_setCallbacks(srv, &ops);
    ubex_bind(srv, "127.0.0.1", static_cast<uint16_t>(port));
    if (ubex_listen(srv, 16) != 0) {
      std::fprintf(stderr, "listen failed\n");
      return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (int done = 0; done < count;) {
      UbexHandle t = ubex_accept(srv, 1000000);
      if (t == nullptr) continue;
      int ev = ubex_wait(t);
      ubex_close(t);
      if (ev != EVT_COMPLETE) std::fprintf(stderr, "transfer ended with event %d\n", ev);
      ++done;
    }
    ubex_close(srv);
    return 0;
  }
  if (mode != "put" && mode != "get") return Usage();
  UbexHandle c = ubex_open(0, UBEX_BACKEND_WS);
  ubex_setCallbacks(c, &ops);
  auto t0 = std::chrono::steady_clock::now();
  int r = mode == "put" ? ubex_putFile(c, "127.0.0.1", static_cast<uint16_t>(port), "bench-1", 0, 0)
                        : ubex_getFile(c, "127.0.0.1", static_cast<uint16_t>(port), "bench-1");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  UbexStat st{};
  ubex_getOpt(c, UBEX_OPT_STAT, &st, sizeof(st));
  ubex_close(c);
  if (r != 0) {
    std::fprintf(stderr, "%s failed: %d\n", mode.c_str(), r);
    return 1;
  }
  std::printf("op=%s bytes=%lld secs=%.3f mbit=%.1f\n", mode.c_str(),
              static_cast<long long>(st.totalPayload), secs, st.totalPayload * 8.0 / secs / 1e6);
  return 0;
}
