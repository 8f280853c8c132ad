// Signed 20-state batches posted to a running transfer program's
// /tarni/api/v1/tasks/state for 1,000 tasks: batches per second, and the
// p50/p99 latency of the batches that hold final (state 2) reports, which
// are processed before the answer, beside the progress-only batches, which
// are processed in the background.
//
//   eval "$(bash scripts/services.sh env)"
//   build/bench/transfer_api/bench_transfer_api [rounds] [callers]
//
// The program makes its own platform database (deploy/sql/platform.sql), a
// temporary TARNI_ROOT with a profile, and runs the same load twice: first
// with a stand-in manager on loopback that answers the zone key, then with
// the real manager binary (build/manager/app/manager, TARNI_MANAGER_BIN
// names another) answering it from its database and cache. Each run starts
// build/transfer/app/transfer, creates 1,000 task rows, and sends per round
// one batch per group of 20 tasks: even rounds a progress report of one
// segment per task, odd rounds that segment's final report. Each task has
// its file (one 1 MiB segment per two rounds) and file job, so that final
// reports can be applied. Every set-up step is checked (a refused insert
// ends the program), and only applied states are counted: a state the
// answer lists as refused, or any state of a batch that was not answered
// 200, is not; at the end every task row must show the reports' totals
// (a state thrown away as "task not found" fails the run). The last line
// is the ratio of the two runs' applied states per second.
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
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "transfer/service/rpc/hs256.h"
#include "transfer/service/rpc/rpc.h"
#include "utils/testing/sql_script.h"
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

