// CreatePackage of one package with 20,000 files (and two receivers) and
// PackageDelete of it, on the test MariaDB and Redis: wall time of each call,
// how long the deletion holds the upload job's lock, the time until its
// background work (delete notifications of 20,000 file jobs) is done, and
// the SQL statements and Redis round trips each call sends.
//
//   eval "$(bash scripts/services.sh env)"; build/bench/transfer_packages/bench_transfer_packages [files] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transfer/models/job.h"
#include "transfer/models/tables.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/packages/package_job.h"
#include "utils/utils/log/log.h"

namespace db = tarni::utils::db;
namespace cache = tarni::utils::cache;
namespace core = tarni::transfer::core;
namespace models = tarni::transfer::models;

namespace {

// An unset or empty variable falls back to def, so the bench also runs without the services
// environment, against the default local ports. def must not be null, as it becomes a std::string.
std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Figures of one round. The SQL and Redis numbers are differences between two readings of the
// shared counters, and background_ms starts where delete_ms ends.
struct Round {
  double create_ms, filejobs_ms, delete_ms, hold_ms, background_ms;
  uint64_t create_sql, create_redis, delete_sql, delete_redis;
};

}  // namespace

int main(int argc, char** argv) {
  const int files_n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  tarni::utils::log::Std().SetLevel(tarni::utils::log::kError);
  std::string base = Env("TARNI_TEST_MYSQL_USER", "tarni_test") + ":" +
                     Env("TARNI_TEST_MYSQL_PASSWORD", "tarni_test_pw") + "@tcp(" +
                     Env("TARNI_TEST_MYSQL_HOST", "127.0.0.1") + ":" + Env("TARNI_TEST_MYSQL_PORT", "23306") + ")/";
  // The process id keeps the database, and the Redis keys further down, apart from those of
  // another run on the same servers.
  std::string dbname = "bench_packages_" + std::to_string(getpid());
  auto admin = db::Database::Open("mysql", base + Env("TARNI_TEST_MYSQL_DATABASE", "tarni_test"));
  // The order of the two tests matters: admin may be dereferenced only once it is known to be ok.
  if (!admin.ok() || !(*admin)->Exec("CREATE DATABASE `" + dbname + "`").ok()) {
    std::fprintf(stderr, "cannot create the bench database\n");
    return 1;
  }
  int rc = 0;
  {
    auto d = db::Database::Open("mysql", base + dbname, {.max_open = 64, .max_idle = 64, .utc = true});
    models::Store store(std::shared_ptr<db::Database>(std::move(*d)));
    if (auto s = models::SyncTables(store); !s.ok()) {
      std::fprintf(stderr, "sync: %s\n", s.error().message.c_str());
      return 1;
    }
    auto pool = *cache::NewRedisPool(Env("TARNI_TEST_REDIS_URL", "redis://127.0.0.1:23379/0"));
    core::CoreEnv env;
    // A plain pointer into this scope: store is declared before the managers, so it is destroyed
    // after them.
    env.store = &store;
    env.redis = pool;
    env.locks = std::make_shared<tarni::utils::lock::RedisMutexFactory>(pool);
    env.key_prefix = "bench_packages_" + std::to_string(getpid()) + ":";
    // The bench keeps its own hold on this object through env and reads from it what the managers
    // have counted.
    env.counters = std::make_shared<core::Counters>();
    core::FileJobManageOptions fo;
    fo.cache_sweep = std::chrono::milliseconds(0);
    // The two managers refer to each other by address. file_jobs must exist first, because the
    // package manager receives its pointer in the options; the way back is closed by AddWatcher
    // once packages exists.
    core::FileJobManage file_jobs(env, fo);
    core::PackageJobManageOptions po;
    po.cache_sweep = std::chrono::milliseconds(0);
    po.file_jobs = &file_jobs;
    core::PackageJobManage packages(env, po);
    file_jobs.AddWatcher(&packages);

    std::vector<Round> out;
    // A failing step sets rc and leaves the loop. The table is then not printed, but the Redis
    // keys and the database are still removed below.
    for (int r = 0; r < rounds && rc == 0; ++r) {
      models::Package p;
      p.project_id = "ws";
      p.title = "bench";
      p.num_files = files_n;
      p.num_files_file = files_n;
      std::vector<models::File> files(static_cast<size_t>(files_n));
      for (int i = 0; i < files_n; ++i) {
        auto& f = files[static_cast<size_t>(i)];
        f.name = "file-" + std::to_string(i);
        f.path = "dir/" + f.name;
        f.type = models::kFileTypeRegular;
        f.size = f.origin_size = 1000 + static_cast<uint64_t>(i);
        f.storage = std::string(i % 2 ? "fs://za" : "fs://zb") + "/n1/st/" + f.path;
      }
      Round rd{};
      // The counters are never reset, so each phase notes where it starts. They are read before
      // the clock, which keeps the reading out of the measured time.
      auto s0 = env.counters->sql.load(), r0 = env.counters->redis.load();
      auto t0 = Clock::now();
      // Besides storing the package, the call fills in p.id and the id of each file; the file jobs
      // and the deletion below depend on both.
      if (auto e = packages.CreatePackage("sender", p, files, {"r1", "r2"}, core::DefaultUnpacker()); !e.ok()) {
        std::fprintf(stderr, "create: %s\n", e.error().message.c_str());
        rc = 1;
        break;
      }
      rd.create_ms = Ms(Clock::now() - t0);
      rd.create_sql = env.counters->sql.load() - s0;
      rd.create_redis = env.counters->redis.load() - r0;

      // The uploaded package's file jobs, as the transfers would have made them.
      std::vector<models::FileJob> jobs(files.size());
      for (size_t i = 0; i < files.size(); ++i) {
        jobs[i].user_id = "sender";
        jobs[i].file_id = files[i].id;
        jobs[i].package_id = p.id;
        jobs[i].operation = models::kOpUpload;
        jobs[i].state = models::kFileJobFinished;
      }
      auto t1 = Clock::now();
      // Written straight through the models in one transaction, without the file job manager. This
      // gives the deletion one finished upload job per file to deal with.
      auto st = store.InTransaction([&](db::Tx& tx) { return models::InsertFileJobs(store, tx, jobs); });
      if (!st.ok()) {
        std::fprintf(stderr, "file jobs: %s\n", st.error().message.c_str());
        rc = 1;
        break;
      }
      rd.filejobs_ms = Ms(Clock::now() - t1);

      // Read again, so that the statements of the file job insert fall neither into the create
      // figures nor into the delete figures.
      s0 = env.counters->sql.load();
      r0 = env.counters->redis.load();
      auto t2 = Clock::now();
      if (auto e = packages.PackageDelete(p.id, "admin"); !e.ok()) {
        std::fprintf(stderr, "delete: %s\n", e.error().message.c_str());
        rc = 1;
        break;
      }
      // One reading ends the deletion and starts the background time. With the call made at 0 ms,
      // back at 40 ms and all work done at 300 ms, delete_ms is 40 and background_ms 260.
      auto t3 = Clock::now();
      rd.delete_ms = Ms(t3 - t2);
      rd.hold_ms = std::chrono::duration<double, std::milli>(packages.last_delete_hold()).count();
      // Read before WaitIdle, so what the background work sends after PackageDelete has returned
      // is not part of these counts.
      rd.delete_sql = env.counters->sql.load() - s0;
      rd.delete_redis = env.counters->redis.load() - r0;
      // Also keeps this round's background work from running into the times and counts of the next
      // round.
      packages.WaitIdle();
      rd.background_ms = Ms(Clock::now() - t3);
      out.push_back(rd);
    }
    if (rc == 0) {
      std::printf("files per package: %d, rounds: %d\n", files_n, rounds);
      std::printf("round | CreatePackage ms | SQL | Redis | PackageDelete ms | lock held ms | SQL | Redis | "
                  "background ms\n");
      for (size_t i = 0; i < out.size(); ++i) {
        const auto& r = out[i];
        std::printf("%zu | %.1f | %llu | %llu | %.1f | %.1f | %llu | %llu | %.1f\n", i + 1, r.create_ms,
                    static_cast<unsigned long long>(r.create_sql), static_cast<unsigned long long>(r.create_redis),
                    r.delete_ms, r.hold_ms, static_cast<unsigned long long>(r.delete_sql),
                    static_cast<unsigned long long>(r.delete_redis), r.background_ms);
      }
    }
    std::string prefix = env.key_prefix;
    std::string cursor = "0";
    // SCAN starts with cursor 0 and is finished when the server returns 0 again, hence the test at
    // the end. A page may come back empty while the cursor is not 0, so an empty page does not
    // stop the loop. A key may also be reported twice; the second DEL then finds nothing to
    // delete.
    do {
      auto r = pool->Do({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
      if (!r.ok() || r->elements.size() != 2) break;
      cursor = r->elements[0].str;
      for (const auto& k : r->elements[1].elements) (void)pool->Do({"DEL", k.str});
    } while (cursor != "0");
  }
  (void)(*admin)->Exec("DROP DATABASE `" + dbname + "`");
  return rc;
}
