// Benchmark of the manager's web API on its real router and server, in one
// process against the MariaDB and Redis of scripts/services.sh:
//   sign-ins per second (POST /tarni/api/v1/login, one account per caller)
//   keep-alive p50/p99 (POST /tarni/api/v1/keepalive of a bound client, the
//   events fetched from a stand-in transfer service on loopback)
// each next to GET /bench/bare ({} with no work) on the same server, run
// with the same callers right before, and printed as a ratio.
//
//   eval "$(bash scripts/services.sh env)"; build/bench/manager_app/bench_manager_app [callers] [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "manager/app/web.h"
#include "manager/models/tests/fixture.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"
#include "utils/testing/temp_db.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"
#include "utils/utils/json/json.h"

namespace http = tarni::utils::http;
namespace json = tarni::utils::json;
namespace appkit = tarni::appkit;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "bench-service-key";

// All figures stay zero when a phase completed no call.
struct Figures {
  double per_second = 0, p50_ms = 0, p99_ms = 0;
  long errors = 0;
};

// Runs `call` from `callers` threads for `seconds`; `call(i)` returns false on a wrong answer.
template <class F>
Figures Drive(int callers, int seconds, F call) {
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  // Each thread appends to its own list, so recording a latency needs no lock. The outer vector is
  // sized before the threads start and must not change while they run.
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < callers; ++i)
    ts.emplace_back([&, i] {
      // The flag is looked at only between calls, so a call under way at the end still finishes
      // and is counted.
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = Clock::now();
        if (!call(i)) errors.fetch_add(1);
        // Wrong answers are timed as well, so they are part of the rate and the percentiles
        // besides being counted as errors.
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Measured after the joins, so the time that the last calls ran past the set duration is
  // included in the rate.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.errors = errors;
  // Without this return the percentile lookups below would index an empty vector.
  if (all.empty()) return f;
  f.per_second = static_cast<double>(all.size()) / secs;
  f.p50_ms = all[all.size() / 2];
  // With 200 samples the index is 198, the second largest; with one sample it is 0.
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int callers = argc > 1 ? std::atoi(argv[1]) : 16;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  tarni::testing::TempDatabase tdb("mysql", "bmgr");
  if (!tdb.shared()) return 1;
  tarni::manager::testing::ApplyScript(tdb.db(), TARNI_PLATFORM_SQL);
  // Setup statements go through here: the first that fails prints its message and ends the
  // program, so no phase runs on half-filled tables.
  auto must = [&](const std::string& sql, const tarni::utils::db::Args& args = {}) {
    if (auto r = tdb.db().Exec(sql, args); !r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::exit(1);
    }
  };
  must("INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, "
       "project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, "
       "package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, update_at) "
       "VALUES ('1', 1, 100, 'b', 100, 1, 2, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1, 'b', 'private', 'h', UTC_TIMESTAMP())");
  std::string redis = tarni::testing::RequireRedisUrl();
  redis = redis.substr(0, redis.find('/', redis.find("//") + 2));
  if (!appkit::cache::Init(redis, 200, 240, 9, "").ok()) return 1;
  std::vector<std::string> accounts;
  for (int i = 0; i < callers; ++i) {
    // The index gives each caller its own account, and the generated id makes the name unique
    // across runs.
    accounts.push_back("bench" + std::to_string(i) + "_" + appkit::GetMongoObjectId());
    must("INSERT INTO user (user_id, user_name, password, email, account) VALUES (?, 'b', ?, ?, ?)",
         {appkit::GetMongoObjectId(), appkit::Pbkdf2("bench-pw"), accounts.back() + "@b.test", accounts.back()});
  }

  // The transfer service's events route: no events.
  http::Router tr;
  tr.Group("/transfer_private/api/v1", {http::RequireServiceKey(kKey)})
      .GET("/events", {[](http::Context& c) { c.Json(200, "null"); }});
  http::Server transfer(std::move(tr), {.addr = "127.0.0.1:0"});
  // Has to be running before the manager's dependencies are filled in, because its port is known
  // only then.
  if (!transfer.Start().ok()) return 1;

  // The dependencies hold a plain pointer to the store. It is declared before the manager's server
  // and so is destroyed after it.
  tarni::manager::Store store(tdb.shared());
  tarni::manager::app::WebDeps deps;
  deps.store = &store;
  deps.service_key = kKey;
  deps.transfer_url = "http://127.0.0.1:" + std::to_string(transfer.Port());
  http::Router r = tarni::manager::app::BuildRouter(deps);
  // Added to the manager's own router, so the baseline passes through the same server as the calls
  // it is compared with.
  r.GET("/bench/bare", {[](http::Context& c) { c.Json(200, "{}"); }});
  http::Server srv(std::move(r), {.addr = "127.0.0.1:0"});
  if (!srv.Start().ok()) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());

  // Returns the body on the wanted status and an empty string otherwise, so callers test for
  // empty. An expected status with an empty body therefore counts as a failure too.
  auto post = [&](const std::string& path, const std::string& body, const std::string& token, int want) {
    http::HeaderMap h;
    // Sign-in passes no token and so sends neither header.
    if (!token.empty()) {
      h["x-us-authtype"] = {"1"};
      h["x-us-token"] = {token};
    }
    auto rsp = http::CallAPI("POST", base + path, body, &h, std::chrono::seconds(30));
    return rsp.ok() && rsp->status == want ? rsp->body : std::string();
  };
  auto bare = [&](int) {
    auto rsp = http::CallAPI("GET", base + "/bench/bare", "", nullptr, std::chrono::seconds(30));
    return rsp.ok() && rsp->status == 200;
  };
  auto login_body = [&](int i) { return json::Value{{"account", accounts[i]}, {"password", "bench-pw"}}.dump(); };

  Figures bare1 = Drive(callers, seconds, bare);
  Figures login = Drive(callers, seconds, [&](int i) { return !post("/tarni/api/v1/login", login_body(i), "", 200).empty(); });

  std::vector<std::string> tokens(callers);
  // The timed sign-ins threw their answers away, so each caller signs in once more, untimed, and
  // activates its client before the keep-alive phase uses the token.
  for (int i = 0; i < callers; ++i) {
    // With exceptions turned off, a failed request's empty body parses to a discarded value, which
    // the object check below catches.
    auto j = json::Value::parse(post("/tarni/api/v1/login", login_body(i), "", 200), nullptr, false);
    if (!j.is_object()) return 1;
    tokens[i] = j["token"];
    if (post("/tarni/api/v1/app/activate", R"({"compatibility":10,"is_force":1})", tokens[i], 200).empty()) return 1;
  }
  // The baseline is measured afresh, so that the keep-alive figures are compared with a run close
  // to them in time.
  Figures bare2 = Drive(callers, seconds, bare);
  Figures keep = Drive(callers, seconds, [&](int i) { return !post("/tarni/api/v1/keepalive", "{}", tokens[i], 200).empty(); });
  store.DrainLog();

  std::printf("manager web API, %d callers, %d s per phase\n", callers, seconds);
  std::printf("  bare route          %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms\n", bare1.per_second, bare1.p50_ms, bare1.p99_ms);
  // This ratio compares rates, so lower means a costlier sign-in. The keep-alive ratio compares
  // p99 latencies, where higher means slower.
  std::printf("  sign-in             %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %ld  ratio to bare %.3f\n",
              login.per_second, login.p50_ms, login.p99_ms, login.errors, login.per_second / bare1.per_second);
  std::printf("  bare route          %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms\n", bare2.per_second, bare2.p50_ms, bare2.p99_ms);
  std::printf("  keep-alive          %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %ld  p99 ratio to bare %.2f\n",
              keep.per_second, keep.p50_ms, keep.p99_ms, keep.errors, keep.p99_ms / bare2.p99_ms);
  // The manager stops first, since its keep-alive handler calls the transfer service.
  srv.Stop();
  transfer.Stop();
  // A single wrong answer in the sign-in or keep-alive phase makes the exit status 1.
  return login.errors + keep.errors == 0 ? 0 : 1;
}
