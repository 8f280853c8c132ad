// The node's task-state reporter and its API under load, in one process:
// a stand-in zone over HTTP on 127.0.0.1 answers every state post with null
// (all accepted); the reporter posts through the real zone client.
//
// 1. Reporter throughput: N running tasks (10, 100, 500) each report one
//    state per second (the statistics tick of a connection) and the 5 s
//    summary reports them all again; for 10 s the states posted per second
//    are counted and set next to the ceiling of 20 states per 500 ms.
// 2. /upload latency: with 500 tasks reporting as above, 8 client threads
//    create upload tasks (and stop each one again, not timed) over the real
//    HTTP server; DELETE /packages/:id, a route that does nothing, is timed
//    alongside as the frame's own cost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "node/api/api.h"
#include "node/service/client.h"
#include "node/service/tasks.h"
#include "wire/transfer/records.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"
#include "utils/utils/json/json.h"
#include "utils/utils/log/log.h"

namespace http = tarni::utils::http;
namespace svc = tarni::node::service;
namespace msg = tarni::transfer::msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Zone {
  std::atomic<uint64_t> states{0};
  std::unique_ptr<http::Server> srv;
  Zone() {
    http::Router r;
    r.POST("/zone/api/v1/nodes/tasks/state", {[this](http::Context& c) {
      std::vector<msg::TaskState> v;
      (void)tarni::utils::json::Decode(c.req.body, v);
      states += v.size();
      c.Json(200, "null");
    }});
    srv = std::make_unique<http::Server>(std::move(r), http::ServerOptions{.addr = "127.0.0.1:0"});
    if (!srv->Start().ok()) std::abort();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(srv->Port()); }
};

std::string Hex(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "%024x", i);
  return b;
}

// N tasks with a segment in transfer, each reporting once a second.
struct Load {
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  Load(svc::TaskManage& m, int n) {
    for (int i = 0; i < n; ++i) {
      msg::BaseTask b;
      b.task_id = Hex(1'000'000 + i);
      b.file.id = Hex(2'000'000 + i);
      auto t = std::make_shared<svc::Task>(b, svc::kOpUpload);
      msg::TaskState s;
      s.task_id = b.task_id;
      s.file_id = b.file.id;
      s.segment_id = b.file.id + "-1";
      s.state = 1;
      t->SetCurrentState(s);
      m.AddTask(t);
    }
    // One ticker thread per 50 tasks, spreading their ticks over the second.
    for (int g = 0; g < (n + 49) / 50; ++g)
      ts.emplace_back([this, &m, g, n] {
        int lo = g * 50, hi = std::min(n, lo + 50);
        auto next = Clock::now();
        while (!stop) {
          for (int i = lo; i < hi && !stop; ++i) {
            msg::TaskState s;
            s.task_id = Hex(1'000'000 + i);
            s.segment_id = Hex(2'000'000 + i) + "-1";
            s.state = 1;
            m.Report({s});
            next += std::chrono::microseconds(1'000'000 / (hi - lo));
            std::this_thread::sleep_until(next);
          }
        }
      });
  }
  ~Load() {
    stop = true;
    for (auto& t : ts) t.join();
  }
};

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * v.size()))];
}

}  // namespace

