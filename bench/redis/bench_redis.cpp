// Prints lock round trips per second (acquire + release) next to
// redis-benchmark's raw SET NX and DEL rates on the same server, and the
// LRU cache's Get/Put rate at 1, 8 and 64 threads.
//
//   bench_redis [redis-url]     (default: $TARNI_TEST_REDIS_URL)
#include <sys/wait.h>
#include <unistd.h>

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

// Lock+unlock round trips per second with `threads` lockers, each on its own key.
double LockRate(std::shared_ptr<cache::RedisPool> pool, int threads, std::chrono::milliseconds dur, bool one_key) {
  lock::MutexOptions o;
  o.retry_delay = std::chrono::milliseconds(1);
  o.tries = 100000;
  auto factory = std::make_shared<lock::RedisMutexFactory>(pool, o);
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::string key = one_key ? "bench:lock:one" : "bench:lock:" + std::to_string(t);
      while (!stop.load(std::memory_order_relaxed)) {
        auto l = lock::NewRedisLock(factory, key);
        if (l->Lock()) continue;
        if (!l->Unlock()) done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(dur);
  stop = true;
  for (auto& t : ts) t.join();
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
        if (x & 1) {
          lru.Get(k);
        } else {
          lru.Put(k, nlohmann::json{{"id", x % 1000}, {"state", 2}});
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
  if (parsed.err || pool.err || pool.value->Ping()) {
    std::fprintf(stderr, "redis at %s is not usable\n", cache::MaskRedisUrl(url).c_str());
    return 1;
  }
  const auto dur = std::chrono::milliseconds(3000);
  std::printf("server %s\n", cache::MaskRedisUrl(url).c_str());
  for (int clients : {1, 16}) {
    int n = clients == 1 ? 50000 : 200000;
    double set = RedisBenchmark(parsed.value, clients, n, {"SET", "bench:raw:__rand_int__", "v", "NX", "PX", "8000"});
    double del = RedisBenchmark(parsed.value, clients, n, {"DEL", "bench:raw:__rand_int__"});
    double raw_pair = (set > 0 && del > 0) ? 1.0 / (1.0 / set + 1.0 / del) : 0;
    double lock = LockRate(pool.value, clients, dur, false);
    std::printf("lock %2d locker(s): %9.0f round trips/s | redis-benchmark -c %-2d SET NX %9.0f/s DEL %9.0f/s -> pair %9.0f/s | ratio %.2f\n",
                clients, lock, clients, set, del, raw_pair, raw_pair > 0 ? lock / raw_pair : 0);
  }
  std::printf("lock 16 contenders on one key (1 ms retry): %9.0f round trips/s\n",
              LockRate(pool.value, 16, dur, true));
  for (int threads : {1, 8, 64}) {
    std::printf("lru cache %2d thread(s): %9.0f Get/Put per s\n", threads, LruRate(pool.value, threads, dur));
  }
  return 0;
}
