// The zone's dispatch latency against the number of nodes that carry the
// file's storage (10, 100, 1,000), and the task-state relay: batches of 20
// states from 1,000 nodes through POST /nodes/tasks/state to a stand-in
// transfer service, next to the same batches posted straight to that
// stand-in in the same run.
//
//   eval "$(bash scripts/services.sh env)"; build/bench/zone/tarni_zone_dispatch_bench
//
// The zone's router, registry, storage registry, node choice and reports
// run in this process over the real HTTP server, Redis and MariaDB; one
// stand-in node listens at 127.0.60.1:9008 (every node registers from that
// address) and answers every upload.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/utils/cache/redis.h"
#include "utils/utils/cache/store.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"
#include "utils/utils/jwt/jwt.h"
#include "utils/utils/log/log.h"
#include "zone/api/api.h"
#include "zone/app/services.h"
#include "bench/zone/bench_util.h"
#include "zone/models/models.h"

namespace {

namespace http = tarni::utils::http;
namespace db = tarni::utils::db;
namespace models = tarni::zone::models;
namespace service = tarni::zone::service;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tarni::zone::bench::Env;
using tarni::zone::bench::Pct;

constexpr const char* kZoneId = "5f1a2b3c4d5e6f7a8b9c0d1e";
constexpr const char* kNodeIp = "127.0.60.1";
constexpr int kRelayNodes = 1000;
constexpr int kBatch = 20;
constexpr int kSenders = 16;

http::Result<http::ClientResponse> Send(const std::string& method, const std::string& url, const std::string& body,
                                        const std::vector<std::pair<std::string, std::string>>& headers) {
  http::HeaderMap h;
  for (const auto& [k, v] : headers) h[k].push_back(v);
  h["Content-Type"].push_back("application/json");
  return http::CallAPI(method, url, body, &h, std::chrono::seconds(30));
}

std::string MustPost(const std::string& url, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto r = Send("POST", url, body, headers);
  if (!r.ok() || r->status != 200) {
    std::fprintf(stderr, "call %s failed: %s\n", url.c_str(), r.ok() ? r->body.c_str() : r.error().message.c_str());
    std::exit(1);
  }
  return r->body;
}

struct Zone {
  std::shared_ptr<tarni::utils::cache::RedisPool> redis;
  std::string prefix;
  tarni::zone::app::ZoneServices svc;
  std::unique_ptr<http::Server> srv;
  std::string base;

  Zone(std::shared_ptr<db::Database> d, std::shared_ptr<tarni::utils::cache::RedisPool> r, std::string p)
      : redis(r), prefix(p),
        svc(tarni::zone::app::ServiceOptions{.db = std::move(d),
                                             .redis = std::move(r),
                                             .redis_key_prefix = std::move(p),
                                             .zone = {kZoneId, "bench-key"},
                                             .service_key = "bench-service-key",
                                             .node_register_key = "bench-register-key",
                                             .keepalive_timeout = std::chrono::seconds(3600),
                                             .trusted_proxies = {"127.0.0.1"}}) {
    srv = std::make_unique<http::Server>(tarni::zone::api::BuildRouter(svc.deps), http::ServerOptions{.addr = "127.0.0.1:0"});
    if (auto st = srv->Start(); !st.ok()) {
      std::fprintf(stderr, "zone start: %s\n", st.error().message.c_str());
      std::exit(1);
    }
    base = "http://127.0.0.1:" + std::to_string(srv->Port()) + "/zone/api/v1";
  }
  ~Zone() {
    srv->Stop();
    auto keys = redis->Do({"KEYS", prefix + "*"});
    if (keys.ok())
      for (const auto& k : keys->elements) (void)redis->Do({"DEL", k.str});
  }

