// Figures of the administration data layer against the MariaDB and Redis of
// scripts/services.sh, each next to its reference in the same run:
//  1. ZoneRepo::Find on 100,000 zones (type filter, substring filter, "-name"
//     order, page 6 of 20) against the same count and page statements run
//     directly on utils/utils/db;
//  2. SecurityGroupRepo::GetByID served from Redis against read from MariaDB
//     (key deleted before each read).
// Run: eval "$(bash scripts/services.sh env)"; build/bench/admin_common/bench_admin_common
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin_common/infras/repos/db_repos.h"
#include "bench/admin_common/bench_util.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/cache/cache.h"

namespace admin = tarni::admin;
namespace db = tarni::utils::db;
namespace cache = tarni::appkit::cache;
using Clock = std::chrono::steady_clock;

using bench_admin::Check;
using bench_admin::Env;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Takes a copy, so the caller's samples keep their order. v must not be empty; for the nine
// samples used here the result is the fifth smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string base = Env("TARNI_TEST_MYSQL_USER") + ":" + Env("TARNI_TEST_MYSQL_PASSWORD") + "@tcp(" +
                           Env("TARNI_TEST_MYSQL_HOST") + ":" + Env("TARNI_TEST_MYSQL_PORT") + ")/";
  const std::string name = "bench_admin_" + std::to_string(::getpid());
  // Connects to a database that exists already, because the benchmark's own one is still to be
  // created. The connection is kept to drop that database at the end.
  auto admin_db = db::Database::Open("mysql", base + Env("TARNI_TEST_MYSQL_DATABASE"), {.quiet = true});
  Check(admin_db.ok(), "open");
  Check((*admin_db)->Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4").ok(), "create database");
  auto opened = db::Database::Open("mysql", base + name, {.utc = true, .quiet = true});
  Check(opened.ok(), "open bench database");
  std::shared_ptr<db::Database> d(std::move(*opened));
  Check(d->SyncTables({&admin::Zone::Schema().table(), &admin::SecurityGroup::Schema().table(),
                       &admin::SecurityGroupDetail::Schema().table()})
            .ok(),
        "tables");
  Check(cache::Init(Env("TARNI_TEST_REDIS_URL"), 20, 240, 7, "").ok(),
        "redis");

  // 100,000 zones, a quarter of type 1.
  std::vector<admin::Zone> zones;
  for (int i = 0; i < 100000; ++i) {
    admin::Zone z;
    z.id = tarni::appkit::GetMongoObjectId();
    // 7919 shares no factor with 100,000, so every name occurs once but not in insertion order: i
    // = 1 gives zone-7919 and i = 13 gives zone-2947. The largest product, 791,892,081, still fits
    // an int.
    z.name = "zone-" + std::to_string(i * 7919 % 100000);
    z.host = "http://h" + std::to_string(i);
    z.description = "region " + std::to_string(i % 100);
    z.secret_key = "k";
    z.type = i % 4 == 0 ? 1 : 0;
    z.create_at = db::Now();
    zones.push_back(std::move(z));
  }
  Check(admin::Zone::Schema().InsertMany(*d, zones).ok(), "insert zones");

  admin::ZoneRepo repo(d);
  admin::ZoneQuery q;
  q.type = 1;
  q.filter = "7";
  q.base.orders = {"-name"};
  q.base.limit = 20;
  q.base.offset = 100;
  // Has to select the same rows as the repository does for q, or the two times would not compare;
  // the check on the totals below guards this.
  const std::string where = " FROM zone WHERE (type=?) AND (id LIKE ? OR name LIKE ? OR description LIKE ?)";
  const db::Args args{1, "%7%", "%7%", "%7%"};
  std::vector<double> through, direct;
  // Both ways run in every round, one right after the other, so a slow spell of the server weighs
  // on both.
  for (int rep = 0; rep < 9; ++rep) {
    auto t0 = Clock::now();
    auto p = repo.Find(&q);
    auto t1 = Clock::now();
    Check(p.ok() && p->items.size() == 20, "repository list");
    auto n = d->QueryInt64("SELECT COUNT(*)" + where, args);
    // A copy, because the count takes the four filter values alone while the page statement also
    // needs limit and offset, in that order.
    db::Args paged = args;
    paged.emplace_back(20);
    paged.emplace_back(100);
    // Sorting by a converted name cannot use a plain index on the column, so the server has to
    // sort the matching rows; that cost is part of both figures.
    auto rows = d->Query("SELECT " + admin::Zone::Schema().table().ColumnList() + where +
                             " ORDER BY CONVERT(name using gbk) DESC LIMIT ? OFFSET ?",
                         paged);
    auto t2 = Clock::now();
    Check(n.ok() && rows.ok() && *n == p->total && rows->size() == 20, "direct list");
    through.push_back(Ms(t1 - t0));
    direct.push_back(Ms(t2 - t1));
  }
  std::printf("zone list, 100,000 rows (total %lld): repository %.2f ms, direct %.2f ms, ratio %.3f\n",
              static_cast<long long>(repo.Find(&q)->total), Median(through), Median(direct),
              Median(through) / Median(direct));

  admin::SecurityGroupRepo sg(d);
  admin::SecurityGroup g;
  g.sg_id = tarni::appkit::GetMongoObjectId();
  g.name = "bench";
  Check(sg.Create(g).ok(), "create group");
  const int reads = 2000;
  auto t0 = Clock::now();
  for (int i = 0; i < reads; ++i) {
    Check(cache::DoDel(admin::SecurityGroupKey(g.sg_id)).ok(), "del");
    Check(sg.GetByID(g.sg_id, false).ok(), "uncached read");
  }
  auto t1 = Clock::now();
  // No delete follows the last read of the loop above, so the entry it left in Redis serves these
  // reads from the first one on.
  for (int i = 0; i < reads; ++i) Check(sg.GetByID(g.sg_id, false).ok(), "cached read");
  auto t2 = Clock::now();
  // The uncached loop also pays one DEL per read: measured alone and taken off.
  for (int i = 0; i < reads; ++i) Check(cache::DoDel("bench-none-" + g.sg_id).ok(), "del");
  auto t3 = Clock::now();
  // Milliseconds for the whole loop become microseconds per read. If the first loop took 1,200 ms
  // and the deletes alone 200 ms, the uncached figure is 1,000 * 1000 / 2000 = 500 us.
  double uncached = (Ms(t1 - t0) - Ms(t3 - t2)) * 1000 / reads, cached = Ms(t2 - t1) * 1000 / reads;
  std::printf("GetByID: uncached %.1f us, cached %.1f us, ratio %.2f\n", uncached, cached, uncached / cached);

  (void)(*admin_db)->Exec("DROP DATABASE `" + name + "`");
  return 0;
}
