// Point statements per second through the database layer, with the
// statements kept prepared per connection and without (a prepare, an execute
// and a close each), at 1, 50 and 100 callers. The two settings run in
// alternate rounds against the same server and table, so the machine's load
// falls on both alike. Reads only: no commit waits on the disk.
//   bench_db_statements [seconds per round] [rounds]   (default 2 s, 3 rounds)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils/db/db.h"
#include "utils/utils/log/log.h"

namespace db = tarni::utils::db;

namespace {

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: eval \"$(bash scripts/services.sh env)\"\n", n);
    std::exit(2);
  }
  return v;
}

// Statements per second of `callers` threads, each alternating the two
// statements of a task-state step: a key check and a row read.
double Run(db::Database& d, const std::string& table, int callers, double seconds, long rows) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < callers; ++t) {
    ts.emplace_back([&, t] {
      long n = 0, id = t;
      while (!stop.load(std::memory_order_relaxed)) {
        id = (id * 7 + 13) % rows + 1;
        auto k = d.Query("SELECT 1 FROM `" + table + "` WHERE id=?", {id});
        auto r = d.Query("SELECT id, name, size, note FROM `" + table + "` WHERE id=?", {id});
        if (!k.ok() || !r.ok() || r->size() != 1) ++failed;
        n += 2;
      }
      done += n;
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : ts) th.join();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed > 0) {
    std::fprintf(stderr, "%ld failed statements\n", failed.load());
    std::exit(1);
  }
  return done / el;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  tarni::utils::log::Std().SetLevel(tarni::utils::log::kWarning);
  std::string dsn = Env("TARNI_TEST_MYSQL_USER") + ":" + Env("TARNI_TEST_MYSQL_PASSWORD") + "@tcp(" +
                    Env("TARNI_TEST_MYSQL_HOST") + ":" + Env("TARNI_TEST_MYSQL_PORT") + ")/" +
                    Env("TARNI_TEST_MYSQL_DATABASE");
  const long kRows = 1000;
  const std::string table = "bench_db_statements_" + std::to_string(getpid());
  db::Options base{.max_open = 128, .max_idle = 128, .quiet = true};
  auto admin = db::Database::Open("mysql", dsn, base);
  if (!admin.ok()) return 1;
  if (!(*admin)->Exec("CREATE TABLE `" + table +
                      "` (id BIGINT PRIMARY KEY, name VARCHAR(64), size BIGINT, note VARCHAR(255) NULL)")
           .ok() ||
      !(*admin)->Exec("INSERT INTO `" + table + "` SELECT seq, CONCAT('task-', seq), seq * 1024, 'note' FROM seq_1_to_" +
                      std::to_string(kRows))
           .ok())
    return 1;
  db::Options kept = base, none = base;
  none.statement_cache = 0;
  auto dk = db::Database::Open("mysql", dsn, kept);
  auto dn = db::Database::Open("mysql", dsn, none);
  if (!dk.ok() || !dn.ok()) return 1;
  std::printf("%-10s %18s %18s %7s   (median of %d alternate rounds of %.1f s)\n", "callers", "kept stmts/s",
              "unkept stmts/s", "ratio", rounds, seconds);
  for (int callers : {1, 50, 100}) {
    std::vector<double> k, n, q;
    for (int r = 0; r < rounds; ++r) {
      n.push_back(Run(**dn, table, callers, seconds, kRows));
      k.push_back(Run(**dk, table, callers, seconds, kRows));
      q.push_back(k.back() / n.back());
    }
    for (auto* v : {&k, &n, &q}) std::sort(v->begin(), v->end());
    std::printf("%-10d %18.0f %18.0f %7.2f\n", callers, k[k.size() / 2], n[n.size() / 2], q[q.size() / 2]);
  }
  (*admin)->Exec("DROP TABLE `" + table + "`").ok();
  return 0;
}
