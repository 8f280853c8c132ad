// Signed 20-state batches posted to a running transfer program's
// /tarni/api/v1/tasks/state for 1,000 tasks: batches per second, and the
// p50/p99 latency of the batches that hold final (state 2) reports, which
// are processed before the answer, beside the progress-only batches, which
// are processed in the background.
//
//   eval "$(bash scripts/services.sh env)"
//   build/bench/transfer_api/bench_transfer_api [rounds] [callers]
//
// The program makes its own database (with the manager's tables), a stand-in
// manager on loopback for the zone key, a temporary TARNI_ROOT with a profile,
// starts build/transfer/app/transfer, creates the 1,000 task rows, and sends
// per round one batch per group of 20 tasks: even rounds a progress report
// of one segment per task, odd rounds that segment's final report.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "transfer/service/rpc/hs256.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/utils/db/db.h"
#include "utils/utils/http/client.h"
#include "utils/utils/http/server.h"

extern char** environ;

namespace http = tarni::utils::http;
namespace db = tarni::utils::db;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kZone = "5f1a2b3c4d5e6f7a8b9c0d1e";
constexpr const char* kSecret = "bench-zone-secret";
constexpr int kTasks = 1000;
constexpr int kPerBatch = 20;

std::string Env(const char* n) {
  const char* v = getenv(n);
  if (!v || !*v) {
    fprintf(stderr, "missing %s: run eval \"$(bash scripts/services.sh env)\" first\n", n);
    exit(2);
  }
  return v;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}
}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 20;
  int callers = argc > 2 ? atoi(argv[2]) : 8;
  std::string host = Env("TARNI_TEST_MYSQL_HOST"), port = Env("TARNI_TEST_MYSQL_PORT"),
              user = Env("TARNI_TEST_MYSQL_USER"), pass = Env("TARNI_TEST_MYSQL_PASSWORD"),
              base = Env("TARNI_TEST_MYSQL_DATABASE"), redis = Env("TARNI_TEST_REDIS_URL");
  std::string name = "bench_api_" + std::to_string(getpid());
  std::string admin_dsn = user + ":" + pass + "@tcp(" + host + ":" + port + ")/" + base;
  auto admin = db::Database::Open("mysql", admin_dsn);
  if (!admin.ok() || !(*admin)->Exec("CREATE DATABASE `" + name + "`").ok()) {
    fprintf(stderr, "cannot create the database\n");
    return 1;
  }
  std::string dsn = user + ":" + pass + "@tcp(" + host + ":" + port + ")/" + name + "?parseTime=true";
  auto d = db::Database::Open("mysql", dsn);
  db::Database& dbh = **d;
  (void)dbh.Exec("CREATE TABLE server_config (id INT PRIMARY KEY AUTO_INCREMENT, tarni_manager_code VARCHAR(255), "
                 "max_upload_bps BIGINT, max_download_bps BIGINT, package_delete_expire BIGINT, server_name "
                 "VARCHAR(255), server_type VARCHAR(255))");
  (void)dbh.Exec("CREATE TABLE zone (id VARCHAR(24) PRIMARY KEY, name VARCHAR(50), host VARCHAR(50), secret_key "
                 "VARCHAR(50), description VARCHAR(100), create_at DATETIME, update_at DATETIME)");
  (void)dbh.Exec("INSERT INTO server_config (tarni_manager_code) VALUES ('center')");

  http::Router mr;
  mr.GET("/manager_private/api/v1/zones/:id", {[](http::Context& c) {
           c.Json(200, std::string("{\"id\":\"") + kZone + "\",\"Host\":\"\",\"secret_key\":\"" + kSecret + "\"}");
         }});
  mr.POST("/manager_private/api/v1/keepalive", {[](http::Context& c) { c.Json(200, "null"); }});
  mr.GET("/manager_private/api/v1/user_info", {[](http::Context& c) { c.Json(200, "[]"); }});
  mr.GET("/manager_private/api/v1/projects/:id", {[](http::Context& c) { c.Json(200, "{}"); }});
  http::Server manager(std::move(mr), {.addr = "127.0.0.1:0"});
  if (!manager.Start().ok()) return 1;

  char tmpl[] = "/tmp/bench_api_XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string dir = root + "/tarni3/transfer";
  std::string mk = "mkdir -p " + dir;
  if (system(mk.c_str()) != 0) return 1;
  int api_port = 20000 + getpid() % 20000;
  {
    std::ofstream p(dir + "/profile.ini");
    p << "[log]\nlevel = 3\n[log.syslog]\nenable = false\n[global]\nzone_auth = true\n"
      << "[redis]\nurl = " << redis << "\n[db]\ndriver = mysql\nsource = " << dsn << "\nutc = true\n"
      << "[rpc]\nuse_manage_rpc = true\nmanage_url = http://127.0.0.1:" << manager.Port()
      << "\nservice_key = bench\n[api]\naddr = 127.0.0.1:" << api_port << "\n[cron.reindex_archived_files]\nenabled = false\n";
  }
  std::string bin = "build/transfer/app/transfer";
  if (const char* b = getenv("TARNI_TRANSFER_BIN")) bin = b;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  envs.push_back("TARNI_ROOT=" + root);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (root + "/out.log").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  char* av[] = {bin.data(), nullptr};
  pid_t pid = 0;
  std::string abs_bin = bin[0] == '/' ? bin : std::string(getenv("PWD") ? getenv("PWD") : ".") + "/" + bin;
  av[0] = abs_bin.data();
  if (posix_spawn(&pid, abs_bin.c_str(), &fa, nullptr, av, envp.data()) != 0) {
    fprintf(stderr, "cannot start %s\n", abs_bin.c_str());
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(api_port) + "/tarni/api/v1/tasks/state";
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string empty = "[]";
    auto r = http::CallJSONText("POST", url, &empty, nullptr, std::chrono::seconds(2));
    up = r.ok() && r->status == 401;
  }
  if (!up) {
    fprintf(stderr, "transfer did not start; see %s/out.log\n", root.c_str());
    kill(pid, SIGKILL);
    return 1;
  }

  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    char id[32];
    snprintf(id, sizeof id, "7c%06d%016d", getpid() % 1000000, i);
    ids.push_back(id);
    (void)dbh.Exec("INSERT INTO task (id, user_id, file_id, package_id, project_id, zone_id, operation, state, "
                   "create_at, update_at) VALUES (?, 'u', ?, 'p', 'w', ?, 1, 1, NOW(), NOW())",
                   {std::string(id), std::string("f") + id, std::string(kZone)});
  }
  std::string auth = "Bearer " + tarni::transfer::rpc::SignHS256(
                                     {{"iss", kZone}, {"aud", "center"}},
                                     std::string(tarni::transfer::rpc::kDefaultZoneTokenSalt) + kSecret);
  struct Batch {
    std::string body;
    bool final_state;
  };
  std::vector<Batch> batches;
  for (int r = 0; r < rounds; ++r)
    for (int g = 0; g < kTasks / kPerBatch; ++g) {
      nlohmann::json b = nlohmann::json::array();
      for (int k = 0; k < kPerBatch; ++k) {
        const std::string& id = ids[g * kPerBatch + k];
        int seg = r / 2 + 1;
        b.push_back({{"task_id", id}, {"file_id", "f" + id}, {"state", r % 2 ? 2 : 1},
                     {"segment_id", "f" + id + "-" + std::to_string(seg)}, {"bytes", 1 << 20},
                     {"accu_bytes", (r + 1) << 20}, {"total_bytes", 1 << 30}, {"traffic", 1 << 20},
                     {"bitrate", 100000000}, {"timestamp", 1700000000 + r}, {"operation", 1}});
      }
      batches.push_back({b.dump(), r % 2 == 1});
    }

  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<double> lat_final, lat_progress;
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < callers; ++c)
    workers.emplace_back([&] {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= batches.size()) return;
        http::HeaderMap h;
        h["Authorization"].push_back(auth);
        auto s = Clock::now();
        auto r = http::CallJSONText("POST", url, &batches[i].body, &h, std::chrono::seconds(60));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
        if (!r.ok() || r->status != 200) ++failures;
        std::lock_guard lk(mu);
        (batches[i].final_state ? lat_final : lat_progress).push_back(ms);
      }
    });
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("tasks %d, states per batch %d, batches %zu, callers %d\n", kTasks, kPerBatch, batches.size(), callers);
  printf("batches/s %.0f  (states/s %.0f), failed %d\n", batches.size() / secs, batches.size() * kPerBatch / secs,
         failures.load());
  printf("final-state batches:    p50 %.1f ms  p99 %.1f ms  (%zu)\n", Percentile(lat_final, 0.5),
         Percentile(lat_final, 0.99), lat_final.size());
  printf("progress-only batches:  p50 %.1f ms  p99 %.1f ms  (%zu)\n", Percentile(lat_progress, 0.5),
         Percentile(lat_progress, 0.99), lat_progress.size());

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  (void)(*admin)->Exec("DROP DATABASE `" + name + "`");
  std::string rm = "rm -rf " + root;
  (void)system(rm.c_str());
  return failures.load() ? 1 : 0;
}
