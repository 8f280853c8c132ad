// Keep-alives of 1,000 simulated nodes at 200/s through the zone's node-token
// check (one node row read each), next to GET /is_alive at the same rate on
// the same server in the same run, on MariaDB and on SQLite. Three rounds per
// engine, each printed with the load average, and their medians. Every
// set-up step is checked, and only answers that report success are timed (a
// keep-alive answered null, /is_alive answered "Success"); the rest are
// counted as failures.
//
//   eval "$(bash scripts/services.sh env)"; build/bench/zone/tarni_zone_keepalive_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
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
#include "zone/models/models.h"
#include "zone/service/registry.h"
#include "bench/zone/bench_util.h"

namespace {

namespace http = tarni::utils::http;
using tarni::zone::bench::Env;
using tarni::zone::bench::Pct;
namespace db = tarni::utils::db;
namespace models = tarni::zone::models;
using Clock = std::chrono::steady_clock;

// Each round sends 2 * kNodes = 2000 requests at 2 * kRate = 400 per second, so it lasts about 5
// s, and every node gets one keep-alive per round.
constexpr int kNodes = 1000;
constexpr int kRate = 200;  // per second, for each of the two routes
// A sender's turns are kSenders / (2 * kRate) = 40 ms apart. As the count is even, stepping by it
// keeps the parity of j: senders with an even k send just keep-alives, those with an odd k just
// /is_alive. An odd count would mix the two in each thread.
constexpr int kSenders = 16;

// Does not return, so the code after a failed check may read the result without testing it again.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "set-up failed: %s\n", what.c_str());
  std::exit(1);
}

// getloadavg returns how many samples it filled in; fewer than three gives "load ?" and the run
// goes on, since the load is printed for the reader and enters no result.
std::string Load() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "load ?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

// Works on its own copy, so the per-round vectors in RunEngine stay as they are.
double Median(std::vector<double> v) { return Pct(std::move(v), 0.5); }

// Set-up calls only: anything but a 200 ends the program. The register key goes out on each call,
// the login included, and has to equal deps.node_register_key in RunEngine.
std::string Post(const std::string& url, const std::string& body, const std::string& token = "") {
  http::HeaderMap h;
  if (!token.empty()) h["Authorization"].push_back("Bearer " + token);
  h["x-tarni-register-key"].push_back("bench-register-key");
  h["Content-Type"].push_back("application/json");
  auto r = http::CallAPI("POST", url, body, &h, std::chrono::seconds(10));
  if (!r.ok() || r->status != 200) {
    std::fprintf(stderr, "setup call %s failed: %s\n", url.c_str(), r.ok() ? r->body.c_str() : r.error().message.c_str());
    std::exit(1);
  }
  return r->body;
}