  // A node from kNodeIp carrying the share; returns its token.
  std::string AddNode(const std::string& share, uint64_t rx) {
    auto reg = json::parse(MustPost(base + "/nodes/register", R"({"type":"common"})",
                                    {{"X-Forwarded-For", kNodeIp}, {"x-tarni-register-key", "bench-register-key"}}));
    json st = {{"type", "nas"}, {"name", share}, {"total_size", 1 << 30}, {"free_size", 1 << 30},
               {"cache_total_size", 0}, {"cache_used_size", 0}};
    json login = {{"id", reg["node_id"]}, {"password", reg["password"]}, {"storages", json::array({st})},
                  {"interface_addrs", json::array({kNodeIp})}};
    std::string token = json::parse(MustPost(base + "/nodes/login", login.dump()))["Token"];
    json info = {{"rx_bandwidth_usage", rx}, {"storages", json::array({st})}};
    MustPost(base + "/nodes/keepalive", info.dump(), {{"Authorization", "Bearer " + token}});
    return token;
  }
};

std::string McToken() {
  return *tarni::utils::jwt::SignHS256({{"iss", "bench"}, {"aud", kZoneId}},
                                       std::string(tarni::utils::jwt::kDefaultZoneTokenSalt) + "bench-key");
}

void Dispatch(const std::shared_ptr<db::Database>& d, const std::shared_ptr<tarni::utils::cache::RedisPool>& redis) {
  std::printf("dispatch: POST /upload of a file on a nas share carried by N nodes (sequential, p50/p99)\n");
  for (int n : {10, 100, 1000}) {
    Zone z(d, redis, "zdbench:" + std::to_string(::getpid()) + ":" + std::to_string(n) + ":");
    std::string share = "share" + std::to_string(n);
    for (int i = 0; i < n; ++i) z.AddNode(share, static_cast<uint64_t>(i % 97));
    std::string token = McToken();
    json req = {{"task_id", "t"},
                {"file", {{"Id", "f1"}, {"Storage", std::string("nas://") + kZoneId + "/x/" + share + "/a.txt"}}}};
    std::string body = req.dump();
    int rounds = n >= 1000 ? 40 : 200;
    std::vector<double> ms;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto r = Send("POST", z.base + "/upload", body, {{"Authorization", "Bearer " + token}});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r.ok() || r->status != 200) ++failures;
    }
    std::printf("  nodes %5d  p50 %8.2f ms  p99 %8.2f ms  (%d requests, %d failed)\n", n, Pct(ms, 0.5), Pct(ms, 0.99),
                rounds, failures);
    // The nodes' rows stay for the next size; their labels go with the prefix.
    (void)d->Exec("DELETE FROM node");
  }
}

