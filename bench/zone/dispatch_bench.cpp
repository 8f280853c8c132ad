// The zone's dispatch latency against the number of nodes that carry the
// file's storage (10, 100, 1,000), and the task-state relay: batches of 20
// states from 1,000 nodes through POST /nodes/tasks/state to a stand-in
// transfer service, next to the same batches posted straight to that
// stand-in in the same run. Three rounds of each; the figures are their
// medians, printed with the load average at each round.
//
//   eval "$(bash scripts/services.sh env)"; build/bench/zone/tarni_zone_dispatch_bench [dispatch|relay]
//
// The zone's router, registry, storage registry, node choice and reports
// run in this process over the real HTTP server, Redis and MariaDB; one
// stand-in node listens at 127.0.60.1:9008 (every node registers from that
// address) and answers every upload. Every set-up step is checked (a node
// that did not register, log in and keep alive ends the run; the storage
// registry must list every node), and only what the system reports as done
// counts: an upload answered with the task and the node's port, a batch
// answered "all accepted" whose states all reached the transfer service and
// the task map.
#include <stdlib.h>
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
// A positive number from the environment, else `def` (knobs of an experiment).
int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

constexpr int kRelayNodes = 1000;
constexpr int kBatch = 20;
constexpr int kSenders = 16;
// The saturated pass: the concurrency and the batches per node of a pass.
constexpr int kSaturatedSenders = 128;
// (TARNI_ZONE_BENCH_REPS replaces the latter, for a pass long enough to profile.)
const int kSaturatedReps = EnvInt("TARNI_ZONE_BENCH_REPS", 5);

std::string Load() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "load ?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

double Median(std::vector<double> v) { return Pct(std::move(v), 0.5); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "set-up failed: %s\n", what.c_str());
  std::exit(1);
}

http::Result<http::ClientResponse> Send(const std::string& method, const std::string& url, const std::string& body,
                                        const std::vector<std::pair<std::string, std::string>>& headers) {
  http::HeaderMap h;
  for (const auto& [k, v] : headers) h[k].push_back(v);
  h["Content-Type"].push_back("application/json");
  return http::CallAPI(method, url, body, &h, std::chrono::seconds(30));
}

// A set-up call that must succeed: status 200 and a JSON answer.
json MustPost(const std::string& url, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto r = Send("POST", url, body, headers);
  if (!r.ok() || r->status != 200)
    Fail(url + ": " + (r.ok() ? std::to_string(r->status) + " " + r->body : r.error().message));
  json j = json::parse(r->body, nullptr, false);
  if (j.is_discarded()) Fail(url + ": answer is no JSON: " + r->body);
  return j;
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
    // TARNI_ZONE_BENCH_WORKERS: the zone server's handler threads (else the server's default).
    http::ServerOptions o{.addr = "127.0.0.1:0"};
    o.workers = EnvInt("TARNI_ZONE_BENCH_WORKERS", o.workers);
    srv = std::make_unique<http::Server>(tarni::zone::api::BuildRouter(svc.deps), o);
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

  // A node from kNodeIp carrying the share, registered, logged in and kept
  // alive (each answer checked); returns its token.
  std::string AddNode(const std::string& share, uint64_t rx) {
    json reg = MustPost(base + "/nodes/register", R"({"type":"common"})",
                        {{"X-Forwarded-For", kNodeIp}, {"x-tarni-register-key", "bench-register-key"}});
    if (!reg.contains("node_id") || !reg["node_id"].is_string() || !reg.contains("password"))
      Fail("register answered " + reg.dump());
    json st = {{"type", "nas"}, {"name", share}, {"total_size", 1 << 30}, {"free_size", 1 << 30},
               {"cache_total_size", 0}, {"cache_used_size", 0}};
    json login = {{"id", reg["node_id"]}, {"password", reg["password"]}, {"storages", json::array({st})},
                  {"interface_addrs", json::array({kNodeIp})}};
    json tok = MustPost(base + "/nodes/login", login.dump());
    if (!tok.contains("Token") || !tok["Token"].is_string()) Fail("login answered " + tok.dump());
    std::string token = tok["Token"];
    json info = {{"rx_bandwidth_usage", rx}, {"storages", json::array({st})}};
    if (json ka = MustPost(base + "/nodes/keepalive", info.dump(), {{"Authorization", "Bearer " + token}});
        !ka.is_null())
      Fail("keep-alive answered " + ka.dump());
    return token;
  }

  // The storage registry must list every node that logged in with the share.
  void CheckLabels(int want) {
    auto n = redis->Do({"ZCARD", prefix + "tarni:zone:storages:nas"});
    if (!n.ok() || n->integer != want)
      Fail("storage registry lists " + std::to_string(n.ok() ? n->integer : -1) + " labels, want " +
           std::to_string(want));
  }
};

