// Task states per second through SaveTaskState + ProcessTaskStates on the
// test MariaDB and Redis, for one task and for 1,000 concurrent tasks, with
// the Redis round trips and SQL statements per state; beside it, in the same
// run and at the same concurrency, the ceiling of the same servers: a bare
// RPUSH + LPOP and a bare single-row UPDATE per state. Only states that
// were applied count: a state whose queueing or run reported an error is
// not. Redis time per state is the growth of the server's own command
// time (INFO commandstats, usec) over the case, divided by the states; a
// line under each case gives this process's CPU time per state and, by
// command, the calls per state and the time per call.
//
//   eval "$(bash scripts/services.sh env)"; build/bench/transfer_tasks/bench_transfer_tasks [seconds]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/models/job.h"
#include "transfer/models/tables.h"
#include "transfer/service/core/tasks/env.h"
#include "transfer/service/core/tasks/task.h"
#include "utils/utils/log/log.h"

namespace db = tarni::utils::db;
namespace cache = tarni::utils::cache;
namespace core = tarni::transfer::core;
namespace models = tarni::transfer::models;

namespace {

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

using Clock = std::chrono::steady_clock;

struct Figures {
  double per_sec = 0;
  double redis_per_state = 0;
  double sql_per_state = 0;
  double redis_us_per_state = 0;
  double redis_cpu_per_state = 0;
  uint64_t failed = 0;
  std::string per_command;  // calls per state and time per call, by command
  double client_cpu_per_state = 0;
};

// This process's CPU time (user + system) in microseconds.
double ClientCpuUsec() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// The server's command time in microseconds by command, from INFO
// commandstats ("cmdstat_<name>:calls=N,usec=U,..."); with `calls`, the
// calls by command too.
std::map<std::string, double> CommandUsec(cache::RedisPool& pool, std::map<std::string, double>* calls = nullptr) {
  std::map<std::string, double> out;
  auto r = pool.Do({"INFO", "commandstats"});
  if (!r.ok()) return out;
  std::istringstream in(r->str);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cmdstat_", 0) != 0) continue;
    auto colon = line.find(':');
    auto u = line.find("usec=");
    auto c = line.find("calls=");
    if (colon == std::string::npos || u == std::string::npos) continue;
    out[line.substr(8, colon - 8)] = std::atof(line.c_str() + u + 5);
    if (calls && c != std::string::npos) (*calls)[line.substr(8, colon - 8)] = std::atof(line.c_str() + c + 6);
  }
  return out;
}

// Per state, by command: calls and command time, from two readings of
// CommandUsec (INFO left out).
std::string PerCommand(const std::map<std::string, double>& usec0, const std::map<std::string, double>& calls0,
                       const std::map<std::string, double>& usec1, const std::map<std::string, double>& calls1,
                       uint64_t states) {
  std::string out;
  if (!states) return out;
  for (auto& [k, v] : usec1) {
    if (k == "info") continue;
    auto u0 = usec0.find(k);
    auto c0 = calls0.find(k);
    auto c1 = calls1.find(k);
    double calls = (c1 == calls1.end() ? 0 : c1->second) - (c0 == calls0.end() ? 0 : c0->second);
    double us = v - (u0 == usec0.end() ? 0 : u0->second);
    if (calls <= 0) continue;
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s %.2f x %.2f us", k.c_str(), calls / states, us / calls);
    out += buf;
  }
  return out;
}

// The server process's CPU time in microseconds (INFO cpu: used_cpu_sys +
// used_cpu_user), network reads and writes included.
double ServerCpuUsec(cache::RedisPool& pool) {
  auto r = pool.Do({"INFO", "cpu"});
  if (!r.ok()) return 0;
  double sum = 0;
  for (const char* f : {"used_cpu_sys:", "used_cpu_user:"}) {
    auto at = r->str.find(f);
    if (at != std::string::npos) sum += std::atof(r->str.c_str() + at + std::strlen(f)) * 1e6;
  }
  return sum;
}

double UsecSince(cache::RedisPool& pool, const std::map<std::string, double>& before) {
  double sum = 0;
  for (auto& [k, v] : CommandUsec(pool)) {
    if (k == "info") continue;
    auto it = before.find(k);
    sum += v - (it == before.end() ? 0 : it->second);
  }
  return sum;
}