// A spawned program with TARNI_ROOT=root, its standard error (and output)
// into root/<log>; 0 when it could not start.
pid_t Spawn(const std::string& bin, const std::string& root, const std::string& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  envs.push_back("TARNI_ROOT=" + root);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (root + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (root + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  std::string abs_bin = bin[0] == '/' ? bin : std::string(getenv("PWD") ? getenv("PWD") : ".") + "/" + bin;
  char* av[] = {abs_bin.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, abs_bin.c_str(), &fa, nullptr, av, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s\n", abs_bin.c_str());
    return 0;
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// "redis://host:port" of a URL that may name a database.
std::string RedisServer(const std::string& url) {
  auto scheme = url.find("//");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 2);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// Waits until a GET of the URL answers anything.
bool WaitAnswer(const std::string& url, const std::string& method, const std::string* body) {
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = http::CallJSONText(method, url, body, nullptr, std::chrono::seconds(2));
    if (r.ok()) return true;
  }
  return false;
}

struct Figures {
  double states_per_s = 0;
  int failures = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}
// One run of the load against a transfer program whose manager is at
// `manager_url`; the task ids carry `run` so the runs share the database.
Figures RunLoad(const char* label, int run, const std::string& manager_url, const std::string& service_key,
                const std::string& dsn, const std::string& redis, db::Database& dbh, int rounds, int callers) {
  Figures out;
  out.failures = -1;
  char tmpl[] = "/tmp/bench_api_XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string dir = root + "/tarni3/transfer";
  std::string mk = "mkdir -p " + dir;
  if (system(mk.c_str()) != 0) return out;
  int api_port = 20000 + (getpid() * 2 + run) % 12000;
  {
    std::ofstream p(dir + "/profile.ini");
    p << "[log]\nlevel = 3\n[log.syslog]\nenable = false\n[global]\nzone_auth = true\n"
      << "[redis]\nurl = " << redis << "\n[db]\ndriver = mysql\nsource = " << dsn << "\nutc = true\n"
      << "[rpc]\nuse_manage_rpc = true\nmanage_url = " << manager_url << "\nservice_key = " << service_key
      << "\n[api]\naddr = 127.0.0.1:" << api_port << "\n[cron.reindex_archived_files]\nenabled = false\n";
  }
  std::string bin = "build/transfer/app/transfer";
  if (const char* b = getenv("TARNI_TRANSFER_BIN")) bin = b;
  pid_t pid = Spawn(bin, root, "out.log");
  if (!pid) return out;
  std::string url = "http://127.0.0.1:" + std::to_string(api_port) + "/tarni/api/v1/tasks/state";
  std::string empty = "[]";
  if (!WaitAnswer(url, "POST", &empty)) {
    fprintf(stderr, "transfer did not start; see %s/out.log\n", root.c_str());
    kill(pid, SIGKILL);
    return out;
  }

  // Ids of 24 characters (the columns' width): task "7c...", its file
  // "fe..." and file job "fa..." with the same 22 characters after.
  std::vector<std::string> ids, files;
  const int segs = std::max(1, (rounds + 1) / 2);
  for (int i = 0; i < kTasks; ++i) {
    char id[32];
    snprintf(id, sizeof id, "7c%05d%01d%016d", getpid() % 100000, run, i);
    ids.push_back(id);
    files.push_back("fe" + std::string(id + 2));
    const std::string& file = files.back();
    const std::string job = "fa" + std::string(id + 2);
    auto t = dbh.Exec("INSERT INTO task (id, user_id, file_id, package_id, project_id, zone_id, operation, state, "
                      "create_at, update_at) VALUES (?, 'u', ?, 'p', 'w', ?, 1, 0, NOW(), NOW())",
                      {std::string(id), file, std::string(kZone)});
    auto f = dbh.Exec("INSERT INTO file (id, package_id, project_id, name, path, type, size, origin_size, num_segs, "
                      "seg_avg_size, create_at, update_at) VALUES (?, 'p', 'w', 'f', '/f', 0, ?, ?, ?, ?, NOW(), NOW())",
                      {file, static_cast<int64_t>(segs) << 20, static_cast<int64_t>(segs) << 20,
                       static_cast<int64_t>(segs), int64_t{1} << 20});
    auto j = dbh.Exec("INSERT INTO file_job (id, file_id, operation, user_id, package_id, state, create_at, update_at) "
                      "VALUES (?, ?, 1, 'u', 'p', 0, NOW(), NOW())",
                      {job, file});
    for (auto* r : {&t, &f, &j})
      if (!r->ok() || (*r)->affected_rows != 1) {
        fprintf(stderr, "set-up insert for task %s refused: %s\n", id,
                r->ok() ? "no row stored" : r->error().message.c_str());
        Stop(pid);
        return out;
      }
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
        const std::string& file = files[g * kPerBatch + k];
        b.push_back({{"task_id", id}, {"file_id", file}, {"state", r % 2 ? 2 : 1},
                     {"segment_id", file + "-" + std::to_string(seg)}, {"bytes", 1 << 20},
                     {"accu_bytes", r % 2 ? 1 << 20 : 1 << 19}, {"total_bytes", 1 << 30}, {"traffic", 1 << 20},
                     {"bitrate", 100000000}, {"timestamp", 1700000000 + r}, {"operation", 1}});
      }
      batches.push_back({b.dump(), r % 2 == 1});
    }

  // The transfer program's CPU time (user + system, /proc/<pid>/stat) over the load.
  auto cpu_secs = [pid]() -> double {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  const double cpu0 = cpu_secs();
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<double> lat_final, lat_progress;
  std::atomic<int> failures{0};
  std::atomic<long> applied{0};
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
        // Applied: the batch's states less those the answer lists as refused.
        int refused = kPerBatch;
        if (r.ok() && r->status == 200) {
          auto a = nlohmann::json::parse(r->body, nullptr, false);
          if (a.is_array())
            refused = static_cast<int>(a.size());
          else if (a.is_null())
            refused = 0;
        }
        if (refused > 0) ++failures;
        applied += kPerBatch - refused;
        std::lock_guard lk(mu);
        (batches[i].final_state ? lat_final : lat_progress).push_back(ms);
      }
    });
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Progress-only batches are applied in the background after the answer:
  // wait (up to 60 s) until every task row is started (the tasks are made
  // in state 0, so their first report starts them) and every file job has
  // left the idle state. A state dropped as "task not found" leaves its
  // rows behind.
  long behind = -1;
  const std::string like = ids[0].substr(0, 8) + "%", job_like = "fa" + ids[0].substr(2, 6) + "%";
  for (int i = 0; i < 600 && behind != 0; ++i) {
    auto q = dbh.QueryRow(
        "SELECT (SELECT COUNT(*) FROM task WHERE id LIKE ? AND start_at IS NULL) + "
        "(SELECT COUNT(*) FROM file_job WHERE id LIKE ? AND state = 0)",
        {like, job_like});
    behind = q.ok() && q->has_value() ? static_cast<long>((**q).Int64(0)) : -1;
    if (behind != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  printf("[%s manager] tasks %d, states per batch %d, batches %zu, callers %d\n", label, kTasks, kPerBatch,
         batches.size(), callers);
  printf("[%s manager] batches/s %.0f  (applied states/s %.0f; applied %ld of %zu), batches with a refused state %d, "
         "task rows behind their reports %ld\n",
         label, batches.size() / secs, applied.load() / secs, applied.load(), batches.size() * kPerBatch,
         failures.load(), behind);
  const double cpu = cpu_secs() - cpu0;
  printf("[%s manager] transfer CPU per applied state %.0f us (%.2f s in all, until every row caught up)\n", label,
         applied.load() ? cpu * 1e6 / applied.load() : 0.0, cpu);
  printf("[%s manager] final-state batches:    p50 %.1f ms  p99 %.1f ms  (%zu)\n", label,
         Percentile(lat_final, 0.5), Percentile(lat_final, 0.99), lat_final.size());
  printf("[%s manager] progress-only batches:  p50 %.1f ms  p99 %.1f ms  (%zu)\n", label,
         Percentile(lat_progress, 0.5), Percentile(lat_progress, 0.99), lat_progress.size());
  Stop(pid);
  std::string rm = "rm -rf " + root;
  (void)system(rm.c_str());
  out.states_per_s = applied.load() / secs;
  out.failures = failures.load() + (behind != 0 ? 1 : 0);
  return out;
}

// The real manager on the platform database: a temporary root with its
// profile and logger configuration; its base URL, or "" (pid 0).
std::string StartManager(const std::string& source, const std::string& redis, const std::string& key,
                         std::string* root_out, pid_t* pid) {
  *pid = 0;
  char tmpl[] = "/tmp/bench_mgr_XXXXXX";
  std::string root = mkdtemp(tmpl);
  *root_out = root;
  std::string dir = root + "/tarni3/manager";
  std::string mk = "mkdir -p " + dir;
  if (system(mk.c_str()) != 0) return "";
  const int port = 20000 + (getpid() * 2 + 7) % 12000;
  std::ofstream(root + "/log.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
         "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
         "  <appender name=\"out\" class=\"org.apache.log4j.ConsoleAppender\">\n"
         "    <layout class=\"org.apache.log4j.PatternLayout\"><param name=\"ConversionPattern\" "
         "value=\"%d %p %m%n\"/></layout>\n"
         "  </appender>\n"
         "  <root><priority value=\"warn\"/><appender-ref ref=\"out\"/></root>\n"
         "</log4j:configuration>\n";
  {
    std::ofstream p(dir + "/profile.ini");
    p << "[log]\nxml = " << root << "/log.xml\n[http]\naddr = 127.0.0.1:" << port << "\n[redis]\nurl = "
      << RedisServer(redis) << "\n[db_tarni]\nurl = " << source << "\nmax_open = 20\nmax_idle = 8\n"
      << "[db_admin]\nurl = " << source << "\nmax_open = 2\nmax_idle = 1\n"
      << "[rpc]\ntransfer_url = http://127.0.0.1:1\nservice_key = " << key << "\n"
      << "[cron.check_company_storage_near_full]\nenabled = false\n";
  }
  std::string bin = "build/manager/app/manager";
  if (const char* b = getenv("TARNI_MANAGER_BIN")) bin = b;
  *pid = Spawn(bin, root, "out.log");
  if (!*pid) return "";
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (!WaitAnswer(base + "/manager_private/api/v1/keepalive", "POST", nullptr)) {
    fprintf(stderr, "manager did not start; see %s/out.log\n", root.c_str());
    kill(*pid, SIGKILL);
    *pid = 0;
    return "";
  }
  return base;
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
  std::string source = user + ":" + pass + "@tcp(" + host + ":" + port + ")/" + name;
  std::string dsn = source + "?parseTime=true";
  auto d = db::Database::Open("mysql", dsn);
  if (!d.ok()) {
    fprintf(stderr, "cannot open the database: %s\n", d.error().message.c_str());
    return 1;
  }
  db::Database& dbh = **d;
  std::string schema = TARNI_PLATFORM_SQL;
  if (const char* s = getenv("TARNI_PLATFORM_SQL")) schema = s;
  if (auto st = tarni::testing::ApplySqlScript(dbh, schema); !st.ok()) {
    fprintf(stderr, "schema: %s\n", st.error().message.c_str());
    return 1;
  }
  auto cfg = dbh.Exec(
      "INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code, "
      "project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval, package_expire, "
      "package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type, hostname, update_at) "
      "VALUES ('1.0.0', 10, 20, 'center', 100, 1048576, 1073741824, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1, 'bench', "
      "'private', 'http://links.bench', UTC_TIMESTAMP())");
  auto zone = dbh.Exec("INSERT INTO zone (id, name, host, secret_key, type) VALUES (?, 'bench', '', ?, 0)",
                       {std::string(kZone), std::string(kSecret)});
  for (auto* r : {&cfg, &zone})
    if (!r->ok() || (*r)->affected_rows != 1) {
      fprintf(stderr, "set-up insert refused: %s\n", r->ok() ? "no row stored" : r->error().message.c_str());
      return 1;
    }
  const std::string key = "bench-service-key";

  http::Router mr;
  auto priv = mr.Group("/manager_private/api/v1", {http::RequireServiceKey(key)});
  priv.GET("/zones/:id", {[](http::Context& c) {
             c.Json(200, std::string("{\"id\":\"") + kZone + "\",\"Host\":\"\",\"secret_key\":\"" + kSecret + "\"}");
           }});
  priv.POST("/keepalive", {[](http::Context& c) { c.Json(200, "null"); }});
  priv.GET("/user_info", {[](http::Context& c) { c.Json(200, "[]"); }});
  priv.GET("/projects/:id", {[](http::Context& c) { c.Json(200, "{}"); }});
  http::Server stand_in(std::move(mr), {.addr = "127.0.0.1:0"});
  if (!stand_in.Start().ok()) return 1;
  Figures a = RunLoad("stand-in", 0, "http://127.0.0.1:" + std::to_string(stand_in.Port()), key, dsn, redis, dbh,
                      rounds, callers);

  std::string mgr_root;
  pid_t mgr_pid = 0;
  std::string mgr_url = StartManager(source, redis, key, &mgr_root, &mgr_pid);
  Figures b;
  b.failures = -1;
  if (!mgr_url.empty()) b = RunLoad("real", 1, mgr_url, key, dsn, redis, dbh, rounds, callers);
  Stop(mgr_pid);
  if (b.failures != 0) {
    std::ifstream log(mgr_root + "/out.log");
    std::stringstream ss;
    ss << log.rdbuf();
    fprintf(stderr, "manager log:\n%s\n", ss.str().c_str());
  }
  std::string rm = "rm -rf " + mgr_root;
  (void)system(rm.c_str());
  if (a.states_per_s > 0 && b.states_per_s > 0)
    printf("real manager / stand-in: %.2f (states/s %.0f / %.0f)\n", b.states_per_s / a.states_per_s,
           b.states_per_s, a.states_per_s);
  (void)(*admin)->Exec("DROP DATABASE `" + name + "`");
  return (a.failures || b.failures) ? 1 : 0;
}
