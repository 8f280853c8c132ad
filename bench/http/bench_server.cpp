// Benchmark server: GET /task answers a small JSON record, encoded per
// request, through the full frame (router, request log off, recovery).
// GET /guarded/task answers the same behind a head check (the service key
// "bench" in x-tarni-service-key), and POST /guarded/echo answers its body's
// length behind it (a body takes its share of the body budget). GET
// /blocked answers the record after 2 ms asleep, like a handler waiting on
// a database.
//   tarni_http_bench_server <port> <io_threads> <workers> [record-file]
// workers 0 runs the handler on the I/O threads. With a record file the
// encoded record is written there (the static file nginx serves) and the
// program exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/http/record.h"
#include "utils/utils/http/server.h"
#include "utils/utils/log/log.h"

namespace http = tarni::utils::http;
namespace json = tarni::utils::json;

int main(int argc, char** argv) {
  if (argc >= 5) {
    std::ofstream(argv[4], std::ios::binary) << json::Encode(tarni::bench::TaskRsp{});
    return 0;
  }
  if (argc < 4) {
    fprintf(stderr, "usage: %s <port> <io_threads> <workers> [record-file]\n", argv[0]);
    return 2;
  }
  tarni::utils::log::SetLevel(tarni::utils::log::kWarning);
  http::Router r;
  r.Use(http::Recovery());
  r.GET("/task", {[](http::Context& c) { c.Json(200, json::Encode(tarni::bench::TaskRsp{})); }});
  r.GET("/blocked", {[](http::Context& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.Json(200, json::Encode(tarni::bench::TaskRsp{}));
  }});
  auto guarded = r.Group("/guarded", {http::RequireServiceKey("bench")});
  guarded.GET("/task", {[](http::Context& c) { c.Json(200, json::Encode(tarni::bench::TaskRsp{})); }});
  guarded.POST("/echo", {[](http::Context& c) { c.Json(200, std::to_string(c.req.body.size())); }});
  http::ServerOptions o;
  o.addr = std::string("127.0.0.1:") + argv[1];
  o.io_threads = atoi(argv[2]);
  o.workers = atoi(argv[3]);
  o.handle_signals = true;
  http::Server s(std::move(r), o);
  if (auto st = s.ListenAndServe(); !st.ok()) {
    fprintf(stderr, "%s\n", st.error().ToString().c_str());
    return 1;
  }
  return 0;
}