int main() {
  tarni::utils::log::SetLevel(3);
  Zone zone;
  svc::ClientOptions co;
  co.zone_url = zone.Url();
  svc::Client client(co);
  std::printf("reporter throughput (states posted per second, 10 s per row)\n");
  std::printf("| running tasks | offered states/s | posted states/s | ceiling 40/s ratio | backlog at end | dropped |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (int n : {10, 100, 500}) {
    svc::TaskManage mng([&](const auto& s) { return client.ReportTaskStates(s); });
    mng.Serve(5s);
    uint64_t before = zone.states.load();
    {
      Load load(mng, n);
      std::this_thread::sleep_for(10s);
    }
    uint64_t posted = zone.states.load() - before;
    double rate = posted / 10.0;
    std::printf("| %d | %.0f | %.1f | %.2f | %zu | %llu |\n", n, n * 1.2, rate, rate / 40.0, mng.reporter().Backlog(),
                (unsigned long long)mng.reporter().Stats().dropped_states);
    std::fflush(stdout);
  }

  // /upload latency with 500 tasks reporting.
  svc::TaskManage mng([&](const auto& s) { return client.ReportTaskStates(s); });
  svc::StorageMng storages;
  auto entry = svc::FileSystemEntry::New("local", "fs", "/tmp", 1);
  if (!entry.ok()) return 1;
  storages.Add(*entry);
  svc::TasksOptions to;
  to.ports = std::make_shared<svc::PortPool>(svc::RandomPortScheduler::New(20000, 29999),
                                             svc::RandomPortScheduler::New(20000, 29999),
                                             std::make_shared<svc::PortCheckByListen>());
  to.storages = &storages;
  to.mng = &mng;
  to.auto_iptables = false;
  svc::TransferTasks tasks(to);
  const tarni::zone::msg::NodeCallIdentity me{"aaaaaaaaaaaaaaaaaaaaaaaa", "5f1a2b3c4d5e6f7a8b9c0d1e",
                                              tarni::zone::msg::NodePasswordDigest("bench-pw")};
  http::Server srv(tarni::node::api::BuildRouter({[me] { return me; }, &mng, &tasks, false, false}),
                   http::ServerOptions{.addr = "127.0.0.1:0"});
  if (!srv.Start().ok()) return 1;
  std::string base = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/node/api/v1";
  Load load(mng, 500);
  std::vector<std::vector<double>> up(8), noop(8);
  std::atomic<int> failures{0};
  auto end = Clock::now() + 5s;
  std::vector<std::thread> ts;
  for (int w = 0; w < 8; ++w)
    ts.emplace_back([&, w] {
      http::CallOptions o;
      o.timeout = 10s;
      std::vector<std::pair<std::string, std::string>> h{
          {"Authorization", "Bearer " + *tarni::zone::msg::NodeCallToken(me.zone_id, me.node_id, me.password_digest)}};
      for (int i = 0; Clock::now() < end; ++i) {
        msg::UploadReq r;
        r.task_id = Hex(w * 1'000'000 + i);
        r.file.id = Hex(50'000'000 + w * 1'000'000 + i);
        r.segments = {r.file.id + "-1"};
        r.size = 1000;
        std::string body = tarni::utils::json::Encode(r);
        auto t0 = Clock::now();
        auto a = http::Perform("POST", base + "/upload", body, h, o);
        auto t1 = Clock::now();
        if (!a.ok() || a->status != 200) {
          ++failures;
          continue;
        }
        up[w].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        (void)http::Perform("POST", base + "/tasks/stop", "[\"" + r.task_id + "\"]", h, o);
        auto t2 = Clock::now();
        (void)http::Perform("DELETE", base + "/packages/x", "", h, o);
        noop[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
      }
    });
  for (auto& t : ts) t.join();
  std::vector<double> all_up, all_noop;
  for (int w = 0; w < 8; ++w) {
    all_up.insert(all_up.end(), up[w].begin(), up[w].end());
    all_noop.insert(all_noop.end(), noop[w].begin(), noop[w].end());
  }
  std::printf("\n/upload latency, 500 tasks reporting, 8 client threads, 5 s\n");
  std::printf("| route | requests | p50 ms | p99 ms | p99 ratio to the no-op route |\n|---|---|---|---|---|\n");
  std::printf("| POST /upload | %zu | %.3f | %.3f | %.2f |\n", all_up.size(), Pct(all_up, 0.5), Pct(all_up, 0.99),
              Pct(all_up, 0.99) / std::max(1e-9, Pct(all_noop, 0.99)));
  std::printf("| DELETE /packages/:id | %zu | %.3f | %.3f | 1.00 |\n", all_noop.size(), Pct(all_noop, 0.5),
              Pct(all_noop, 0.99));
  std::printf("failed uploads: %d\n", failures.load());
  srv.Stop();
  return 0;
}