// Runs the whole benchmark on one engine. The registry and its watchers are declared before the
// server because the routes reach them through plain pointers; locals are destroyed in reverse
// order, so the server goes first.
void RunEngine(const std::string& driver, const std::string& source) {
  // The senders have at most 16 requests under way at a time, far fewer than the 200 connections
  // allowed.
  auto opened = db::Database::Open(driver, source, {.max_open = 200, .max_idle = 20, .utc = true});
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", driver.c_str(), opened.error().message.c_str());
    std::exit(1);
  }
  // Shared ownership, because the registry and the route dependencies both hold the database.
  std::shared_ptr<db::Database> d(std::move(*opened));
  if (auto st = models::SyncTables(*d); !st.ok()) Fail("tables: " + st.error().message);
  const std::string zone_id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  // The id and key stored here are the ones given to deps.zone below; change them together.
  if (auto st = models::PutConfig(*d, "zone", R"({"id":")" + zone_id + R"(","key":"bench-key"})"); !st.ok())
    Fail("zone config: " + st.error().message);
  auto pool = tarni::utils::cache::NewRedisPool(Env("TARNI_TEST_REDIS_URL"));
  if (!pool.ok()) Fail("redis: " + pool.error().message);
  // The process id and engine name keep two runs, or the two engines of one run, from sharing a
  // node map in the same Redis.
  std::string prefix = "zbench:" + std::to_string(::getpid()) + ":" + driver + ":";
  tarni::zone::service::NodeManage watchers;
  tarni::zone::service::NodeRegistry registry({.db = d,
                                               .nodes = tarni::utils::cache::NewRedisMap(*pool, prefix + "tarni:nodes"),
                                               .keepalive_timeout = std::chrono::seconds(600),
                                               .watchers = &watchers,
                                               .now = {}});
  tarni::zone::api::Deps deps;
  deps.zone = {zone_id, "bench-key"};
  deps.zone_token_salt = tarni::utils::jwt::kDefaultZoneTokenSalt;
  deps.db = d;
  deps.registry = &registry;
  deps.node_register_key = "bench-register-key";
  // Port 0 lets the system choose a free port, so the base URL can only be built after Start has
  // succeeded.
  http::Server srv(tarni::zone::api::BuildRouter(deps), {.addr = "127.0.0.1:0"});
  if (auto st = srv.Start(); !st.ok()) {
    std::fprintf(stderr, "start: %s\n", st.error().message.c_str());
    std::exit(1);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/zone/api/v1";

  std::vector<std::string> tokens(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value; is_object()
    // is false for it and the run ends in Fail.
    auto reg = nlohmann::json::parse(Post(base + "/nodes/register", R"({"type":"common"})"), nullptr, false);
    if (!reg.is_object() || !reg.contains("node_id") || !reg.contains("password")) Fail("register answered " + reg.dump());
    nlohmann::json login = {{"id", reg["node_id"]}, {"password", reg["password"]}, {"interface_addrs", {"10.0.0.1"}}};
    auto tok = nlohmann::json::parse(Post(base + "/nodes/login", login.dump()), nullptr, false);
    if (!tok.is_object() || !tok.contains("Token") || !tok["Token"].is_string()) Fail("login answered " + tok.dump());
    // Kept by node number: request j = 2 * i of every round sends tokens[i].
    tokens[i] = tok["Token"];
  }
  std::printf("%s\n", driver.c_str());
  std::vector<double> ka50s, ka99s, al99s, ratios;
  for (int round = 0; round < 3; ++round) {
    // Read before the round starts, so it does not include the traffic of that round.
    std::string load = Load();
    // Request j (0 .. 2*kNodes-1) is due at j / (2*kRate) s: even j a keep-alive
    // of node j/2, odd j an /is_alive; each sender takes every kSenders-th one.
    std::vector<double> ka, alive;
    // Guards ka, alive and failures, which all the senders write.
    std::mutex mu;
    int failures = 0;
    // The 100 ms head start gives the threads time to exist before request 0 is due.
    auto start = Clock::now() + std::chrono::milliseconds(100);
    std::vector<std::thread> senders;
    for (int k = 0; k < kSenders; ++k) {
      senders.emplace_back([&, k] {
        for (int j = k; j < 2 * kNodes; j += kSenders) {
          // Requests are 2500 microseconds apart: j = 401 is due at 1,002,500. The product for j =
          // 1999 is 1,999,000,000, just under the limit of a 32-bit int, so the LL is what leaves
          // room for a larger kNodes.
          std::this_thread::sleep_until(start + std::chrono::microseconds(j * 1'000'000LL / (2 * kRate)));
          http::HeaderMap h;
          // Taken after the sleep: a sender that is behind schedule goes on at once, and its
          // lateness is not part of the measured time.
          auto t0 = Clock::now();
          // A placeholder that one of the two branches below replaces.
          http::Result<http::ClientResponse> r = http::Error::Internal("unset");
          if (j % 2 == 0) {
            h["Authorization"].push_back("Bearer " + tokens[j / 2]);
            h["Content-Type"].push_back("application/json");
            r = http::CallAPI("POST", base + "/nodes/keepalive", R"({"cpu_usage":3})", &h, std::chrono::seconds(10));
          } else {
            r = http::CallAPI("GET", base + "/is_alive", "", &h, std::chrono::seconds(10));
          }
          // Computed before the lock is taken, so waiting for another sender does not count as
          // latency.
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          std::lock_guard lk(mu);
          if (!r.ok() || r->status != 200 || r->body != (j % 2 == 0 ? "null" : "Success")) {
            ++failures;
            continue;
          }
          (j % 2 == 0 ? ka : alive).push_back(ms);
        }
      });
    }
    // From here on the vectors and the counter are read without the lock. The threads hold
    // references to this round's locals and must end before these go out of scope.
    for (auto& t : senders) t.join();
    double ka99 = Pct(ka, 0.99), al99 = Pct(alive, 0.99);
    std::printf("  round %d  keepalive p50 %.2f ms p99 %.2f ms | is_alive p50 %.2f ms p99 %.2f ms | p99 ratio %.2f | "
                "done %zu + %zu, failures %d  %s\n",
                round + 1, Pct(ka, 0.5), ka99, Pct(alive, 0.5), al99, al99 > 0 ? ka99 / al99 : 0.0, ka.size(),
                alive.size(), failures, load.c_str());
    ka50s.push_back(Pct(ka, 0.5));
    ka99s.push_back(ka99);
    al99s.push_back(al99);
    ratios.push_back(al99 > 0 ? ka99 / al99 : 0.0);
  }
  // Each column has its own median, so the ratio shown need not be the quotient of the two p99
  // values beside it. With keep-alive p99 of 4, 6, 9 and is_alive p99 of 2, 1, 1.5 the ratios are
  // 2, 6, 6: the median is 6, though 6 / 1.5 is 4.
  std::printf("  median   keepalive p50 %.2f ms p99 %.2f ms | is_alive p99 %.2f ms | p99 ratio %.2f\n", Median(ka50s),
              Median(ka99s), Median(al99s), Median(ratios));
  // Stopped before the node map is deleted from Redis and before the objects the routes point to
  // are destroyed.
  srv.Stop();
  (void)(*pool)->Do({"DEL", prefix + "tarni:nodes"});
}

}  // namespace

