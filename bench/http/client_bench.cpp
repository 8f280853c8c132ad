// Client calls per second against a local frame server, with the shared
// transport (connection reuse) and with a connection of its own per call.
//   tarni_http_client_bench [calls] [threads]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/http/record.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

namespace http = tarni::utils::http;
namespace json = tarni::utils::json;
using namespace std::chrono_literals;

// Splits the calls evenly over the threads and returns the rate over the whole run, from before
// the first thread starts until the last one is joined.
static double Run(const std::string& url, int calls, int threads, bool reuse) {
  std::atomic<int> failures{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < calls / threads; ++i) {
        http::CallOptions o{10s, !reuse};
        // The options reach only Perform. CallAPI goes through the shared transport and takes its
        // 10 s limit directly.
        auto r = reuse ? http::CallAPI("GET", url, "", nullptr, 10s) : http::Perform("GET", url, "", {}, o);
        if (!r.ok() || r->status != 200) failures++;
      }
    });
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failures) fprintf(stderr, "%d failed calls\n", failures.load());
  // The division drops a remainder, so the calls really made are counted: 20000 calls on 3 threads
  // are 6666 each, 19998 in all.
  return (calls / threads) * threads / s;
}

int main(int argc, char** argv) {
  int calls = argc > 1 ? atoi(argv[1]) : 20000;
  int threads = argc > 2 ? atoi(argv[2]) : 1;
  tarni::utils::log::SetLevel(tarni::utils::log::kWarning);
  http::Router r;
  r.GET("/task", {[](http::Context& c) { c.Json(200, json::Encode(tarni::bench::TaskRsp{})); }});
  // Port 0 lets the system pick a free port, so the URL can be built only after Start has
  // succeeded.
  http::Server s(std::move(r), {.addr = "127.0.0.1:0", .io_threads = 4, .workers = 8});
  if (!s.Start().ok()) return 1;
  std::string url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/task";
  double reuse = Run(url, calls, threads, true);
  // Read before the second run, whose calls open connections of their own and would swell the
  // count.
  uint64_t acc_reuse = s.AcceptedConnections();
  // A quarter of the calls, 5000 by default, is enough here because rates are compared, not
  // durations.
  double fresh = Run(url, calls / 4, threads, false);
  printf("client calls/s (%d thread%s): shared transport %.0f (%llu connections), own connection per call %.0f, ratio %.1f\n",
         threads, threads == 1 ? "" : "s", reuse, static_cast<unsigned long long>(acc_reuse), fresh, reuse / fresh);
  s.Stop();
  return 0;
}
