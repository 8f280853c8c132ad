// Prints lock round trips per second (acquire + release) next to
// redis-benchmark's raw SET NX and DEL rates on the same server, and the
// LRU cache's Get/Put rate at 1, 8 and 64 threads.
//
//   bench_redis [redis-url]     (default: $TARNI_TEST_REDIS_URL)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils/cache/lru_cache.h"
#include "utils/utils/lock/redis_lock.h"

using namespace tarni::utils;
using Clock = std::chrono::steady_clock;

namespace {

// Runs redis-benchmark with an argument vector (through execvp) and returns
// its requests per second.
double RedisBenchmark(const cache::RedisUrl& u, int clients, int requests, const std::vector<std::string>& cmd) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<std::string> args = {"redis-benchmark", "-h", u.host, "-p", std::to_string(u.port),
                                     "-n", std::to_string(requests), "-c", std::to_string(clients),
                                     "-r", "1000000", "-q", "--csv"};
    if (!u.password.empty()) {
      args.push_back("-a");
      args.push_back(u.password);
    }
    args.insert(args.end(), cmd.begin(), cmd.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("redis-benchmark", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // CSV: "test","rps",...  the rps is the second quoted field of the last line.
  auto last = out.find_last_of('\n', out.size() > 1 ? out.size() - 2 : 0);
  std::string line = out.substr(last == std::string::npos ? 0 : last + 1);
  auto c = line.find("\",\"");
  if (c == std::string::npos) return 0;
  return std::atof(line.c_str() + c + 3);
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Client CPU microseconds per round trip of the last LockRate / PoolPairRate.
double g_cpu_us_per_op = 0;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Lock+unlock round trips per second with `threads` lockers, each on its own key.
double LockRate(std::shared_ptr<cache::RedisPool> pool, int threads, std::chrono::milliseconds dur, bool one_key) {
  lock::MutexOptions o;
  o.retry_delay = std::chrono::milliseconds(1);
  o.tries = 100000;
  auto factory = std::make_shared<lock::RedisMutexFactory>(pool, o);
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::string key = one_key ? "bench:lock:one" : "bench:lock:" + std::to_string(t);
      while (!stop.load(std::memory_order_relaxed)) {
        auto l = lock::NewRedisLock(factory, key);
        if (!l->Lock().ok()) continue;
        if (l->Unlock().ok()) done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(dur);
  stop = true;
  for (auto& t : ts) t.join();
  g_cpu_us_per_op = done.load() > 0 ? (ProcessCpuSeconds() - cpu0) * 1e6 / done.load() : 0;
  return done.load() / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same pair of round trips through the pool with a plain DEL, for
// telling the pool's share of the lock's time from the release script's.
double PoolPairRate(std::shared_ptr<cache::RedisPool> pool, int threads, std::chrono::milliseconds dur) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::string key = "bench:pair:" + std::to_string(t);
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = pool->Do({"SET", key, "v", "NX", "PX", "8000"});
        if (!r.ok() || !r->IsOk()) continue;
        if (pool->Do({"DEL", key}).ok()) done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(dur);
  stop = true;
  for (auto& t : ts) t.join();
  g_cpu_us_per_op = done.load() > 0 ? (ProcessCpuSeconds() - cpu0) * 1e6 / done.load() : 0;
  return done.load() / std::chrono::duration<double>(Clock::now() - t0).count();
}

double LruRate(std::shared_ptr<cache::RedisPool> pool, int threads, std::chrono::milliseconds dur) {
  auto map = cache::NewRedisMap(pool, "bench:lru");
  map->ClearAll();
  cache::LRUCache lru(map, 10000, std::chrono::hours(1), std::chrono::milliseconds(0));
  for (int i = 0; i < 1000; ++i) lru.Put("k" + std::to_string(i), nlohmann::json{{"id", i}, {"state", 1}});
  std::atomic<long> ops{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      unsigned x = 12345u + static_cast<unsigned>(t);
      while (!stop.load(std::memory_order_relaxed)) {
        x = x * 1103515245u + 12345u;
        std::string k = "k" + std::to_string((x >> 8) % 1000);
        // A Get answers (hit or miss) without an error to tell; a Put counts
        // only when it was stored.
        if (x & 1) {
          lru.Get(k);
        } else if (!lru.Put(k, nlohmann::json{{"id", x % 1000}, {"state", 2}}).ok()) {
          continue;
        }
        ops.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(dur);
  stop = true;
  for (auto& t : ts) t.join();
  double rate = ops.load() / std::chrono::duration<double>(Clock::now() - t0).count();
  map->ClearAll();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("TARNI_TEST_REDIS_URL");
  std::string url = argc > 1 ? argv[1] : (env ? env : "redis://127.0.0.1:6379/0");
  auto parsed = cache::ParseRedisUrl(url);
  auto pool = cache::NewRedisPool(url);
  if (!parsed.ok() || !pool.ok() || !(*pool)->Ping().ok()) {
    std::fprintf(stderr, "redis at %s is not usable\n", cache::MaskRedisUrl(url).c_str());
    return 1;
  }
  const auto dur = std::chrono::milliseconds(3000);
  std::printf("server %s\n", cache::MaskRedisUrl(url).c_str());
  // The load of the machine moves both figures, so each round measures the
  // raw rate and the lock rate back to back, and the median of the rounds'
  // ratios is the figure.
  const int rounds = 5;
  for (int clients : {1, 16}) {
    int n = clients == 1 ? 20000 : 60000;
    std::vector<double> ratios, locks, pairs;
    for (int round = 0; round < rounds; ++round) {
      double set = RedisBenchmark((*parsed), clients, n, {"SET", "bench:raw:__rand_int__", "v", "NX", "PX", "8000"});
      double del = RedisBenchmark((*parsed), clients, n, {"DEL", "bench:raw:__rand_int__"});
      double raw_pair = (set > 0 && del > 0) ? 1.0 / (1.0 / set + 1.0 / del) : 0;
      double lock = LockRate((*pool), clients, std::chrono::milliseconds(1000), false);
      double ratio = raw_pair > 0 ? lock / raw_pair : 0;
      std::printf("  round %d, %2d locker(s): lock %9.0f/s (client CPU %.1f us each) | SET NX %9.0f/s DEL %9.0f/s -> pair %9.0f/s | ratio %.2f\n",
                  round + 1, clients, lock, g_cpu_us_per_op, set, del, raw_pair, ratio);
      ratios.push_back(ratio);
      locks.push_back(lock);
      pairs.push_back(raw_pair);
    }
    double pair_rate = PoolPairRate((*pool), clients, std::chrono::milliseconds(1000));
    std::printf("  pool SET NX + plain DEL, %2d client(s): %9.0f pairs/s (client CPU %.1f us each)\n", clients,
                pair_rate, g_cpu_us_per_op);
    std::printf("lock %2d locker(s): median %9.0f round trips/s | redis-benchmark -c %-2d pair median %9.0f/s | median ratio %.2f\n",
                clients, Median(locks), clients, Median(pairs), Median(ratios));
  }
  std::printf("lock 16 contenders on one key (1 ms retry): %9.0f round trips/s\n",
              LockRate((*pool), 16, dur, true));
  for (int threads : {1, 8, 64}) {
    std::printf("lru cache %2d thread(s): %9.0f Get/Put per s\n", threads, LruRate((*pool), threads, dur));
  }
  return 0;
}