int main() {
  tarni::utils::log::SetLevel(tarni::utils::log::kWarning);  // as a production zone runs; no per-request lines
  std::string host = Env("TARNI_TEST_MYSQL_HOST"), port = Env("TARNI_TEST_MYSQL_PORT"), user = Env("TARNI_TEST_MYSQL_USER"),
              pw = Env("TARNI_TEST_MYSQL_PASSWORD"), dbname = Env("TARNI_TEST_MYSQL_DATABASE");
  std::string admin_dsn = user + ":" + pw + "@tcp(" + host + ":" + port + ")/" + dbname;
  std::string name = "zbench_" + std::to_string(::getpid());
  // This connection only creates and drops the run's own database; RunEngine opens a separate pool
  // on it.
  auto admin = db::Database::Open("mysql", admin_dsn);
  // There is no IF NOT EXISTS, so a leftover database of the same name stops the run instead of
  // being measured with old rows in it.
  if (!admin.ok() || !(*admin)->Exec("CREATE DATABASE `" + name + "`").ok()) {
    std::fprintf(stderr, "cannot create the benchmark database\n");
    return 1;
  }
  std::printf("%d nodes, keep-alives and /is_alive each at %d/s, %d senders\n", kNodes, kRate, kSenders);
  RunEngine("mysql", user + ":" + pw + "@tcp(" + host + ":" + port + ")/" + name);
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS `" + name + "`");
  std::string file = "/tmp/zbench_" + std::to_string(::getpid()) + ".db";
  RunEngine("sqlite3", file);
  // RunEngine has returned by now and released its hold on the database, so the file can go.
  std::remove(file.c_str());
  return 0;
}
