// Router matching without sockets: a console-sized route table (static
// routes, ":name" parameters sharing prefixes under different names, a
// final "*rest"), one request at a time through Router::Serve.
//   tarni_http_router_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "utils/utils/http/server.h"

namespace http = tarni::utils::http;

namespace {

// Builds 64 routes: ten resources with six routes each, two nested zone routes, one static path
// and one wildcard.
http::Router MakeRouter() {
  http::Router r;
  // Does nothing but pass the request on, so the figures include the step through a middleware
  // chain without any work in it.
  r.Use([](http::Context& c) { c.Next(); });
  auto ok = http::HandlersChain{[](http::Context& c) { c.Status(204); }};
  auto echo = http::HandlersChain{[](http::Context& c) {
    // One chain serves routes with different parameter names, so it asks for all three, whether
    // the matched route has them or not. DoNotOptimize keeps the compiler from dropping the
    // lookups.
    benchmark::DoNotOptimize(c.req.Param("zone_id").size() + c.req.Param("node_id").size() + c.req.Param("id").size());
    c.Status(204);
  }};
  auto g = r.Group("/admin/api/v1");
  for (const char* res : {"users", "zones", "workspaces", "packages", "files", "companies", "security_groups",
                          "export_tasks", "delete_tasks", "administrators"}) {
    std::string base = std::string("/tarni/") + res;
    g.GET(base, ok);
    g.POST(base, ok);
    g.GET(base + "/:id", echo);
    g.PUT(base + "/:id", echo);
    g.DELETE(base + "/:id", echo);
    g.GET(base + "/:id/members", echo);
  }
  // The loop has already registered "/:id" in the place where ":zone_id" stands here, so the
  // router has to keep two names for one position.
  g.GET("/tarni/zones/:zone_id/nodes/:node_id", echo);
  g.PUT("/tarni/zones/:zone_id/nodes/:node_id", echo);
  r.GET("/task", ok);
  r.GET("/static/*path", ok);
  return r;
}

// The router is built once, outside the timed loop. The request and response objects are reused,
// and setting the method and path is part of each timed pass.
void Serve(benchmark::State& state, const char* method, const char* path) {
  http::Router r = MakeRouter();
  http::Request req;
  http::Response rsp;
  for (auto _ : state) {
    req.method = method;
    req.path = path;
    r.Serve(req, rsp);
    benchmark::DoNotOptimize(rsp.status);
  }
}

}  // namespace

BENCHMARK_CAPTURE(Serve, static_task, "GET", "/task");
BENCHMARK_CAPTURE(Serve, one_param, "GET", "/admin/api/v1/tarni/users/5f0c1e2d3a4b5c6d7e8f9a0b");
BENCHMARK_CAPTURE(Serve, two_params_shared_prefix, "PUT",
                  "/admin/api/v1/tarni/zones/5f0c1e2d3a4b5c6d7e8f9a0b/nodes/6a1b2c3d4e5f6a7b8c9d0e1f");
BENCHMARK_CAPTURE(Serve, wildcard, "GET", "/static/css/app/main.css");
// No resource is called "nothing", so this measures a lookup that fails after the shared prefix
// has matched.
BENCHMARK_CAPTURE(Serve, no_route, "GET", "/admin/api/v1/tarni/nothing/here");

BENCHMARK_MAIN();