void Relay(const std::shared_ptr<db::Database>& d, const std::shared_ptr<tarni::utils::cache::RedisPool>& redis) {
  // The stand-in transfer service: accepts every state.
  http::Router r;
  std::atomic<long> received{0};
  r.POST("/tarni/api/v1/tasks/state", {[&](http::Context& c) {
           received += static_cast<long>(json::parse(c.req.body).size());
           c.Json(200, "[]");
         }});
  http::Server ts(std::move(r), {.addr = "127.0.0.1:0"});
  if (auto st = ts.Start(); !st.ok()) std::exit(1);
  std::string ts_url = "http://127.0.0.1:" + std::to_string(ts.Port());
  (void)d->Exec("DELETE FROM manage_center");
  if (auto e = d->Exec("INSERT INTO manage_center (codename, url, description) VALUES (?, ?, ?)", {"mc1", ts_url, "bench"});
      !e.ok()) {
    std::fprintf(stderr, "manage_center: %s\n", e.error().message.c_str());
    std::exit(1);
  }
  Zone z(d, redis, "zrbench:" + std::to_string(::getpid()) + ":");
  std::vector<std::string> tokens;
  for (int i = 0; i < kRelayNodes; ++i) tokens.push_back(z.AddNode("relay", 0));
  std::vector<std::string> batches;
  for (int i = 0; i < kRelayNodes; ++i) {
    json b = json::array();
    for (int k = 0; k < kBatch; ++k)
      b.push_back({{"manage_center_codename", "mc1"}, {"task_id", "t" + std::to_string(i) + "-" + std::to_string(k)},
                   {"file_id", "f" + std::to_string(i)}, {"state", 1}, {"segment_id", "f" + std::to_string(i) + "-" + std::to_string(k + 1)},
                   {"bitrate", 1 << 20}, {"bytes", 4096}});
    batches.push_back(b.dump());
  }
  // One pass: every node posts its batch once, kSenders at a time.
  auto pass = [&](bool through_zone, std::vector<double>& ms) {
    std::mutex mu;
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int s = 0; s < kSenders; ++s)
      th.emplace_back([&, s] {
        for (int i = s; i < kRelayNodes; i += kSenders) {
          auto a = Clock::now();
          auto r = through_zone ? Send("POST", z.base + "/nodes/tasks/state", batches[i], {{"Authorization", "Bearer " + tokens[i]}})
                                : Send("POST", ts_url + "/tarni/api/v1/tasks/state", batches[i], {});
          double t = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
          if (!r.ok() || r->status != 200 || (through_zone && r->body != "null")) ++failures;
          std::lock_guard lk(mu);
          ms.push_back(t);
        }
      });
    for (auto& t : th) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return std::make_pair(secs, failures.load());
  };
  std::vector<double> direct_ms, zone_ms;
  auto [direct_s, direct_fail] = pass(false, direct_ms);
  auto [zone_s, zone_fail] = pass(true, zone_ms);
  double direct_rate = kRelayNodes / direct_s, zone_rate = kRelayNodes / zone_s;
  std::printf("relay: %d nodes x 1 batch of %d states, %d senders\n", kRelayNodes, kBatch, kSenders);
  std::printf("  direct  %7.0f batches/s  p50 %6.2f ms  p99 %6.2f ms  failed %d\n", direct_rate, Pct(direct_ms, 0.5),
              Pct(direct_ms, 0.99), direct_fail);
  std::printf("  zone    %7.0f batches/s  p50 %6.2f ms  p99 %6.2f ms  failed %d\n", zone_rate, Pct(zone_ms, 0.5),
              Pct(zone_ms, 0.99), zone_fail);
  std::printf("  ratio zone/direct: p50 latency %.2f, throughput %.2f; zone adds %.2f ms at p50; states received %ld\n",
              Pct(zone_ms, 0.5) / Pct(direct_ms, 0.5), zone_rate / direct_rate, Pct(zone_ms, 0.5) - Pct(direct_ms, 0.5),
              received.load());
  ts.Stop();
}

}  // namespace

int main() {
  tarni::utils::log::SetLevel(tarni::utils::log::kWarning);
  std::string host = Env("TARNI_TEST_MYSQL_HOST"), port = Env("TARNI_TEST_MYSQL_PORT"), user = Env("TARNI_TEST_MYSQL_USER"),
              pw = Env("TARNI_TEST_MYSQL_PASSWORD"), dbname = Env("TARNI_TEST_MYSQL_DATABASE");
  std::string name = "zdbench_" + std::to_string(::getpid());
  auto admin = db::Database::Open("mysql", user + ":" + pw + "@tcp(" + host + ":" + port + ")/" + dbname);
  if (!admin.ok() || !(*admin)->Exec("CREATE DATABASE `" + name + "`").ok()) {
    std::fprintf(stderr, "cannot create the benchmark database\n");
    return 1;
  }
  {
    auto opened = db::Database::Open("mysql", user + ":" + pw + "@tcp(" + host + ":" + port + ")/" + name,
                                     {.max_open = 200, .max_idle = 20, .utc = true});
    if (!opened.ok()) return 1;
    std::shared_ptr<db::Database> d(std::move(*opened));
    if (!models::SyncTables(*d).ok()) return 1;
    auto redis = tarni::utils::cache::NewRedisPool(Env("TARNI_TEST_REDIS_URL"));
    if (!redis.ok()) return 1;
    // The one stand-in node behind every registered node.
    http::Router nr;
    nr.POST("/node/api/v1/upload", {[](http::Context& c) { c.Json(200, R"({"task_id":"t","host":"","port":7})"); }});
    http::Server node(std::move(nr), {.addr = std::string(kNodeIp) + ":9008"});
    if (auto st = node.Start(); !st.ok()) {
      std::fprintf(stderr, "stand-in node: %s\n", st.error().message.c_str());
      return 1;
    }
    Dispatch(d, *redis);
    Relay(d, *redis);
    node.Stop();
  }
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  return 0;
}