// Runs `threads` workers for `secs` seconds; worker w handles the tasks
// w, w + threads, ... in turn, one state per step; a step returns whether
// its state was applied. Returns applied states per second.
template <class Step>
double Run(int threads, int tasks, double secs, Step step, uint64_t* states_out) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> states{0};
  std::vector<std::thread> ws;
  auto t0 = Clock::now();
  for (int w = 0; w < threads; ++w)
    ws.emplace_back([&, w] {
      uint64_t n = 0;
      for (int i = w; !stop.load(std::memory_order_relaxed); i += threads) {
        if (i >= tasks) i = w;
        if (step(i, n++)) states.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ws) t.join();
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  if (states_out) *states_out = states.load();
  return states.load() / el;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 5.0;
  tarni::utils::log::Std().SetLevel(tarni::utils::log::kError);
  std::string host = Env("TARNI_TEST_MYSQL_HOST", "127.0.0.1");
  std::string port = Env("TARNI_TEST_MYSQL_PORT", "23306");
  std::string user = Env("TARNI_TEST_MYSQL_USER", "tarni_test");
  std::string pw = Env("TARNI_TEST_MYSQL_PASSWORD", "tarni_test_pw");
  std::string base = user + ":" + pw + "@tcp(" + host + ":" + port + ")/";
  std::string dbname = "bench_tasks_" + std::to_string(getpid());
  auto admin = db::Database::Open("mysql", base + Env("TARNI_TEST_MYSQL_DATABASE", "tarni_test"));
  if (!admin.ok() || !(*admin)->Exec("CREATE DATABASE `" + dbname + "`").ok()) {
    std::fprintf(stderr, "cannot create the bench database\n");
    return 1;
  }
  int rc = 0;
  {
    auto d = db::Database::Open("mysql", base + dbname, {.max_open = 128, .max_idle = 128, .utc = true});
    models::Store store(std::shared_ptr<db::Database>(std::move(*d)));
    if (auto s = models::SyncTables(store); !s.ok()) {
      std::fprintf(stderr, "sync: %s\n", s.error().message.c_str());
      return 1;
    }
    auto pool = *cache::NewRedisPool(Env("TARNI_TEST_REDIS_URL", "redis://127.0.0.1:23379/0"));
    const std::string prefix = "bench_tasks_" + std::to_string(getpid()) + ":";

    core::CoreEnv env;
    env.store = &store;
    env.redis = pool;
    env.locks = std::make_shared<tarni::utils::lock::RedisMutexFactory>(pool);
    env.key_prefix = prefix;
    env.counters = std::make_shared<core::Counters>();
    core::TaskManageOptions opts;
    opts.cache_sweep = std::chrono::milliseconds(0);
    core::TaskManage tasks(env, opts);

    const int kTasks = 1000;
    std::vector<std::string> ids;
    for (int i = 0; i < kTasks; ++i) {
      models::Task t;
      char buf[32];
      std::snprintf(buf, sizeof buf, "b%023d", i);
      t.id = buf;
      t.user_id = "u";
      t.file_id = "f";
      t.project_id = "p";
      t.operation = 1;
      if (auto e = tasks.CreateTask(t); !e.ok()) {
        std::fprintf(stderr, "create: %s\n", e.error().message.c_str());
        return 1;
      }
      // Started, as running tasks are: their segment reports change only the live record.
      tarni::transfer::msg::TaskState start;
      start.task_id = t.id;
      start.state = 1;
      start.timestamp = 1700000000;
      if (auto e = tasks.SaveTaskState(start); !e.ok() || !tasks.ProcessTaskStates(t.id).status.ok()) {
        std::fprintf(stderr, "start task failed\n");
        return 1;
      }
      ids.push_back(t.id);
    }

    auto ours = [&](int threads, int ntasks) {
      env.counters->redis = 0;
      env.counters->sql = 0;
      uint64_t states = 0;
      std::atomic<uint64_t> failed{0};
      Figures f;
      std::map<std::string, double> calls0, calls1;
      auto usec0 = CommandUsec(*pool, &calls0);
      double cpu0 = ServerCpuUsec(*pool);
      const double client0 = ClientCpuUsec();
      f.per_sec = Run(threads, ntasks, secs, [&](int i, uint64_t n) {
        tarni::transfer::msg::TaskState s;
        s.task_id = ids[i];
        s.segment_id = "f-1";
        s.state = 1;
        s.bitrate = 1000 + n % 7;
        s.total_bytes = n * 10;
        s.total_traffic = n * 11;
        s.timestamp = 1700000000 + static_cast<int64_t>(n);
        // As the state route runs a task at once: its lock taken in the
        // queueing's round trip.
        core::TaskManage::RunLocks locks;
        if (auto e = tasks.SaveTaskStates({s}, nullptr, &locks)[0]; !e.ok()) {
          if (failed++ < 5) std::fprintf(stderr, "save: %s\n", e.error().message.c_str());
          return false;
        }
        auto r = tasks.ProcessTaskStates(ids[i], &locks);
        if (!r.status.ok()) {
          if (failed++ < 5) std::fprintf(stderr, "process: %s\n", r.status.error().message.c_str());
          return false;
        }
        return true;
      }, &states);
      f.client_cpu_per_state = states ? (ClientCpuUsec() - client0) / states : 0;
      f.redis_us_per_state = states ? UsecSince(*pool, usec0) / states : 0;
      f.redis_cpu_per_state = states ? (ServerCpuUsec(*pool) - cpu0) / states : 0;
      auto usec1 = CommandUsec(*pool, &calls1);
      f.per_command = PerCommand(usec0, calls0, usec1, calls1, states);
      f.failed = failed.load();
      f.redis_per_state = states ? static_cast<double>(env.counters->redis) / states : 0;
      f.sql_per_state = states ? static_cast<double>(env.counters->sql) / states : 0;
      return f;
    };
    auto bare = [&](int threads, int ntasks, double* us_per_state, double* cpu_per_state) {
      uint64_t states = 0;
      auto usec0 = CommandUsec(*pool);
      double cpu0 = ServerCpuUsec(*pool);
      double rate = Run(threads, ntasks, secs, [&](int i, uint64_t n) {
        std::string key = prefix + "bare:" + ids[i];
        auto a = pool->Do({"RPUSH", key, "{\"task_id\":\"x\",\"state\":1}"});
        auto b = pool->Do({"LPOP", key});
        auto c = store.db().Exec("UPDATE task SET total_traffic=?, update_at=? WHERE id=?",
                                 {static_cast<int64_t>(n), db::Now(), ids[i]});
        return a.ok() && b.ok() && c.ok();
      }, &states);
      *us_per_state = states ? UsecSince(*pool, usec0) / states : 0;
      *cpu_per_state = states ? (ServerCpuUsec(*pool) - cpu0) / states : 0;
      return rate;
    };

    struct Case {
      const char* name;
      int threads, ntasks;
    };
    const Case cases[] = {{"1 task, 1 caller", 1, 1}, {"1000 tasks, 50 callers", 50, kTasks},
                          {"1000 tasks, 100 callers", 100, kTasks}};
    // Per state: round trips and statements counted by the task manager;
    // "cmd us" the server's command time (INFO commandstats; a script's
    // time includes the commands it calls, which are also counted on their
    // own); "cpu us" the server process's CPU time. "x": ours / bare.
    std::printf("%-24s %9s %6s %7s %6s %7s %7s %10s %7s %7s %6s %6s %6s\n", "case", "states/s", "failed", "rt/st",
                "sql/st", "cmd us", "cpu us", "bare st/s", "cmd us", "cpu us", "ratio", "cmd x", "cpu x");
    for (const auto& c : cases) {
      Figures f = ours(c.threads, c.ntasks);
      double bare_us = 0, bare_cpu = 0;
      double b = bare(c.threads, c.ntasks, &bare_us, &bare_cpu);
      std::printf("%-24s %9.0f %6llu %7.2f %6.2f %7.2f %7.2f %10.0f %7.2f %7.2f %6.2f %6.2f %6.2f\n", c.name,
                  f.per_sec, static_cast<unsigned long long>(f.failed), f.redis_per_state, f.sql_per_state,
                  f.redis_us_per_state, f.redis_cpu_per_state, b, bare_us, bare_cpu, b > 0 ? f.per_sec / b : 0,
                  bare_us > 0 ? f.redis_us_per_state / bare_us : 0, bare_cpu > 0 ? f.redis_cpu_per_state / bare_cpu : 0);
      std::printf("%-24s client cpu %.1f us; per state:%s\n", "", f.client_cpu_per_state, f.per_command.c_str());
      if (f.failed) rc = 1;
    }

    // Leave nothing behind in Redis.
    std::string cursor = "0";
    do {
      auto r = pool->Do({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
      if (!r.ok() || r->elements.size() != 2) break;
      cursor = r->elements[0].str;
      for (auto& k : r->elements[1].elements) (void)pool->Do({"DEL", k.str});
    } while (cursor != "0");
  }
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS `" + dbname + "`");
  return rc;
}