std::string McToken() {
  return *tarni::utils::jwt::SignHS256({{"iss", "bench"}, {"aud", kZoneId}},
                                       std::string(tarni::utils::jwt::kDefaultZoneTokenSalt) + "bench-key");
}

void Dispatch(const std::shared_ptr<db::Database>& d, const std::shared_ptr<tarni::utils::cache::RedisPool>& redis) {
  std::printf("dispatch: POST /upload of a file on a nas share carried by N nodes (sequential; p50/p99 of the\n"
              "uploads answered with the task and the node's port; 3 rounds, median)\n");
  for (int n : {10, 100, 1000}) {
    Zone z(d, redis, "zdbench:" + std::to_string(::getpid()) + ":" + std::to_string(n) + ":");
    std::string share = "share" + std::to_string(n);
    for (int i = 0; i < n; ++i) z.AddNode(share, static_cast<uint64_t>(i % 97));
    z.CheckLabels(n);
    std::string token = McToken();
    json req = {{"task_id", "t"},
                {"file", {{"Id", "f1"}, {"Storage", std::string("nas://") + kZoneId + "/x/" + share + "/a.txt"}}}};
    std::string body = req.dump();
    int rounds = n >= 1000 ? 100 : 200;
    // At 1,000 nodes also with every live entry changed before each choice
    // (as right after all nodes kept alive): each entry's stored text gets a
    // blank added or taken away (same record, other text), untimed.
    std::vector<std::string> live_args;
    if (n >= 1000) {
      auto all = redis->Do({"HGETALL", z.prefix + "tarni:nodes"});
      if (!all.ok() || all->elements.size() != static_cast<size_t>(2 * n)) Fail("live entries not read");
      live_args = {"HSET", z.prefix + "tarni:nodes"};
      for (const auto& e : all->elements) live_args.push_back(e.str);
    }
    for (bool changed : {false, true}) {
    if (changed && live_args.empty()) continue;
    std::vector<double> p50s, p99s;
    for (int round = 0; round < 3; ++round) {
      std::string load = Load();
      std::vector<double> ms;
      int failures = 0;
      for (int i = 0; i < rounds; ++i) {
        if (changed) {
          for (size_t k = 3; k < live_args.size(); k += 2) {
            std::string& v = live_args[k];
            if (!v.empty() && v.back() == ' ') v.pop_back();
            else v.push_back(' ');
          }
          if (auto w = redis->Do(live_args); !w.ok()) Fail("live entries not rewritten: " + w.error().message);
        }
        auto t0 = Clock::now();
        auto r = Send("POST", z.base + "/upload", body, {{"Authorization", "Bearer " + token}});
        double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        json a = r.ok() && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
        if (!a.is_object() || a.value("task_id", "") != "t" || a.value("port", 0) != 7) {
          ++failures;
          continue;
        }
        ms.push_back(t);
      }
      std::printf("  nodes %5d%s  round %d  p50 %8.2f ms  p99 %8.2f ms  (%zu done, %d failed)  %s\n", n,
                  changed ? " (every entry changed)" : "", round + 1, Pct(ms, 0.5), Pct(ms, 0.99), ms.size(), failures,
                  load.c_str());
      p50s.push_back(Pct(ms, 0.5));
      p99s.push_back(Pct(ms, 0.99));
    }
    std::printf("  nodes %5d%s  median p50 %8.2f ms  p99 %8.2f ms\n", n, changed ? " (every entry changed)" : "",
                Median(p50s), Median(p99s));
    }
    // The nodes' rows stay for the next size; their labels go with the prefix.
    (void)d->Exec("DELETE FROM node");
  }
}

void Relay(const std::shared_ptr<db::Database>& d, const std::shared_ptr<tarni::utils::cache::RedisPool>& redis,
           bool closed_loop, bool saturated) {
  // The stand-in transfer service: accepts every state.
  http::Router r;
  std::atomic<long> received{0};
  r.POST("/tarni/api/v1/tasks/state", {[&](http::Context& c) {
           received += static_cast<long>(json::parse(c.req.body).size());
           c.Json(200, "[]");
         }});
  http::Server ts(std::move(r), {.addr = "127.0.0.1:0"});
  if (auto st = ts.Start(); !st.ok()) Fail("stand-in transfer service: " + st.error().message);
  std::string ts_url = "http://127.0.0.1:" + std::to_string(ts.Port());
  if (auto e = d->Exec("DELETE FROM manage_center"); !e.ok()) Fail("manage_center: " + e.error().message);
  if (auto e = d->Exec("INSERT INTO manage_center (codename, url, description) VALUES (?, ?, ?)", {"mc1", ts_url, "bench"});
      !e.ok())
    Fail("manage_center: " + e.error().message);
  Zone z(d, redis, "zrbench:" + std::to_string(::getpid()) + ":");
  std::vector<std::string> tokens;
  for (int i = 0; i < kRelayNodes; ++i) tokens.push_back(z.AddNode("relay", 0));
  z.CheckLabels(kRelayNodes);
  // Each round and path its own task ids, so that the task map shows what
  // each zone pass wrote.
  auto batches = [&](const std::string& tag) {
    std::vector<std::string> out;
    for (int i = 0; i < kRelayNodes; ++i) {
      json b = json::array();
      for (int k = 0; k < kBatch; ++k)
        b.push_back({{"manage_center_codename", "mc1"},
                     {"task_id", tag + "t" + std::to_string(i) + "-" + std::to_string(k)},
                     {"file_id", "f" + std::to_string(i)}, {"state", 1},
                     {"segment_id", "f" + std::to_string(i) + "-" + std::to_string(k + 1)},
                     {"bitrate", 1 << 20}, {"bytes", 4096}});
      out.push_back(b.dump());
    }
    return out;
  };
  struct Pass {
    double rate = 0, p50 = 0, p99 = 0;
    long done = 0, failed = 0, states = 0;
  };
  // One pass: every body posted once by the node that owns it (body i by
  // node i % kRelayNodes), `senders` at a time, each sender in a closed loop;
  // a batch counts when it is answered "all accepted".
  auto pass = [&](bool through_zone, const std::vector<std::string>& bodies, int senders) {
    std::mutex mu;
    std::vector<double> ms;
    std::atomic<long> failures{0};
    long before = received.load();
    auto t0 = Clock::now();
    std::vector<std::thread> th;
    for (int s = 0; s < senders; ++s)
      th.emplace_back([&, s] {
        for (size_t i = static_cast<size_t>(s); i < bodies.size(); i += static_cast<size_t>(senders)) {
          auto a = Clock::now();
          auto r = through_zone ? Send("POST", z.base + "/nodes/tasks/state", bodies[i],
                                       {{"Authorization", "Bearer " + tokens[i % kRelayNodes]}})
                                : Send("POST", ts_url + "/tarni/api/v1/tasks/state", bodies[i], {});
          double t = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
          if (!r.ok() || r->status != 200 || r->body != (through_zone ? "null" : "[]")) {
            ++failures;
            continue;
          }
          std::lock_guard lk(mu);
          ms.push_back(t);
        }
      });
    for (auto& t : th) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Pass p;
    p.done = static_cast<long>(ms.size());
    p.failed = failures.load();
    p.states = received.load() - before;
    p.rate = static_cast<double>(p.done) / secs;
    p.p50 = Pct(ms, 0.5);
    p.p99 = Pct(ms, 0.99);
    return p;
  };
  // The tasks of a zone pass the task map names this node for.
  auto mapped = [&](const std::string& tag) {
    long n = 0;
    for (int i = 0; i < kRelayNodes; i += 50) {
      std::vector<tarni::utils::cache::RedisPool::ArgVec> cmds;
      for (int j = i; j < i + 50 && j < kRelayNodes; ++j)
        for (int k = 0; k < kBatch; ++k)
          cmds.push_back({"EXISTS", z.prefix + "tarni:zone:task:" + tag + "t" + std::to_string(j) + "-" +
                                        std::to_string(k) + ":node"});
      auto got = redis->Pipeline(cmds);
      if (!got.ok()) Fail("task map: " + got.error().message);
      for (const auto& e : *got) n += e.integer;
    }
    return n;
  };
  std::vector<double> ratios, lat_ratios, adds;
  if (closed_loop)
    std::printf("relay: %d nodes x 1 batch of %d states, %d senders; 3 rounds of a direct pass then a zone pass\n",
                kRelayNodes, kBatch, kSenders);
  for (int round = 0; closed_loop && round < 3; ++round) {
    std::string load = Load();
    std::string tag = "r" + std::to_string(round);
    Pass direct = pass(false, batches(tag + "d"), kSenders);
    Pass zone = pass(true, batches(tag + "z"), kSenders);
    long in_map = mapped(tag + "z");
    auto line = [&](const char* name, const Pass& p, long map) {
      std::printf("  round %d %-6s %7.0f batches/s  p50 %6.2f ms  p99 %6.2f ms  done %ld failed %ld  states received %ld",
                  round + 1, name, p.rate, p.p50, p.p99, p.done, p.failed, p.states);
      if (map >= 0) std::printf("  in the task map %ld", map);
      std::printf("\n");
    };
    line("direct", direct, -1);
    line("zone", zone, in_map);
    long want = static_cast<long>(kRelayNodes) * kBatch;
    if (direct.states != want || zone.states != want || in_map != want || direct.failed || zone.failed)
      std::printf("  round %d: NOT every state was done (want %ld each)\n", round + 1, want);
    double ratio = zone.rate / direct.rate;
    std::printf("  round %d ratio zone/direct throughput %.2f, p50 latency %.2f; zone adds %.2f ms at p50  %s\n",
                round + 1, ratio, zone.p50 / direct.p50, zone.p50 - direct.p50, load.c_str());
    ratios.push_back(ratio);
    lat_ratios.push_back(zone.p50 / direct.p50);
    adds.push_back(zone.p50 - direct.p50);
  }
  if (closed_loop)
    std::printf("  median ratio zone/direct throughput %.2f, p50 latency %.2f; zone adds %.2f ms at p50\n",
                Median(ratios), Median(lat_ratios), Median(adds));
  if (!saturated) return ts.Stop();

  // Saturated: enough senders that the direct pass is bound by the stand-in
  // transfer service's own throughput (more senders no longer raise it; the
  // sweep below shows where it levels off), then the zone pass at the same
  // concurrency. Each pass posts kSaturatedReps batches per node (their own
  // task ids each time).
  auto many = [&](const std::string& tag) {
    std::vector<std::string> out;
    for (int rep = 0; rep < kSaturatedReps; ++rep)
      for (auto& b : batches(tag + "x" + std::to_string(rep))) out.push_back(std::move(b));
    return out;
  };
  std::printf("relay saturated: direct passes of %d batches at rising concurrency, then 3 rounds of a direct\n"
              "and a zone pass at %d senders\n",
              kRelayNodes * kSaturatedReps, kSaturatedSenders);
  for (int senders : {16, 32, 64, 128, 256}) {
    std::string load = Load();
    Pass p = pass(false, many("sweep" + std::to_string(senders)), senders);
    std::printf("  direct %3d senders %7.0f batches/s  p50 %6.2f ms  done %ld failed %ld  %s\n", senders, p.rate, p.p50,
                p.done, p.failed, load.c_str());
  }
  std::vector<double> sat;
  for (int round = 0; round < 3; ++round) {
    std::string load = Load();
    std::string tag = "s" + std::to_string(round);
    Pass direct = pass(false, many(tag + "d"), kSaturatedSenders);
    Pass zone = pass(true, many(tag + "z"), kSaturatedSenders);
    long in_map = 0;
    for (int rep = 0; rep < kSaturatedReps; ++rep) in_map += mapped(tag + "zx" + std::to_string(rep));
    long want = static_cast<long>(kRelayNodes) * kSaturatedReps * kBatch;
    std::printf("  round %d direct %7.0f batches/s p50 %6.2f ms | zone %7.0f batches/s p50 %6.2f ms | ratio %.2f"
                "  states %ld/%ld, in the task map %ld  %s\n",
                round + 1, direct.rate, direct.p50, zone.rate, zone.p50, zone.rate / direct.rate, direct.states,
                zone.states, in_map, load.c_str());
    if (direct.states != want || zone.states != want || in_map != want || direct.failed || zone.failed)
      std::printf("  round %d: NOT every state was done (want %ld each)\n", round + 1, want);
    sat.push_back(zone.rate / direct.rate);
  }
  std::printf("  median ratio zone/direct throughput at %d senders (saturated) %.2f\n", kSaturatedSenders, Median(sat));
  ts.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  // "dispatch" or "relay" runs that part alone; "relay16" and "saturated"
  // the relay's closed loop of 16 senders or its saturated pass alone.
  std::string only = argc > 1 ? argv[1] : "";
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
                                     {.max_open = 200, .max_idle = EnvInt("TARNI_ZONE_BENCH_DB_IDLE", 20), .utc = true});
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
    bool relay_only = only == "relay" || only == "relay16" || only == "saturated";
    if (!relay_only) Dispatch(d, *redis);
    if (only != "dispatch") Relay(d, *redis, only != "saturated", only != "relay16");
    node.Stop();
  }
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  return 0;
}
